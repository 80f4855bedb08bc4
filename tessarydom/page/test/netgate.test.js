'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, plain, sleep, until, key, type } = require('./lib/harness');

const CARD = '4111 1111 1111 1111';
const RED = '[REDACTED:card]';

// The bodies sites send: the JSON "messages" form and the batch "f.req" form
// (a form field holding a JSON list whose second item is JSON again).
function messagesBody(text, more = {}) {
  return JSON.stringify({
    action: 'next',
    messages: [{ id: 'm1', author: { role: 'user' }, content: { content_type: 'text', parts: [text] }, ...more }],
    model: 'auto',
  });
}
function batchBody(text, spell = 'form') {
  const value = JSON.stringify([null, JSON.stringify([[text, 0, null], null, ['c_1']])]);
  if (spell === 'form') return new URLSearchParams({ 'f.req': value, at: 'tok' }).toString();
  return 'f.req=' + encodeURIComponent(value) + '&at=tok';
}

// A watched page whose fetch and request-object send record what leaves.
// respond(url, init) -> a response-like object for fetch.
function gatePage(answer, opts = {}) {
  const left = [];
  const p = makePage({
    url: 'https://chatgpt.com/c/0123456789abcdef',
    answer,
    ...opts,
    before: (w) => {
      w.fetch = function (input, init) {
        left.push({ url: String(input), init: init || {} });
        const r = opts.respond ? opts.respond(String(input), init || {}) : null;
        return Promise.resolve(r || { ok: true, status: 200, json: async () => ({}), text: async () => 'ok' });
      };
      w.XMLHttpRequest.prototype.send = function (body) { left.push({ xhr: this, body }); };
    },
  });
  p.left = left;
  p.post = (body, init = {}) => p.w.fetch('https://chatgpt.com/backend-api/conversation', { method: 'POST', body, ...init });
  p.xhr = (body) => {
    const x = new p.w.XMLHttpRequest();
    x.open('POST', 'https://chatgpt.com/batchexecute');
    x.aborts = 0;
    x.addEventListener('abort', () => x.aborts++);
    x.send(body);
    return x;
  };
  return p;
}

// A watched page with one text area (in a form, or not) whose card the agent
// masks; every other text is allowed.
function maskingPage(inForm) {
  const p = gatePage((m) => (String(m.text).includes(CARD) ? { effect: 'warn', text: String(m.text).split(CARD).join(RED), found: ['card'] } : { effect: 'allow' }), {
    html: inForm ? '<!doctype html><html><body><form id="f"><textarea id="t"></textarea></form></body></html>' : '<!doctype html><html><body><textarea id="t"></textarea></body></html>',
  });
  return { p, ta: p.doc.getElementById('t') };
}

// Settles a fetch: 'sent' with the body that left, or the rejection's name.
async function outcome(p, promise) {
  try {
    await promise;
    return { sent: p.left[p.left.length - 1].init.body };
  } catch (e) {
    return { refused: e.name, message: e.message };
  }
}

describe('what a body carries', { timeout: 180000 }, () => {
  afterEach(assertClean);

  it('the sent text of each body form', () => {
    const p = makePage();
    const cases = [
      ['messages, user part', messagesBody('hello there'), 'hello there'],
      ['messages, several parts and roles', JSON.stringify({
        messages: [
          { author: { role: 'system' }, content: { parts: ['be brief'] } },
          { role: 'user', content: { parts: ['one', '', 7, 'two'] } },
          { content: { parts: ['no role is the user'] } },
          { author: { role: 'assistant' }, role: 'user', content: { parts: ['the author decides'] } },
        ],
      }), 'one\ntwo\nno role is the user'],
      ['messages, not JSON', '{"messages": [', ''],
      ['batch, form spelling', batchBody('hi there, friend!'), 'hi there, friend!'],
      ['batch, component spelling', batchBody('a\n"quoted" line', 'url'), 'a\n"quoted" line'],
      ['batch, second item not a string', 'f.req=' + encodeURIComponent('[null,[["x"]]]'), ''],
      ['batch, a field of another name first', 'xf.req=1&f.req=' + encodeURIComponent(JSON.stringify([0, '[["deep"]]'])), 'deep'],
      ['batch, broken escape', 'f.req=%E0%A4%A', ''],
      ['anything else', 'q=hello', ''],
      ['empty', '', ''],
    ];
    for (const [name, body, want] of cases) assert.equal(p.qv.sentText(body), want, name);
  });

  it('a text\'s encodings: each only when it differs, each with its wrap', () => {
    const p = makePage();
    const cases = [
      ['plain', ['plain']],
      ['two words', ['two words', 'two%20words', 'two+words']],
      ['say "hi"!\n', ['say "hi"!\n', 'say \\"hi\\"!\\n', 'say%20%22hi%22!%0A', 'say%20%5C%22hi%5C%22!%5Cn',
        'say+%22hi%22!%0A', 'say+%5C%22hi%5C%22!%5Cn', 'say+%22hi%22%21%0A', 'say+%5C%22hi%5C%22%21%5Cn']],
      ['lone \ud83d', ['lone \ud83d', 'lone \\ud83d', 'lone%20%5Cud83d', 'lone+%5Cud83d']],
    ];
    for (const [text, want] of cases) {
      const encs = p.qv.encodingsOf(text);
      assert.deepEqual(plain(encs.map((e) => e.enc)), want, text);
      for (const e of encs) assert.equal(e.wrap(text), e.enc);
    }
  });

  it('the judged-text memory: which entry answers for a body', () => {
    const realNow = Date.now;
    const p = makePage();
    const qv = p.qv;
    qv.remember('my card ' + CARD, { effect: 'block' });
    qv.remember('line one\nline two', { effect: 'warn', text: 'x' });
    qv.remember('old words', { effect: 'block' });
    qv.spend('spent words');
    qv.remember('done words', { effect: 'block' });
    qv.spend('done words');
    const hit = (body, said) => {
      const h = qv.pendingHit(body, said);
      return h ? [h.entry.text, h.enc] : null;
    };
    const cases = [
      ['the same message', messagesBody('my card ' + CARD), 'my card ' + CARD, ['my card ' + CARD, 'my card ' + CARD]],
      ['a longer message that contains it', messagesBody('so: my card ' + CARD + ' ok'), 'so: my card ' + CARD + ' ok', null],
      ['escaped in the site\'s JSON', messagesBody('line one\nline two'), 'line one\nline two', ['line one\nline two', 'line one\\nline two']],
      ['message unknown, text inside', 'q=' + encodeURIComponent('my card ' + CARD), '', ['my card ' + CARD, 'my%20card%204111%201111%201111%201111']],
      ['done', messagesBody('done words'), 'done words', null],
      ['no verdict', messagesBody('spent words'), 'spent words', null],
    ];
    for (const [name, body, said, want] of cases) assert.deepEqual(hit(body, said), want, name);
    // An entry answers for 120 s.
    p.w.Date.now = () => realNow() + 121000;
    try {
      assert.equal(hit(messagesBody('old words'), 'old words'), null);
    } finally {
      p.w.Date.now = realNow;
    }
  });
});

