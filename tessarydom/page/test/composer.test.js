'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, sleep, until, pasteEvent, key, type } = require('./lib/harness');

const HTML = `<!doctype html><html><head><title>Chat</title></head><body>
  <form id="f"><textarea id="t"></textarea><button id="send" type="submit" aria-label="Send prompt">Send</button></form>
  <input type="password" id="pw"><input type="text" id="otp" autocomplete="one-time-code">
  <div data-qv-ignore><textarea id="ign"></textarea></div>
  <p id="plain">words</p>
  <div id="turns"></div>
</body></html>`;

// An assistant page: the site sends on Enter and on submit, and empties its box.
// answers: verdicts by text (or a function), for every question.
function chat(answers = {}, opts = {}) {
  const p = makePage({
    html: HTML,
    answer: (m) => (typeof answers === 'function' ? answers(m) : answers[m.text]),
    ...opts,
  });
  const doc = p.doc;
  p.ta = doc.getElementById('t');
  p.sent = [];
  const send = (e) => {
    e.preventDefault();
    if (!p.ta.value) return;
    p.sent.push(p.ta.value);
    if (!p.keepText) p.ta.value = '';
  };
  p.ta.addEventListener('keydown', (e) => { if (e.key === 'Enter') send(e); });
  doc.getElementById('f').addEventListener('submit', send);
  p.verdictFor = async (text) => {
    await until(() => p.qv.stateOf(p.ta).asked === text && p.qv.stateOf(p.ta).verdict !== 'pending', 2000, 'probe of ' + text);
  };
  return p;
}

function paste(p, target, text) {
  const e = pasteEvent(p.w, text);
  target.dispatchEvent(e);
  return e;
}

describe('paste', () => {
  afterEach(assertClean);

  it('left to the page: a password field, an ignored area, a paste that lands nowhere', async () => {
    for (const id of ['pw', 'otp', 'ign', 'plain']) {
      const p = chat({}, {});
      const el = p.doc.getElementById(id);
      if (id !== 'plain') el.focus();
      const e = paste(p, el, 'secret words');
      assert.equal(e.defaultPrevented, false, id);
      await sleep(10);
      assert.equal(p.messages.length, 0, id);
    }
  });

  it('asked about cut, with the flags; inserted whole; probed at once with via "paste"', async () => {
    const long = 'abcdefghijklmnopqrstuvwxyz';
    const p = chat(() => ({ effect: 'allow' }), { config: { maxAsk: 10 } });
    p.ta.focus();
    p.ta.value = 'before ';
    p.ta.setSelectionRange(7, 7);
    const e = paste(p, p.ta, long);
    assert.equal(e.defaultPrevented, true);
    await until(() => p.ta.value === 'before ' + long, 1000, 'insertion');
    const [a] = p.asks('paste');
    assert.equal(a.text, 'abcdefghij');
    assert.equal(a.truncated, true);
    assert.equal(a.holdable, true);
    assert.equal(p.ta.selectionStart, 7 + long.length);
    await until(() => p.asks('type').length === 1, 1000, 'probe');
    assert.equal(p.asks('type')[0].via, 'paste');
    assert.equal(p.asks('type')[0].text, 'before abc');
  });

  it('what each verdict does to a pasted text', async () => {
    const cases = [
      { v: { effect: 'allow' }, inserted: true, card: null },
      { v: { effect: 'redact', text: 'my [REDACTED:iban]' }, inserted: true, card: null },
      { v: { effect: 'halt' }, inserted: true, card: null },
      { v: { effect: 'report', found: ['iban'] }, inserted: true, card: null },
      { v: { effect: 'block' }, inserted: false, card: 'A rule stopped this paste.' },
      { v: { effect: 'block', message: 'No IBANs here.', found: ['iban'] }, inserted: false, card: 'No IBANs here.' },
      { v: null, inserted: true, card: null, timeout: true },
    ];
    for (const c of cases) {
      const p = chat(() => (c.timeout ? undefined : c.v));
      p.ta.focus();
      paste(p, p.ta, 'my DE89370400440532013000');
      await until(() => p.ta.value !== '' || p.cards().length > 0, 3000, 'the paste settled');
      await sleep(20);
      assert.equal(p.ta.value === 'my DE89370400440532013000', c.inserted, JSON.stringify(c));
      const cards = p.cards();
      if (c.card) {
        assert.equal(cards.length, 1);
        assert.ok(cards[0].text.startsWith('This was not sent' + c.card), cards[0].text);
      } else {
        assert.equal(cards.length, 0, JSON.stringify(c));
      }
    }
  });

  it('a warned paste: inserted on "Send anyway", left out on "Cancel", outcome noted with the hold', async () => {
    for (const go of [true, false]) {
      const p = chat(() => ({ effect: 'warn', confirm: true, hold: 'h1', found: ['email'] }));
      p.ta.focus();
      paste(p, p.ta, 'me@example.com');
      const card = await until(() => p.cards()[0], 1000, 'card');
      assert.ok(card.text.includes('Check what is in this before you paste it.'));
      card.button(go ? 'Send anyway' : 'Cancel').click();
      await until(() => p.notes('paste').length === 1, 1000, 'outcome note');
      const n = p.notes('paste')[0];
      assert.equal(n.hold, 'h1');
      assert.equal(n.text, 'me@example.com');
      assert.equal(n.confirmed, go ? true : undefined);
      assert.equal(n.cancelled, go ? undefined : true);
      assert.equal(p.ta.value, go ? 'me@example.com' : '');
    }
  });

  it('on a page that is not watched the paste is still asked about', async () => {
    const p = chat(() => ({ effect: 'block' }), { url: 'https://example.com/' });
    p.ta.focus();
    paste(p, p.ta, 'secret');
    await until(() => p.cards().length === 1, 1000, 'card');
    assert.equal(p.ta.value, '');
    // No composer hooks: typing asks nothing.
    type(p.w, p.ta, 'typed');
    await sleep(60);
    assert.equal(p.asks('type').length, 0);
  });
});