describe('the fetch gate', { timeout: 180000 }, () => {
  afterEach(assertClean);

  it('carries out a verdict already given for the text', async () => {
    const msg = 'pay with ' + CARD + '\nplease';
    const cases = [
      {
        name: 'block', verdict: { effect: 'block', message: 'No cards.' }, body: messagesBody(msg),
        want: { refused: 'AbortError', message: 'The user aborted a request.' }, note: { blocked: true }, card: 'This was not sentNo cards.',
      },
      {
        name: 'redaction, JSON-escaped', verdict: { effect: 'warn', text: 'pay with ' + RED + '\nplease' }, body: messagesBody(msg),
        want: { sent: messagesBody('pay with ' + RED + '\nplease') }, note: { masked: true }, card: 'This was sent without the values',
      },
      {
        name: 'redaction, form spelling with "+"', verdict: { effect: 'redact', text: 'pay with ' + RED + ' now!' }, body: batchBody('pay with ' + CARD + ' now!'),
        said: 'pay with ' + CARD + ' now!', want: { sent: batchBody('pay with ' + RED + ' now!') }, note: { masked: true },
      },
      { name: 'allow', verdict: { effect: 'allow' }, body: messagesBody(msg), want: { sent: messagesBody(msg) }, note: null },
    ];
    for (const c of cases) {
      const p = gatePage(() => ({ effect: 'allow' }));
      const said = c.said || msg;
      p.qv.remember(said, c.verdict);
      const got = await outcome(p, p.post(c.body));
      assert.deepEqual(got, c.want, c.name);
      if (c.want.refused) assert.equal(p.left.length, 0, c.name);
      // A verdict carried out is not asked about again.
      assert.deepEqual(p.asks(), [], c.name);
      const notes = p.notes('send');
      if (c.note) {
        assert.equal(notes.length, 1, c.name);
        assert.equal(notes[0].text, said);
        for (const k of Object.keys(c.note)) assert.equal(notes[0][k], c.note[k], c.name + ' ' + k);
      } else {
        assert.equal(notes.length, 0, c.name);
      }
      if (c.card) assert.ok(p.cards()[0].text.startsWith(c.card), p.cards()[0].text);
      if (c.note && c.note.masked) assert.equal(p.qv.applyMasks('x ' + said), 'x ' + c.verdict.text);
      // The verdict stands for the next request of the same text: refused or
      // masked again with a row of its own, never let out as it was.
      if (c.note) {
        assert.deepEqual(await outcome(p, p.post(c.body)), c.want, c.name + ', again');
        assert.equal(p.notes('send').length, 2, c.name + ', again');
        assert.deepEqual(p.asks(), [], c.name + ', again');
      }
    }
  });

  it('asks about a message no verdict covers and holds the request for the answer', async () => {
    const msg = 'my card is ' + CARD;
    const cases = [
      { name: 'allow', v: { effect: 'allow' }, want: { sent: messagesBody(msg) }, note: {} },
      { name: 'halt is let go', v: { effect: 'halt' }, want: { sent: messagesBody(msg) }, note: {} },
      { name: 'block', v: { effect: 'block', found: ['card'] }, want: { refused: 'AbortError', message: 'The user aborted a request.' }, note: { blocked: true } },
      { name: 'redaction', v: { effect: 'warn', text: 'my card is ' + RED, found: ['card'] }, want: { sent: messagesBody('my card is ' + RED) }, note: { masked: true } },
      { name: 'no answer in time', v: undefined, want: { sent: messagesBody(msg) }, note: {} },
    ];
    for (const c of cases) {
      // An answer comes 60 ms after its ask; the page's wait for one that
      // comes is long, so a busy machine cannot make it late.
      const p = gatePage(() => c.v, { delay: 60, config: c.v ? { askTimeout: 10000 } : {} });
      p.qv.MIC.open = 1;
      let settled = false;
      const pending = outcome(p, p.post(messagesBody(msg))).then((o) => { settled = true; return o; });
      await until(() => p.asks('send').length === 1, 1000, 'ask');
      const a = p.asks('send')[0];
      assert.deepEqual([a.text, a.via, a.holdable, a.reports], [msg, 'dictation', true, true], c.name);
      assert.equal(p.left.length, 0, c.name + ': held until the answer');
      assert.equal(settled, false);
      assert.deepEqual(await pending, c.want, c.name);
      const [n] = p.notes('send');
      assert.deepEqual([n.via, n.text], ['dictation', msg], c.name);
      for (const k of ['blocked', 'masked', 'confirmed', 'cancelled']) assert.equal(n[k], c.note[k], c.name + ' ' + k);
    }
  });

  it('a warning: "Send anyway" lets the request go, "Cancel" refuses it; the hold is echoed', async () => {
    for (const go of [true, false]) {
      const p = gatePage(() => ({ effect: 'warn', confirm: true, hold: 'h7', message: 'Has a card.' }));
      const pending = outcome(p, p.post(messagesBody('card ' + CARD)));
      const card = await until(() => p.cards()[0], 1000, 'card');
      assert.ok(card.text.includes('Has a card.'));
      card.button(go ? 'Send anyway' : 'Cancel').click();
      const got = await pending;
      assert.deepEqual(got, go ? { sent: messagesBody('card ' + CARD) } : { refused: 'AbortError', message: 'The user aborted a request.' });
      const [n] = p.notes('send');
      assert.equal(n.hold, 'h7');
      assert.equal(n.confirmed, go ? true : undefined);
      assert.equal(n.cancelled, go ? undefined : true);
      // The same text in a later request: asked again only after a Cancel.
      const again = outcome(p, p.post(messagesBody('card ' + CARD)));
      if (go) {
        await sleep(30);
        assert.equal(p.asks('send').length, 1);
        assert.deepEqual(await again, { sent: messagesBody('card ' + CARD) });
      } else {
        // The first card may still be fading out: take the new one.
        const second = await until(() => p.cards().find((c) => c.root !== card.root), 1000, 'second card');
        second.button('Cancel').click();
        assert.equal((await again).refused, 'AbortError');
      }
    }
  });

  it('a message longer than the ask: the redaction stands for the part asked about, the rest goes after it', async () => {
    const msg = 'IBAN DE89 and the rest of a long message';
    for (const cached of [false, true]) {
      const p = gatePage((m) => ({ effect: 'warn', text: m.text.replace('DE89', '[X]') }), { config: { maxAsk: 10 } });
      if (cached) p.qv.remember(msg, { effect: 'warn', text: 'IBAN [X] ' });
      assert.deepEqual(await outcome(p, p.post(messagesBody(msg))), { sent: messagesBody('IBAN [X] and the rest of a long message') });
      const [n] = p.notes('send');
      assert.deepEqual([n.text, n.truncated, n.masked], ['IBAN DE89 ', true, true], String(cached));
    }
  });

  it('a redaction it cannot write into the body stops the request', async () => {
    // The batch form carries a line break escaped twice: no encoding of the
    // message is found in the body as sent.
    const msg = 'card ' + CARD + '\nthanks';
    const p = gatePage(() => ({ effect: 'warn', text: 'card ' + RED + '\nthanks', found: ['card'] }));
    const got = await outcome(p, p.post(batchBody(msg, 'url')));
    assert.deepEqual(got, { refused: 'AbortError', message: 'The user aborted a request.' });
    assert.equal(p.left.length, 0);
    assert.equal(p.notes('send')[0].blocked, true);
    assert.ok(p.cards()[0].text.startsWith('This was not sentQuorvel could not safely remove what it found, so this was stopped.'));
  });

  it('cached verdicts that decide nothing: a warning is asked again, an allow is not, a confirmed text is not', async () => {
    const cases = [
      { name: 'probed warning', setup: (qv, t) => qv.remember(t, { effect: 'warn', confirm: true }), asked: true },
      { name: 'probed allow', setup: (qv, t) => qv.remember(t, { effect: 'allow' }), asked: false },
      { name: 'warning spent by a gate', setup: (qv, t) => { qv.remember(t, { effect: 'warn' }); qv.spend(t); }, asked: true },
      { name: 'confirmed at the send gate', setup: (qv, t) => { qv.remember(t, { effect: 'warn', confirm: true }); qv.confirmSent(t); }, asked: false },
      { name: 'confirmed, white space apart', setup: (qv, t) => qv.confirmSent(t + '\u00a0\n'), asked: false },
    ];
    for (const c of cases) {
      const p = gatePage(() => ({ effect: 'allow' }));
      const t = 'a note about PRJ-1234';
      c.setup(p.qv, t);
      assert.deepEqual(await outcome(p, p.post(messagesBody(t))), { sent: messagesBody(t) }, c.name);
      assert.equal(p.asks('send').length, c.asked ? 1 : 0, c.name);
      assert.deepEqual(p.cards(), [], c.name);
    }
  });

  it('a warning confirmed at the send press is not asked about again when the site sends it', async () => {
    const text = 'numbers: PRJ-1234';
    const p = gatePage((m) => (m.kind === 'type' ? { effect: 'warn', confirm: true, message: 'Project code.' } : { effect: 'warn', confirm: true, hold: 'h2' }), {
      html: '<!doctype html><html><body><form id="f"><textarea id="t"></textarea></form></body></html>',
    });
    const ta = p.doc.getElementById('t');
    ta.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      p.post(messagesBody(ta.value));
      ta.value = '';
    });
    type(p.w, ta, text);
    await until(() => p.qv.stateOf(ta).verdict && p.qv.stateOf(ta).verdict !== 'pending', 1000, 'probe');
    key(p.w, ta, 'Enter');
    (await until(() => p.cards()[0], 1000, 'card')).button('Send anyway').click();
    await until(() => p.cards().length === 1 && p.cards()[0].text.includes('Press send again'), 1000, 'notice');
    key(p.w, ta, 'Enter');
    await until(() => p.left.length === 1, 1000, 'the request');
    assert.equal(p.left[0].init.body, messagesBody(text));
    await sleep(30);
    assert.deepEqual(p.asks('send'), []);
    // The send is filed once, as confirmed, when the box empties.
    await until(() => p.notes('send').length === 1, 1000, 'the row');
    assert.deepEqual([p.notes('send')[0].confirmed, p.notes('send')[0].unstoppable], [true, false]);
  });

  // The send gate writes the masked copy into the box at the press; the site
  // then sends the copy its own way. Whichever way, the send is filed once, as
  // masked with the words as they were, and the copy is not asked about.
  it('a masking written into the box at the send press is filed once, however the site sends the copy', async () => {
    const msg = 'card ' + CARD + ' ok';
    const red = 'card ' + RED + ' ok';
    const post = (p, body) => p.post(body);
    const xhr = (p, body) => p.xhr(body);
    const cases = [
      { name: 'fetch, a body the gate reads', send: [[post, messagesBody]], rows: [msg] },
      { name: 'request object, a body the gate reads', send: [[xhr, batchBody]], rows: [msg] },
      { name: 'a body the gate does not read', send: [[post, (t) => JSON.stringify({ prompt: t })]], rows: [msg] },
      { name: 'the site keeps the box; a body the gate reads', keep: true, send: [[post, messagesBody]], rows: [msg] },
      { name: 'the site sends the copy twice', send: [[post, messagesBody], [xhr, messagesBody]], rows: [msg] },
      { name: 'the box empties before the request', late: 400, send: [[post, messagesBody]], rows: [msg] },
      // A site that puts more into the message than the copy is asked about it.
      { name: 'the site adds a card to the copy', send: [[post, (t) => messagesBody(t + ' ' + CARD)]], rows: [msg, red + ' ' + CARD], asked: 1 },
    ];
    for (const c of cases) {
      const { p, ta } = maskingPage(true);
      ta.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter') return;
        e.preventDefault();
        const text = ta.value;
        if (!c.keep) ta.value = '';
        const go = () => c.send.forEach(([how, shape]) => how(p, shape(text)));
        if (c.late) setTimeout(go, c.late);
        else go();
      });
      type(p.w, ta, msg);
      await until(() => p.qv.stateOf(ta).verdict && p.qv.stateOf(ta).verdict !== 'pending', 1000, c.name + ': probe');
      key(p.w, ta, 'Enter');
      await until(() => p.left.length === c.send.length, 2000, c.name + ': the requests');
      await sleep(700);
      const bodies = p.left.map((l) => (l.xhr ? l.body : l.init.body));
      assert.ok(bodies.every((b) => !b.includes('4111') && !b.includes('4111%20')), c.name + ': ' + bodies);
      assert.equal(p.asks('send').length, c.asked || 0, c.name);
      const rows = p.notes('send').map((n) => [n.text, n.masked, n.via]).sort();
      assert.deepEqual(rows, c.rows.map((t) => [t, true, '']).sort(), c.name);
    }
  });

  // A site may keep its own copy of what was typed and send that, in a body
  // the gate does not judge. The press's row says what the request carried:
  // masked only when the copy went; a value still in it is stopped.
  it('a masking at the press: the request the site makes decides the row, whatever its body', async () => {
    const msg = 'card ' + CARD + ' ok';
    const red = 'card ' + RED + ' ok';
    const prompt = (t) => JSON.stringify({ prompt: t });
    const blob = (p, t) => new p.w.Blob([prompt(t)], { type: 'application/json' });
    const form = (p, t) => {
      const f = new p.w.FormData();
      f.append('prompt', t);
      return f;
    };
    const bytes = (p, t) => new p.w.TextEncoder().encode(prompt(t));
    const cases = [
      // [name, how, body, sends the site's copy of the original, row, what left]
      ['fetch, Blob, the copy', 'post', blob, false, 'masked', red],
      ['fetch, Blob, the original', 'post', blob, true, 'blocked', null],
      ['fetch, FormData, the original', 'post', form, true, 'blocked', null],
      ['fetch, bytes, the copy', 'post', bytes, false, 'masked', red],
      ['request object, Blob, the original', 'xhr', blob, true, 'blocked', null],
      ['request object, Blob, the copy', 'xhr', blob, false, 'masked', red],
      // A text body holding the whole original is masked on the way.
      ['fetch, prompt text, the original', 'post', (p, t) => prompt(t), true, 'masked', red],
    ];
    for (const [name, how, shape, original, want, left] of cases) {
      const { p, ta } = maskingPage(false);
      let refused = null;
      ta.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter') return;
        e.preventDefault();
        const text = original ? msg : ta.value;
        ta.value = '';
        const body = shape(p, text);
        if (how === 'post') p.post(body).catch((err) => { refused = err.name; });
        else {
          const x = p.xhr(body);
          x.addEventListener('abort', () => { refused = 'abort'; });
        }
      });
      type(p.w, ta, msg);
      await until(() => p.qv.stateOf(ta).verdict && p.qv.stateOf(ta).verdict !== 'pending', 1000, name + ': probe');
      key(p.w, ta, 'Enter');
      await until(() => p.notes('send').length > 0, 2000, name + ': the row');
      await sleep(700);
      const rows = p.notes('send');
      assert.equal(rows.length, 1, name + ': ' + JSON.stringify(rows));
      assert.equal(rows[0].text, msg, name);
      assert.equal(rows[0].blocked ? 'blocked' : rows[0].masked ? 'masked' : 'other', want, name);
      if (left === null) {
        assert.deepEqual(p.left, [], name);
        assert.equal(refused, how === 'post' ? 'AbortError' : 'abort', name);
      } else {
        assert.equal(p.left.length, 1, name);
        const sent = p.left[0].xhr ? p.left[0].body : p.left[0].init.body;
        const text = typeof sent === 'string' ? sent : typeof sent.text === 'function' ? await sent.text() : new TextDecoder().decode(sent);
        assert.ok(text.includes(left) && !text.includes('4111'), name + ': ' + text);
      }
    }
  });

  // The masking is written at an Enter that only makes a new line; the person
  // then sends what the box holds. That is the person's own message now, filed
  // as such, once (its probe allowed it, so the box files it); the press that
  // masked files its own row, with its finding, once.
  it('a masking at an Enter that sent nothing: the message sent later is filed once, as what it is', async () => {
    const msg = 'card ' + CARD + ' ok';
    const red = 'card ' + RED + ' ok';
    // The masking and the site's new line may fall in one millisecond or
    // not; the send may come before the press's row settles or after it.
    const cases = [
      { oneTick: true, late: false },
      { oneTick: true, late: true },
      { oneTick: false, late: false },
      { oneTick: false, late: true },
    ];
    for (const c of cases) {
      const what = JSON.stringify(c);
      const { p, ta } = maskingPage(true);
      // Enter makes a new line; Ctrl+Enter sends.
      ta.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter') return;
        e.preventDefault();
        if (e.ctrlKey) {
          p.post(messagesBody(ta.value));
          ta.value = '';
          return;
        }
        ta.value += '\n';
        ta.dispatchEvent(new p.w.InputEvent('input', { bubbles: true, inputType: 'insertLineBreak' }));
      });
      type(p.w, ta, msg);
      await until(() => p.qv.stateOf(ta).verdict && p.qv.stateOf(ta).verdict !== 'pending', 1000, 'probe');
      const clock = p.w.Date.now;
      if (c.oneTick) {
        const t = clock();
        p.w.Date.now = () => t;
      }
      key(p.w, ta, 'Enter');
      p.w.Date.now = clock;
      assert.equal(ta.value, red + '\n', what);
      await until(() => p.qv.stateOf(ta).asked === red + '\n' && p.qv.stateOf(ta).verdict !== 'pending', 2000, 'probe of the new text');
      // The press's row is filed a settling second after the new line.
      if (c.late) await until(() => p.notes('send').length === 1, 5000, 'the press\'s row');
      key(p.w, ta, 'Enter', { ctrlKey: true });
      await until(() => p.left.length === 1, 2000, 'the request');
      // The press's row also waits for the request to be read; on a busy
      // machine that takes a while, so the bound is generous. Then a moment
      // more for a third row.
      await until(() => p.notes('send').length >= 2, 30000, 'the rows, ' + what);
      await sleep(700);
      const rows = p.notes('send').map((n) => [n.text, n.masked]);
      rows.sort((a, b) => (a[0] < b[0] ? -1 : 1));
      assert.deepEqual(rows, [[msg, true], [red + '\n', undefined]], what);
    }
  });

  it('every send is asked about: five requests of a refused text are five rows', async () => {
    const p = gatePage(() => ({ effect: 'block' }));
    for (let i = 0; i < 5; i++) {
      const got = await outcome(p, p.post(messagesBody('card ' + CARD)));
      assert.equal(got.refused, 'AbortError');
    }
    assert.equal(p.asks('send').length, 5);
    assert.equal(p.notes('send').filter((n) => n.blocked).length, 5);
  });

  it('a verdict the gate cannot carry out is filed as not judged and the request goes', async () => {
    const p = gatePage(() => ({ effect: 'allow', get confirm() { throw new Error('bad verdict'); } }));
    assert.deepEqual(await outcome(p, p.post(messagesBody('hello'))), { sent: messagesBody('hello') });
    const [n] = p.notes('send');
    assert.equal(n.unstoppable, true);
    assert.equal(n.opaque, 'this message could not be judged here: bad verdict');
  });

  it('ordinary traffic passes untouched and files nothing', async () => {
    const p = gatePage(() => ({ effect: 'block' }));
    const form = new p.w.URLSearchParams({ q: 'card ' + CARD });
    await p.w.fetch('https://chatgpt.com/search', { method: 'POST', body: form });
    await p.w.fetch('https://chatgpt.com/x', { method: 'POST', body: '{"event":"typing"}' });
    await p.w.fetch('https://chatgpt.com/y');
    assert.equal(p.left.length, 3);
    assert.equal(p.left[0].init.body, form);
    assert.deepEqual(p.messages, []);
  });

  it('a page that is not watched keeps its own fetch', () => {
    let own;
    const p = makePage({ url: 'https://example.com/', before: (w) => { own = w.fetch = () => Promise.resolve({}); } });
    assert.equal(p.w.fetch, own);
  });
});

describe('the request-object gate', { timeout: 180000 }, () => {
  afterEach(assertClean);

  it('refuses with an abort event, rewrites, or asks first; only a message a gate let out goes unasked', async () => {
    const msg = 'card ' + CARD + ' ok';
    const cases = [
      { name: 'cached block', setup: (qv) => qv.remember(msg, { effect: 'block' }), sent: null, asked: 0 },
      { name: 'cached redaction', setup: (qv) => qv.remember(msg, { effect: 'warn', text: 'card ' + RED + ' ok' }), sent: batchBody('card ' + RED + ' ok'), asked: 0 },
      // Unlike fetch, an allow cached by a probe does not stop the ask here.
      { name: 'cached allow, answered block', setup: (qv) => qv.remember(msg, { effect: 'allow' }), answer: { effect: 'block' }, sent: null, asked: 1 },
      { name: 'asked, redaction', answer: { effect: 'warn', text: 'card ' + RED + ' ok' }, sent: batchBody('card ' + RED + ' ok'), asked: 1 },
      { name: 'let out by a gate', setup: (qv) => qv.spend(msg), sent: batchBody(msg), asked: 0 },
      // Refused or masked texts never count as gone: the verdict is carried out
      // again, or the text is asked about again.
      { name: 'refused at the send press', setup: (qv) => { qv.remember(msg, { effect: 'block' }); qv.withhold(msg); }, sent: null, asked: 0 },
      { name: 'refused at a request a moment ago', setup: (qv) => qv.withhold(msg), answer: { effect: 'block' }, sent: null, asked: 1 },
      {
        name: 'the original of a message masked at the send press',
        setup: (qv) => { qv.remember(msg, { effect: 'warn', text: 'card ' + RED + ' ok' }); qv.withhold(msg); qv.spend('card ' + RED + ' ok'); },
        sent: batchBody('card ' + RED + ' ok'), asked: 0,
      },
      {
        name: 'the original of a message masked at a request',
        setup: (qv) => { qv.withhold(msg); qv.spend('card ' + RED + ' ok'); },
        answer: { effect: 'warn', text: 'card ' + RED + ' ok' }, sent: batchBody('card ' + RED + ' ok'), asked: 1,
      },
      // Only the same text counts as filed: a longer one that contains it is asked.
      { name: 'a longer message than one filed', setup: (qv) => qv.spend('card ' + CARD), answer: { effect: 'allow' }, sent: batchBody(msg), asked: 1 },
    ];
    for (const c of cases) {
      const p = gatePage(() => c.answer || { effect: 'allow' });
      if (c.setup) c.setup(p.qv);
      const x = p.xhr(batchBody(msg));
      assert.equal(x.aborts, 0, c.name + ': no abort before a later task');
      await until(() => x.aborts > 0 || p.left.length > 0, 2000, c.name);
      await sleep(20);
      assert.equal(p.asks('send').length, c.asked, c.name);
      if (c.sent === null) {
        assert.equal(p.left.length, 0, c.name);
        assert.equal(x.aborts, 1, c.name);
      } else {
        assert.equal(p.left.length, 1, c.name);
        assert.equal(p.left[0].xhr, x);
        assert.equal(p.left[0].body, c.sent, c.name);
        assert.equal(x.aborts, 0, c.name);
      }
    }
  });
});