describe('via', () => {
  afterEach(assertClean);

  it('paste marks, their age, and the microphone', () => {
    const p = chat();
    const qv = p.qv;
    assert.equal(qv.viaOf(p.ta, p.ta, 'anything'), '');
    qv.markPaste(p.ta, 'pasted words');
    assert.equal(qv.viaOf(p.ta, p.ta, 'I said: pasted words, ok'), 'paste');
    assert.equal(qv.viaOf(p.ta, p.ta, 'changed entirely'), '');
    // The page-wide mark serves another box.
    const other = p.doc.getElementById('ign');
    assert.equal(qv.viaOf(other, other, 'pasted words'), 'paste');
    qv.markPaste(p.ta, '');
    assert.equal(qv.viaOf(p.ta, p.ta, 'whatever'), 'paste');
    qv.MIC.open = 1;
    assert.equal(qv.viaOf(p.ta, p.ta, 'whatever'), 'dictation');
    assert.equal(qv.viaOf(p.ta, p.ta, ''), 'paste');
    qv.MIC.open = 0;
    qv.MIC.closedAt = Date.now() - 19000;
    assert.equal(qv.viaOf(p.ta, p.ta, 'x'), 'dictation');
    qv.MIC.closedAt = Date.now() - 21000;
    assert.equal(qv.viaOf(p.ta, p.ta, 'x'), 'paste');
  });

  it('a paste mark five minutes old no longer applies', () => {
    const realNow = Date.now;
    const p = chat();
    p.qv.markPaste(p.ta, 'old words');
    p.w.Date.now = () => realNow() + 300000;
    try {
      assert.equal(p.qv.viaOf(p.ta, p.ta, 'old words'), '');
    } finally {
      p.w.Date.now = realNow;
    }
  });
});