describe('a refused or masked message sent again', { timeout: 180000 }, () => {
  afterEach(assertClean);

  // The site's own retries: at once, while the first is still being asked
  // about, after a refusal by fetch, and well after; each is refused with its
  // own row, and nothing with the card number leaves.
  it('is refused again on every path, each time with a row', async () => {
    const msg = 'card ' + CARD;
    const p = gatePage(() => new Promise((r) => setTimeout(() => r({ effect: 'block' }), 30)), { config: { clearWait: 200 } });
    const settled = (x) => until(() => x.aborts > 0 || p.left.some((l) => l.xhr === x), 2000, 'the request settled');
    // Two at once: the second is sent while the first is being asked about.
    const a = p.xhr(messagesBody(msg));
    const b = p.xhr(messagesBody(msg));
    await settled(a);
    await settled(b);
    // Refused by fetch, then the same text by the request object.
    assert.equal((await outcome(p, p.post(messagesBody(msg)))).refused, 'AbortError');
    const c = p.xhr(messagesBody(msg));
    await settled(c);
    // Past the time the refusal's filed mark lives.
    await sleep(900);
    const d = p.xhr(messagesBody(msg));
    await settled(d);
    assert.deepEqual([a, b, c, d].map((x) => x.aborts), [1, 1, 1, 1]);
    assert.equal(p.left.length, 0);
    assert.equal(p.asks('send').length, 5);
    assert.equal(p.notes('send').filter((n) => n.blocked).length, 5);
  });

  it('under a redaction the original is masked again whenever it comes back; the masked text goes unasked', async () => {
    const msg = 'card ' + CARD + ' ok';
    const red = 'card ' + RED + ' ok';
    const p = gatePage((m) => (m.text === msg ? { effect: 'warn', text: red, found: ['card'] } : { effect: 'allow' }));
    for (const send of ['xhr', 'xhr', 'fetch', 'xhr']) {
      if (send === 'fetch') await p.post(messagesBody(msg));
      else {
        const x = p.xhr(messagesBody(msg));
        await until(() => p.left.some((l) => l.xhr === x), 2000, 'sent');
      }
    }
    // The site sends the masked text on its own (a title request, say).
    const x = p.xhr(messagesBody(red));
    await until(() => p.left.some((l) => l.xhr === x), 2000, 'sent');
    const bodies = p.left.map((l) => (l.xhr ? l.body : l.init.body));
    assert.deepEqual(bodies, Array(5).fill(messagesBody(red)));
    assert.equal(p.asks('send').length, 4);
    assert.equal(p.notes('send').filter((n) => n.masked).length, 4);
  });
});

describe('library reads', { timeout: 180000 }, () => {
  afterEach(assertClean);

  const ORIGIN = 'https://chatgpt.com';
  function libraryBody(atts, text = 'use these') {
    return messagesBody(text, { metadata: { attachments: atts } });
  }
  const doc = { id: 'file-abc', name: 'plan.txt', mime_type: 'text/plain', size: 120, source: 'library' };

  // A file store: the files endpoint answers with an address on another host.
  function store(files, opts = {}) {
    return (url, init) => {
      const u = new URL(url, ORIGIN);
      const m = /^\/backend-api\/files\/([^/]+)\/download$/.exec(u.pathname);
      if (u.origin === ORIGIN && m) {
        const id = decodeURIComponent(m[1]);
        if (opts.status) return { ok: false, status: opts.status };
        if (!(id in files)) return { ok: false, status: 404 };
        return { ok: true, status: 200, json: async () => ({ download_url: 'https://files.example.net/d/' + encodeURIComponent(id) }) };
      }
      if (u.host === 'files.example.net') {
        if (opts.noCookies && init.credentials === 'include') return { ok: false, status: 403 };
        const id = decodeURIComponent(u.pathname.slice(3));
        if (opts.slow) return new Promise(() => {});
        return { ok: true, status: 200, text: async () => files[id] };
      }
      return null;
    };
  }

  it('the library files of a body; other attachments leave a trace', () => {
    const p = makePage();
    const files = p.qv.libraryFiles(libraryBody([
      doc,
      { id: 'file-pic', name: 'p.png', mime_type: 'image/png', size: 5, source: 'library' },
      { id: 'file-svg', name: 'd.svg', mime_type: 'image/svg+xml', source: 'library' },
      { id: 'up', name: 'local.pdf', source: 'local' },
    ]));
    assert.deepEqual(plain(files), [
      { name: 'plan.txt', type: 'text/plain', size: 120, role: 'doc', fid: 'file-abc' },
      { name: 'p.png', type: 'image/png', size: 5, role: 'image', fid: 'file-pic' },
      { name: 'd.svg', type: 'image/svg+xml', size: 0, role: 'doc', fid: 'file-svg' },
    ]);
    assert.deepEqual(plain(p.qv.libraryFiles(libraryBody([{ source: 'local' }, { source: 'drive' }, { source: 'local' }]))), []);
    assert.equal(p.notes('trace')[0].text, 'library: a send carried 2 kind(s) of attachment and none was a library file, sources=["local","drive"]');
    assert.deepEqual(plain(p.qv.libraryFiles('{"attachments": [')), []);
  });

  it('the credential is read only from calls to the page\'s own origin and sent only back to it', async () => {
    const p = gatePage((m) => (m.kind === 'upload' ? { effect: 'allow' } : undefined), { respond: store({ 'file-abc': 'the plan' }) });
    // Another origin's token is not taken; the site's own is, from any header shape.
    await p.w.fetch('https://api.other.example/v1', { headers: { Authorization: 'Bearer other' } });
    await p.post(libraryBody([doc]));
    let [a] = p.asks('upload');
    assert.equal(a.opaque, 'this page had not yet made a call this could read its own credential from');
    assert.equal(a.text, '');
    assert.equal(p.left.some((l) => /files/.test(l.url)), false, 'nothing was fetched without a credential');

    await p.w.fetch('/backend-api/me', { headers: [['accept', '*/*'], ['AUTHORIZATION', 'Bearer site']] });
    await p.w.fetch('https://api.other.example/v2', { headers: { authorization: 'Bearer later-other' } });
    p.left.length = 0;
    await p.post(libraryBody([doc]));
    a = p.asks('upload')[1];
    assert.deepEqual([a.via, a.text, a.bytes, a.opaque], ['library', 'the plan', 120, undefined]);
    assert.deepEqual(plain(a.files), [{ name: 'plan.txt', type: 'text/plain', size: 120, role: 'doc', fid: 'file-abc' }]);
    const reads = p.left.filter((l) => l.url !== ORIGIN + '/backend-api/conversation');
    assert.deepEqual(reads.map((l) => [l.url, l.init.headers && l.init.headers.authorization]), [
      [ORIGIN + '/backend-api/files/file-abc/download', 'Bearer site'],
      ['https://files.example.net/d/file-abc', undefined],
    ]);
    // The message is judged after the files.
    assert.equal(p.asks('send').length, 2);
  });

  it('what a read gives: text, reasons, partial reads', async () => {
    const two = [doc, { ...doc, id: 'file-2', name: 'second.txt' }];
    const cases = [
      { name: 'two files', atts: two, files: { 'file-abc': 'first', 'file-2': 'second' }, text: '--- plan.txt ---\nfirst\n--- second.txt ---\nsecond' },
      { name: 'one missing', atts: two, files: { 'file-abc': 'first' }, text: '--- plan.txt ---\nfirst', opaque: 'second.txt: the assistant refused to hand it back (404)' },
      { name: 'picture and no id', atts: [{ ...doc, mime_type: 'image/jpeg' }, { ...doc, id: undefined, name: undefined }], files: {},
        opaque: 'plan.txt: it is a picture; the words in a library picture are not read back here; a file: the assistant did not name the file it attached' },
      { name: 'empty file', atts: [doc], files: { 'file-abc': '' }, opaque: 'plan.txt: it came back empty' },
      { name: 'refused with cookies, read without', atts: [doc], files: { 'file-abc': 'no cookies' }, opts: { noCookies: true }, text: 'no cookies' },
      { name: 'files endpoint refuses', atts: [doc], files: {}, opts: { status: 401 }, opaque: 'plan.txt: the assistant refused to hand it back (401)' },
      { name: 'too slow', atts: [doc], files: { 'file-abc': 'x' }, opts: { slow: true }, opaque: 'plan.txt: the assistant did not hand it back in time', slow: true },
    ];
    for (const c of cases) {
      const p = gatePage(() => ({ effect: 'allow' }), { respond: store(c.files, c.opts || {}) });
      await p.w.fetch('/backend-api/me', { headers: { Authorization: 'Bearer site' } });
      const started = Date.now();
      await p.post(libraryBody(c.atts));
      const [a] = p.asks('upload');
      assert.equal(a.text, c.text || '', c.name);
      assert.equal(a.opaque, c.opaque, c.name);
      if (c.slow) assert.ok(Date.now() - started >= 2900 && Date.now() - started < 4500, c.name);
    }
  });

  it('the library verdict: a warning asks the person, a block refuses the send', async () => {
    const cases = [
      { name: 'confirm, go', v: { effect: 'warn', confirm: true, hold: 'lh', found: ['iban'] }, press: 'Send anyway', sent: true, note: { confirmed: true } },
      { name: 'confirm, cancel', v: { effect: 'warn', confirm: true, hold: 'lh' }, press: 'Cancel', sent: false, note: { cancelled: true } },
      { name: 'block', v: { effect: 'block', found: ['iban'] }, sent: false, note: null },
      { name: 'allow', v: { effect: 'allow' }, sent: true, note: null },
    ];
    for (const c of cases) {
      const p = gatePage((m) => (m.kind === 'upload' ? c.v : { effect: 'allow' }), { respond: store({ 'file-abc': 'IBAN DE89370400440532013000' }) });
      await p.w.fetch('/backend-api/me', { headers: { authorization: 'Bearer site' } });
      const pending = outcome(p, p.post(libraryBody([doc])));
      if (c.press) {
        const card = await until(() => p.cards()[0], 1000, 'card');
        assert.ok(card.text.startsWith('Check before you use this fileCheck what is in this before it goes.It is already on the assistant\'s servers.'), card.text);
        card.button(c.press).click();
      }
      const got = await pending;
      assert.equal(got.sent !== undefined, c.sent, c.name);
      assert.equal(p.asks('send').length, c.sent ? 1 : 0, c.name + ': the message is judged next only when the files may go');
      const notes = p.notes('upload');
      assert.deepEqual(plain(notes.map((n) => ({ hold: n.hold, confirmed: n.confirmed, cancelled: n.cancelled }))),
        c.note ? [plain({ hold: 'lh', ...c.note })] : [], c.name);
      if (c.name === 'block') assert.ok(p.cards()[0].text.startsWith('This file was not used hereFiles already on the assistant\'s servers are not used here.It was already on the assistant\'s servers.iban'));
    }
  });
});