describe('probe and send gate', () => {
  afterEach(assertClean);

  it('typing probes after the pause, once; an input method holds the probe until it ends', async () => {
    const p = chat(() => ({ effect: 'allow' }));
    type(p.w, p.ta, 'h');
    type(p.w, p.ta, 'he');
    type(p.w, p.ta, 'hello');
    await until(() => p.asks('type').length === 1, 1000, 'probe');
    await sleep(40);
    assert.deepEqual(p.asks('type').map((a) => a.text), ['hello']);
    p.ta.dispatchEvent(new p.w.CompositionEvent('compositionstart', { bubbles: true }));
    type(p.w, p.ta, 'hello に');
    await sleep(60);
    assert.equal(p.asks('type').length, 1);
    p.ta.dispatchEvent(new p.w.CompositionEvent('compositionend', { bubbles: true }));
    await until(() => p.asks('type').length === 2, 1000, 'probe after composition');
  });

  it('Enter during or just after a composition is not a send press', async () => {
    const p = chat({ 'bad words': { effect: 'block' } });
    let reached = 0;
    p.ta.addEventListener('keydown', () => reached++);
    p.keepText = true;
    type(p.w, p.ta, 'bad words');
    await p.verdictFor('bad words');
    key(p.w, p.ta, 'Enter', { isComposing: true });
    key(p.w, p.ta, 'Enter', { keyCode: 229 });
    p.ta.dispatchEvent(new p.w.CompositionEvent('compositionend', { bubbles: true }));
    key(p.w, p.ta, 'Enter');
    assert.equal(reached, 3, 'every key reached the site');
    assert.equal(p.cards().length, 0);
    assert.equal(p.notes('send').length, 0);
    // Past the 60 ms the same key is a press.
    await sleep(70);
    key(p.w, p.ta, 'Enter');
    assert.equal(reached, 3);
    assert.equal(p.notes('send').length, 1);
  });

  it('a blocked text: the press is cancelled, one note and one card even when the press reaches the gate twice, a note for each later press', async () => {
    const p = chat({ 'card 4111111111111111': { effect: 'block', found: ['pan'] } });
    type(p.w, p.ta, 'card 4111111111111111');
    await p.verdictFor('card 4111111111111111');
    const e = key(p.w, p.ta, 'Enter');
    assert.equal(e.defaultPrevented, true);
    p.doc.getElementById('f').dispatchEvent(new p.w.Event('submit', { bubbles: true, cancelable: true }));
    key(p.w, p.ta, 'Enter');
    assert.deepEqual(p.sent, []);
    const notes = p.notes('send');
    assert.equal(notes.length, 1);
    assert.equal(notes[0].blocked, true);
    assert.equal(notes[0].text, 'card 4111111111111111');
    assert.equal(p.cards().length, 1);
    assert.ok(p.cards()[0].text.startsWith('This was not sentA rule stopped this message.'));
    // A held key's repeats are still that press; a later press is refused and
    // filed again, since the text never went.
    await sleep(10);
    assert.equal(key(p.w, p.ta, 'Enter', { repeat: true }).defaultPrevented, true);
    assert.equal(p.notes('send').length, 1);
    assert.equal(key(p.w, p.ta, 'Enter').defaultPrevented, true);
    assert.deepEqual(p.notes('send').map((n) => n.blocked), [true, true]);
    assert.deepEqual(p.sent, []);
  });

  it('a refused press stays refused for a site that listens on the window first, sends at keyup, or switches off the event methods', async () => {
    const p = chat({ 'card 4111111111111111': { effect: 'block', found: ['pan'] } });
    const heard = [];
    for (const type of ['keydown', 'keypress', 'keyup']) {
      p.w.addEventListener(type, (e) => { if (e.key === 'Enter') heard.push(type); }, true);
    }
    for (const name of ['preventDefault', 'stopPropagation', 'stopImmediatePropagation']) p.w.Event.prototype[name] = function () {};
    type(p.w, p.ta, 'card 4111111111111111');
    await p.verdictFor('card 4111111111111111');
    const events = ['keydown', 'keypress', 'keyup'].map((t) => {
      const e = new p.w.KeyboardEvent(t, { key: 'Enter', bubbles: true, cancelable: true, composed: true });
      p.ta.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.deepEqual(events, [true, true, true]);
    assert.deepEqual(heard, []);
    assert.deepEqual(p.sent, []);
    assert.deepEqual(p.notes('send').map((n) => n.blocked), [true]);
  });

  it('a warning: "Send anyway" does not send; the next press of the same text goes and is filed as confirmed', async () => {
    const p = chat({ 'my email a@b.co': { effect: 'warn', confirm: true, found: ['email'] } });
    type(p.w, p.ta, 'my email a@b.co');
    await p.verdictFor('my email a@b.co');
    key(p.w, p.ta, 'Enter');
    assert.deepEqual(p.sent, []);
    const card = p.cards()[0];
    assert.ok(card.text.includes('Check what is in this before you send it.'));
    card.button('Send anyway').click();
    const notice = await until(() => p.cards().find((c) => c.text.includes('Press send again to let it go.')), 1000, 'notice');
    assert.equal(notice.text, 'This one is yours to sendPress send again to let it go.');
    assert.deepEqual(p.sent, []);
    key(p.w, p.ta, 'Enter');
    assert.deepEqual(p.sent, ['my email a@b.co']);
    await until(() => p.notes('send').length === 1, 1000, 'send note');
    const n = p.notes('send')[0];
    assert.equal(n.confirmed, true);
    assert.equal(n.unstoppable, false);
  });

  it('a warning cancelled files a "cancelled" send note and sends nothing', async () => {
    const p = chat({ 'risky': { effect: 'warn', confirm: true } });
    type(p.w, p.ta, 'risky');
    await p.verdictFor('risky');
    key(p.w, p.ta, 'Enter');
    p.cards()[0].button('Cancel').click();
    await until(() => p.notes('send').length === 1, 1000, 'note');
    assert.equal(p.notes('send')[0].cancelled, true);
    assert.deepEqual(p.sent, []);
    assert.equal(p.ta.value, 'risky');
  });

  it('a redaction is written into the box and sent; with no request seen, the send is filed once, as found and not confirmed stopped', async () => {
    const p = chat({ 'iban DE89370400440532013000 pls': { effect: 'redact', text: 'iban [REDACTED:iban] pls', found: ['iban'] } });
    p.doc.getElementById('turns').innerHTML = '';
    type(p.w, p.ta, 'iban DE89370400440532013000 pls');
    await p.verdictFor('iban DE89370400440532013000 pls');
    key(p.w, p.ta, 'Enter');
    assert.deepEqual(p.sent, ['iban [REDACTED:iban] pls']);
    assert.equal(p.qv.wasSpent('iban DE89370400440532013000 pls'), true);
    assert.equal(p.qv.wasSpent('iban [REDACTED:iban] pls'), true);
    assert.equal(p.qv.applyMasks('iban DE89370400440532013000 pls'), 'iban [REDACTED:iban] pls');
    // This site sends nothing the page sees, so nobody can tell whether the
    // site kept its own copy of the value: the row says what is known, and no
    // notice says the values were taken out. It waits while a request of the
    // site's may still show what went (seconds after the box empties), and is
    // filed at once when the page goes away.
    await sleep(1600);
    assert.deepEqual(p.notes('send'), []);
    p.w.dispatchEvent(new p.w.Event('pagehide'));
    const row = await until(() => p.notes('send')[0], 2500, 'the row');
    assert.deepEqual([row.text, row.masked, row.truncated, row.via, row.unstoppable],
      ['iban DE89370400440532013000 pls', undefined, false, '', true]);
    await sleep(300);
    assert.equal(p.notes('send').length, 1);
    assert.deepEqual(p.cards().filter((c) => c.text.includes('without the values')), []);
  });

  it('a redaction at an Enter that only makes a new line: the box is masked where the caret was, and the press files its masking once, a moment later', async () => {
    const text = 'iban DE89370400440532013000 pls';
    const p = chat({ [text]: { effect: 'redact', text: 'iban [REDACTED:iban] pls', found: ['iban'] } });
    // This box takes Enter as a line break, as a text area does.
    p.ta.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.defaultPrevented) return;
      const at = p.ta.selectionStart;
      p.ta.value = p.ta.value.slice(0, at) + '\n' + p.ta.value.slice(at);
      p.ta.setSelectionRange(at + 1, at + 1);
    }, true);
    p.ta.focus();
    type(p.w, p.ta, text);
    await p.verdictFor(text);
    // The caret stands behind the value, before " pls".
    p.ta.setSelectionRange(text.length - 4, text.length - 4);
    p.keepText = true;
    p.sent.push = () => {};
    key(p.w, p.ta, 'Enter');
    assert.equal(p.ta.value, 'iban [REDACTED:iban]\n pls');
    assert.equal(p.ta.selectionStart, 'iban [REDACTED:iban]\n'.length);
    // A request carrying a value has a moment to show up first.
    await sleep(600);
    assert.deepEqual(p.cards(), []);
    assert.deepEqual(p.notes('send'), []);
    const row = await until(() => p.notes('send')[0], 2500, 'the row of the masking');
    assert.deepEqual([row.text, row.masked, row.via], [text, true, '']);
    assert.ok(p.cards().some((c) => c.text.includes('without the values')));
    await sleep(300);
    assert.equal(p.notes('send').length, 1);
  });

  it('a redaction for a text longer than maxAsk is not carried out by the box', async () => {
    const long = 'x'.repeat(30);
    const p = chat(() => ({ effect: 'redact', text: 'short' }), { config: { maxAsk: 20 } });
    type(p.w, p.ta, long);
    await p.verdictFor(long);
    key(p.w, p.ta, 'Enter');
    assert.deepEqual(p.sent, [long]);
    assert.equal(p.cards().length, 0);
  });

  it('the clear watcher files a send only when the box empties in time', async () => {
    const cases = [
      { after: (p) => { p.ta.value = ''; }, want: 1 },
      { after: (p) => { p.ta.value = 'hello there and more'; }, want: 0 },
      { after: () => {}, want: 0 },
    ];
    for (const c of cases) {
      const p = chat(() => ({ effect: 'allow' }));
      p.keepText = true;
      type(p.w, p.ta, 'hello there');
      await p.verdictFor('hello there');
      key(p.w, p.ta, 'Enter');
      c.after(p);
      // Every watcher is gone by clearWait + 500 ms.
      await until(() => !p.qv.stateOf(p.ta).clearing, 3000, 'watcher finished');
      const notes = p.notes('send');
      assert.equal(notes.length, c.want);
      if (c.want) {
        assert.equal(notes[0].unstoppable, true);
        assert.equal(notes[0].text, 'hello there');
      }
    }
  });

  it('a probe that timed out is no verdict: the press goes and is filed from the box', async () => {
    const p = chat(() => undefined);
    type(p.w, p.ta, 'quiet agent');
    await until(() => p.qv.stateOf(p.ta).verdict === undefined && p.asks('type').length === 1, 1000, 'probe out');
    await sleep(300);
    assert.equal(p.qv.stateOf(p.ta).verdict, undefined);
    assert.equal(p.qv.judged().length, 0);
    key(p.w, p.ta, 'Enter');
    assert.deepEqual(p.sent, ['quiet agent']);
    await until(() => p.notes('send').length === 1, 1000, 'send note');
  });

  it('a verdict that comes after the probe\'s wait counts while the box still holds its text', async () => {
    // A loaded machine: the agent's answer comes after the page's wait
    // (askTimeout 250 ms here), but before the person presses Enter.
    const cases = [
      // [name, what the person does before the verdict comes, what the press does]
      ['untouched: the late refusal stops the press', () => {}, 'refused'],
      ['written on meanwhile: the late verdict is for a text no longer there', (p) => { p.ta.value = 'card 4111 1111 1111 1111 and more'; }, 'asked again'],
    ];
    for (const [name, meanwhile, want] of cases) {
      // The test hands the agent's verdict in itself, once the wait is over.
      const p = chat(() => undefined);
      type(p.w, p.ta, 'card 4111 1111 1111 1111');
      await until(() => p.asks('type').length === 1 && p.qv.stateOf(p.ta).verdict === undefined, 1000, name + ': probe timed out');
      meanwhile(p);
      p.w.__qvVerdict(p.asks('type')[0].id, { effect: 'block', found: ['card'] });
      key(p.w, p.ta, 'Enter');
      if (want === 'refused') {
        assert.deepEqual(p.sent, [], name);
        assert.deepEqual(p.notes('send').map((n) => [n.text, !!n.blocked]), [['card 4111 1111 1111 1111', true]], name);
        assert.equal(p.qv.judged().length, 1, name + ': the refusal is remembered for the network gate');
      } else {
        assert.equal(p.qv.stateOf(p.ta).verdict, undefined, name);
        assert.deepEqual(p.sent, ['card 4111 1111 1111 1111 and more'], name);
      }
    }
  });

  it('a halt: the message goes, the stop control is pressed, the outcome filed', async () => {
    for (const withStop of [true, false]) {
      const p = chat({ 'stop me': { effect: 'halt', message: 'Stopped the reply.' } });
      let clicked = 0;
      p.ta.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || !withStop) return;
        const b = p.doc.createElement('button');
        b.setAttribute('data-testid', 'stop-button');
        b.addEventListener('click', () => clicked++);
        setTimeout(() => p.doc.body.appendChild(b), 150);
      });
      type(p.w, p.ta, 'stop me');
      await p.verdictFor('stop me');
      key(p.w, p.ta, 'Enter');
      assert.deepEqual(p.sent, ['stop me']);
      assert.ok(p.cards()[0].text.startsWith('This was already sentStopped the reply.This already reached the assistant.'));
      await until(() => p.notes('send').length === 1, 3000, 'halt note');
      const n = p.notes('send')[0];
      assert.equal(clicked, withStop ? 1 : 0);
      assert.equal(n.blocked, withStop ? true : false);
      assert.equal(n.unstoppable, withStop ? false : true);
    }
  });

  it('clicks: only a send control of the composer the person is or was in is a press', async () => {
    const p = chat({ 'blocked text': { effect: 'block' } });
    const doc = p.doc;
    doc.body.insertAdjacentHTML('beforeend', `
      <button id="away">Send</button>
      <button id="ctl" aria-controls="other t">Go</button>
      <button id="cancel" aria-label="Cancel upload" form="f">x</button>`);
    type(p.w, p.ta, 'blocked text');
    await p.verdictFor('blocked text');
    const cases = [
      { id: 'cancel', gated: false },
      { id: 'send', gated: true },
      { id: 'ctl', gated: true },
    ];
    for (const c of cases) {
      p.ta.focus();
      const e = new p.w.MouseEvent('click', { bubbles: true, cancelable: true });
      doc.getElementById(c.id).dispatchEvent(e);
      assert.equal(e.defaultPrevented, c.gated, c.id);
    }
    // Not in the form, no aria-controls, and far away: not a send control.
    const away = doc.getElementById('away');
    away.getBoundingClientRect = () => ({ top: 900, left: 900, right: 950, bottom: 920, width: 50, height: 20 });
    assert.equal(p.qv.sendish(away, p.ta), false);
    away.getBoundingClientRect = () => ({ top: 100, left: 200, right: 250, bottom: 120, width: 50, height: 20 });
    p.ta.getBoundingClientRect = () => ({ top: 0, left: 0, right: 100, bottom: 40, width: 100, height: 40 });
    assert.equal(p.qv.sendish(away, p.ta), true);
    // The focus gone elsewhere (a clicked button takes it): the control still
    // sends the composer the person was last in; one far from it does not.
    p.ta.blur();
    away.getBoundingClientRect = () => ({ top: 900, left: 900, right: 950, bottom: 920, width: 50, height: 20 });
    for (const [id, gated] of [['send', true], ['away', false]]) {
      const e = new p.w.MouseEvent('click', { bubbles: true, cancelable: true });
      doc.getElementById(id).dispatchEvent(e);
      assert.equal(e.defaultPrevented, gated, id + ' with the focus elsewhere');
    }
  });
});