describe('searching a body read as bytes', { timeout: 180000 }, () => {
  afterEach(assertClean);

  // Non-ASCII (two-byte letters), a quote and a line break, so each encoding
  // of it is spelled differently and its UTF-8 has seams inside a letter.
  const VALUE = 'kartım 4111 1111 1111 1111 "şifre"\n';
  const utf8 = (s) => new TextEncoder().encode(s);
  const FILL = 120;
  const json = (t) => JSON.stringify(t).slice(1, -1);

  // A body of size bytes of filler with text written at a byte offset.
  function body(size, put = []) {
    const u8 = new Uint8Array(size).fill(FILL);
    for (const [text, at] of put) u8.set(utf8(text), at < 0 ? size - utf8(text).length : at);
    return u8;
  }

  it('finds the value in any encoding wherever the reads cut it, and nothing that merely resembles it', async () => {
    const raw = utf8(VALUE).length;
    const cases = [
      // [name, parts (bytes), piece size, whether the value is found]
      ['in the middle of one read', [body(4096, [[VALUE, 1000]])], 1 << 20, true],
      ['at the very start', [body(4096, [[VALUE, 0]])], 1024, true],
      ['at the very end', [body(4096, [[VALUE, -1]])], 1024, true],
      ['at the very end, ending on a read edge', [body(4096, [[VALUE, -1]])], 2048, true],
      ['cut by a read edge inside a two-byte letter', [body(4096, [[VALUE, 1024 - 5]])], 1024, true],
      ['cut across many reads shorter than itself', [body(4096, [[VALUE, 1500]])], 7, true],
      ['JSON-escaped, cut by a read edge', [body(4096, [[json(VALUE), 1024 - 20]])], 1024, true],
      ['URL-encoded, cut by a read edge', [body(8192, [[encodeURIComponent(VALUE), 4096 - 30]])], 4096, true],
      ['form-encoded with "+" for spaces', [body(8192, [[encodeURIComponent(VALUE).replace(/%20/g, '+'), 6000]])], 4096, true],
      ['in the second file of a multipart body, cut by a read edge', [body(3000), body(4096, [[VALUE, 2048 - 9]])], 2048, true],
      ['near copies only: the last byte differs', [body(4096, [[VALUE.slice(0, -1) + 'x', -1]])], 1024, false],
      ['near copies only: its start over and over', [body(4096, Array.from({ length: 60 }, (_, i) => [VALUE.slice(0, raw - 12), i * 60]))], 512, false],
      ['its start over and over, then the value', [body(8192, [...Array.from({ length: 60 }, (_, i) => [VALUE.slice(0, raw - 12), i * 60]), [VALUE, -1]])], 512, true],
      ['an empty body', [new Uint8Array(0)], 1024, false],
    ];
    const p = gatePage(() => ({ effect: 'allow' }));
    const failures = [];
    for (const [name, parts, piece, want] of cases) {
      // The same bytes as the page's own arrays and as Blobs read in slices.
      for (const kind of ['bytes', 'blob']) {
        const scan = p.qv.makeScan([{ what: 'refused', ref: null, encs: p.qv.encodingsOf(VALUE).map((e) => e.enc), hit: false }]);
        scan.piece = piece;
        const given = kind === 'bytes' ? parts : parts.map((u8) => new p.w.Blob([u8]));
        await p.qv.scanParts(scan, given);
        if (scan.needles[0].hit !== want) failures.push(`${name} (${kind}): found ${scan.needles[0].hit}`);
      }
    }
    assert.deepEqual(failures, []);
  });
});

describe('what the site sent while a probe\'s answer was out', { timeout: 180000 }, () => {
  afterEach(assertClean);

  const MB = 1 << 20;
  const pad = (n) => 'x'.repeat(n);

  // Whether the gate would tell a refused press of the probed text that it
  // left ("sent"), may have ("maybe") or did not (""), for the requests sent
  // in each phase of the probe: within its wait, after the wait (a late
  // answer may still come), and after its answer came. A body read past its
  // head, past the budget, or not at all counts as possibly carrying the
  // text; what is read and lacks it does not, and neither does what was cut
  // from a file the page had sent before the text was typed. sends(w, text,
  // old) makes the requests; made(w, send), when given, makes and sends
  // before the text is typed and gives `old`.
  const sentBefore = async (w, send) => {
    const file = new w.File([pad(3 * MB)], 'report.pdf', { type: 'application/pdf' });
    await send(file.slice(0, MB));
    return file;
  };
  const cases = [
    ['wait', 'a text body carrying it', (w, t) => [JSON.stringify({ prompt: t })], 'sent'],
    ['wait', 'its address', (w, t) => [null, '/api/send?q=' + encodeURIComponent(t)], 'sent'],
    ['wait', 'a small Blob carrying it', (w, t) => [new w.Blob([JSON.stringify({ prompt: t })])], 'sent'],
    ['wait', 'a small Blob without it', (w) => [new w.Blob(['{"prompt":"hello"}'])], ''],
    ['wait', 'bytes carrying it within the head', (w, t) => [new TextEncoder().encode(pad(MB - 200) + t)], 'sent'],
    ['wait', 'a form with its text in a field and a file without it', (w, t) => {
      const f = new w.FormData();
      f.append('file', new w.Blob(['a picture']), 'a.png');
      f.append('prompt', t);
      return [f];
    }, 'sent'],
    ['wait', 'a Blob without it, longer than the head', (w) => [new w.Blob([pad(MB + 10)])], 'maybe'],
    ['wait', 'a stream', () => [new ReadableStream()], 'maybe'],
    ['wait', 'four 1 MB Blobs without it, then a small one past the budget', (w) => [
      ...Array.from({ length: 4 }, () => new w.Blob([pad(MB)])), new w.Blob(['{"prompt":"hello"}'])], 'maybe'],
    ['wait', 'a request with no body, its address without it', () => [null], ''],
    ['wait', 'a file sent before the text, whole, in slices, in a form', (w, t, file) => {
      const f = new w.FormData();
      f.append('chunk', file.slice(MB, 3 * MB), 'report.pdf.part');
      return [file, file.slice(MB, 2 * MB), file.slice(2 * MB).slice(10), f];
    }, '', sentBefore],
    ['wait', 'a file sent before the text, beside a big Blob made after it', (w, t, file) =>
      [file, new w.Blob([file.slice(0, 10), pad(2 * MB)])], 'maybe', sentBefore],
    ['late', 'a text body carrying it', (w, t) => [JSON.stringify({ prompt: t })], 'sent'],
    ['late', 'a text body without it', () => ['{"prompt":"hello"}'], ''],
    ['late', 'a small Blob without it, not read', (w) => [new w.Blob(['{"prompt":"hello"}'])], 'maybe'],
    ['late', 'a slice of a file sent before the text, not read', (w, t, file) => [file.slice(0, 100)], '', sentBefore],
    ['answered', 'a small Blob carrying it', (w, t) => [new w.Blob([JSON.stringify({ prompt: t })])], ''],
    ['answered', 'a stream', () => [new ReadableStream()], ''],
  ];

  it('a request it let go unread: carried the text, possibly did, or did not', async () => {
    const failures = [];
    for (const askTimeout of [5000, 60]) {
      const p = gatePage(() => ({ effect: 'allow' }), { config: { askTimeout } });
      const slice = p.w.Blob.prototype.slice;
      let reads = 0;
      p.w.Blob.prototype.slice = function () { reads++; return slice.apply(this, arguments); };
      let n = 0;
      for (const [phase, name, sends, want, made] of cases) {
        if ((phase === 'late') !== (askTimeout === 60)) continue;
        const text = `case ${n++}: my card is ${CARD}`;
        const old = made ? await made(p.w, p.post) : null;
        // The person types the text now.
        await sleep(2);
        const since = Date.now();
        const answered = p.qv.probeOut(text, since);
        if (phase === 'late') await sleep(100);
        if (phase === 'answered') answered();
        const bodies = sends(p.w, text, old);
        reads = 0;
        for (const body of bodies) {
          if (body === null || typeof body === 'string' && body.startsWith('/')) await p.w.fetch(body || '/api/send');
          else await p.post(body);
        }
        const went = await p.qv.leftSince(since, text);
        if (went !== want) failures.push(`${phase}, ${name}: ${went}`);
        if (phase === 'late' && reads) failures.push(`${phase}, ${name}: ${reads} reads`);
        answered();
      }
      assert.deepEqual(p.notes(), [], 'nothing is filed for ordinary sends');
    }
    assert.deepEqual(failures, []);
  });
});
