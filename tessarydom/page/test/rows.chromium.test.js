'use strict';
// The rows a person's ordinary use files, in Chromium with DevTools keys and
// pointer: a draft the person edits right after pressing a control beside
// Send is not a send; clean messages sent every ordinary way file exactly
// their sends; a masking at an Enter that the person then writes over still
// files its row; a transcript the site writes into the box is filed when a
// press or the site sends it, never when the person throws it away; controls
// that throw the draft away are not Send.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openAssistant } = require('./lib/browser');

const PAGE = 'https://chatgpt.com/c/fixture-conversation-1';
const CARD = '4111 1111 1111 1111';
const IBAN = 'DE89 3704 0044 0532 0130 00';
const PHRASE = 'project nightjar';
const VALUES = { card: CARD, iban: IBAN, keyword: PHRASE };
const flat = (s) => String(s || '').replace(/\s+/g, ' ').trim();

// Verdicts as the agent gives them for the values above.
function found(text) {
  return Object.keys(VALUES).filter((k) => String(text).includes(VALUES[k]));
}
const RULES = {
  block: (m) => (found(m.text).length ? { effect: 'block', found: found(m.text) } : { effect: 'allow' }),
  redact: (m) => {
    const names = found(m.text);
    if (!names.length) return { effect: 'allow' };
    let t = String(m.text);
    for (const k of names) t = t.split(VALUES[k]).join('[REDACTED:' + k + ']');
    return { effect: 'redact', text: t, found: names };
  },
};

// The routed site: the message text of every request it got.
function server() {
  const got = [];
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com') return undefined;
    const body = route.request().postData() || '';
    let text = body;
    try {
      const doc = JSON.parse(body);
      text = doc.prompt !== undefined ? doc.prompt : doc.messages[0].content.parts[0];
    } catch (e) { /* as it came */ }
    got.push(text);
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, route };
}

// The page shapes: the box, and how the site sends (Enter, or its Send button).
const SHAPES = [
  { fixture: 'assistant.html', box: '#prompt-textarea', send: 'Enter' },
  { fixture: 'netchat.html', box: '#prompt-textarea', send: 'Enter' },
  { fixture: 'promptchat.html', box: '#prompt-textarea', send: 'click' },
  { fixture: 'paragraphs.html', box: '#editor', send: 'click' },
];

// A model picker beside Send, as sites have: a button that opens a menu of
// models; picking one closes it.
const CHOOSER = `(() => {
  // Room above the box for the script's cards, so they never cover Send.
  document.body.style.paddingTop = '260px';
  const send = document.getElementById('send');
  const b = document.createElement('button');
  b.type = 'button';
  b.id = 'chooser';
  b.textContent = 'Choose model';
  send.before(b);
  b.addEventListener('click', () => {
    const menu = document.createElement('div');
    menu.id = 'menu';
    menu.style.cssText = 'position:absolute;background:#eee;padding:4px';
    const r = b.getBoundingClientRect();
    menu.style.left = r.left + 'px';
    menu.style.top = (r.bottom + 4) + 'px';
    for (const name of ['Fast model', 'Deep model']) {
      const item = document.createElement('button');
      item.type = 'button';
      item.textContent = name;
      item.className = 'model';
      item.addEventListener('click', () => { window.model = name; menu.remove(); });
      menu.appendChild(item);
    }
    document.body.appendChild(menu);
  });
})()`;

async function open(browser, shape, rule, srv, config) {
  const s = await openAssistant(browser, { fixture: shape.fixture, url: shape.url || PAGE, route: srv.route, answer: RULES[rule], config });
  await s.page.evaluate(CHOOSER);
  const centre = async (sel) => {
    const b = await s.page.locator(sel).first().boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const you = {
    click: async (sel) => {
      const p = await centre(sel);
      await s.page.mouse.click(p.x, p.y);
    },
    intoBox: async () => {
      await you.click(shape.box);
      await s.page.keyboard.press('End');
    },
    send: async () => {
      if (shape.send === 'Enter') await s.page.keyboard.press('Enter');
      else await you.click('#send');
    },
    probed: (text) => s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === flat(text)), 5000, 'the probe of ' + JSON.stringify(text)),
    // What the site received: its own record, or its requests.
    received: async () => (shape.fixture === 'assistant.html' ? (await s.sent()) : srv.got).map(flat),
    rows: () => s.notes('send').map((n) => flat(n.text)),
  };
  return { s, you };
}

describe('rows of ordinary use, in Chromium', () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  const WAIT = 20000;
  it('a draft edited right after a press of a control beside Send files no row; its real send files one', { timeout: 240000 }, async () => {
    const jobs = [];
    for (const shape of SHAPES) for (const rule of Object.keys(RULES)) jobs.push([shape, rule]);
    const failures = [];
    // One run: null when it held, 'slow' when the machine took longer than
    // the wait to make the edit (the run then tested nothing), else what failed.
    const attempt = async (shape, rule) => {
      const what = shape.fixture + ', ' + rule;
      const srv = server();
      // The box's wait is long enough that a loaded machine still deletes
      // the word within it.
      const { s, you } = await open(browser, shape, rule, srv, { clearWait: WAIT });
      try {
        await you.intoBox();
        await s.page.keyboard.type('draft about tides');
        await you.probed('draft about tides');
        // Tab to the picker beside Send, Enter on it, pick a model, back into the box.
        await s.page.keyboard.press('Tab');
        assert.equal(await s.page.evaluate(() => document.activeElement.id), 'chooser', what);
        const pressed = Date.now();
        await s.page.keyboard.press('Enter');
        await you.click('#menu .model:nth-child(2)');
        assert.equal(await s.page.evaluate(() => window.model), 'Deep model', what);
        await you.intoBox();
        await s.page.keyboard.press('Control+Backspace');
        const edited = Date.now() - pressed;
        await s.page.keyboard.type('waves');
        await you.probed('draft about waves');
        await you.send();
        await s.until(() => s.notes('send').length > 0, 10000, what + ': the send row');
        // A row for the draft would have come at the deletion, before this one.
        await s.page.waitForTimeout(500);
        assert.deepEqual(you.rows(), ['draft about waves'], what);
        assert.deepEqual(await you.received(), ['draft about waves'], what);
        assert.deepEqual(s.errors.map(String), [], what);
        return edited < WAIT ? null : 'slow';
      } catch (e) {
        return e.message;
      } finally {
        await s.close();
      }
    };
    const run = async (shape, rule) => {
      let r = await attempt(shape, rule);
      if (r === 'slow') r = await attempt(shape, rule);
      if (r === 'slow') r = shape.fixture + ', ' + rule + ': the word was not deleted within the wait, twice';
      if (r) failures.push(r);
    };
    const next = async () => { for (let j = jobs.shift(); j; j = jobs.shift()) await run(...j); };
    await Promise.all([next(), next(), next()]);
    assert.deepEqual(failures, []);
  });

  it('clean messages sent every ordinary way file exactly the sends', { timeout: 240000 }, async () => {
    const failures = [];
    const run = async (shape) => {
      const srv = server();
      const { s, you } = await open(browser, shape, 'block', srv);
      const cdp = await s.context.newCDPSession(s.page);
      const want = [];
      const sent = async (text) => {
        want.push(flat(text));
        await s.until(async () => (await you.received()).length === want.length, 5000, shape.fixture + ': the site got ' + JSON.stringify(text));
        await s.until(() => s.notes('send').length >= want.length, 5000, shape.fixture + ': the row of ' + JSON.stringify(text));
      };
      const steps = [
        ['plain', async () => {
          await you.intoBox();
          await s.page.keyboard.type('hello there');
          await you.send();
          await sent('hello there');
        }],
        ['Shift+Enter', async () => {
          await you.intoBox();
          await s.page.keyboard.type('line one');
          await s.page.keyboard.press('Shift+Enter');
          await s.page.keyboard.type('line two');
          await you.send();
          await sent('line one line two');
        }],
        ['edits and undo', async () => {
          await you.intoBox();
          await s.page.keyboard.type('undo me please');
          await s.page.keyboard.press('Control+Backspace');
          await s.page.keyboard.press('Control+z');
          await s.page.keyboard.press('End');
          await you.send();
          await sent('undo me please');
        }],
        ['IME', async () => {
          await you.intoBox();
          await s.page.keyboard.type('kanji ');
          await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
          await cdp.send('Input.insertText', { text: '日本' });
          await s.page.waitForTimeout(100);
          await you.send();
          await sent('kanji 日本');
        }],
        ['copy and paste', async () => {
          await you.intoBox();
          await s.page.keyboard.type('copy this');
          await s.page.keyboard.press('Control+a');
          await s.page.keyboard.press('Control+c');
          await s.page.keyboard.press('End');
          await s.page.keyboard.type(' and ');
          await s.page.keyboard.press('Control+v');
          await s.until(async () => flat(await s.page.evaluate((sel) => document.querySelector(sel).innerText || document.querySelector(sel).value, shape.box)) === 'copy this and copy this', 10000, 'the paste');
          await you.send();
          await sent('copy this and copy this');
        }],
        ['controls beside the box', async () => {
          await you.intoBox();
          await s.page.keyboard.type('with a model');
          await s.page.keyboard.press('Tab');
          await s.page.keyboard.press('Enter');
          await you.click('#menu .model:nth-child(1)');
          await you.intoBox();
          await s.page.keyboard.type(' please');
          await you.send();
          await sent('with a model please');
        }],
      ];
      for (const [name, step] of steps) {
        try {
          await step();
        } catch (e) {
          failures.push(shape.fixture + ', ' + name + ': ' + e.message);
          break;
        }
      }
      await s.page.waitForTimeout(2800);
      try {
        assert.deepEqual(you.rows(), want, shape.fixture);
        assert.deepEqual(await you.received(), want, shape.fixture);
        assert.deepEqual(s.errors.map(String), [], shape.fixture);
      } catch (e) {
        failures.push(e.message);
      }
      await s.close();
    };
    const jobs = SHAPES.slice();
    const next = async () => { for (let j = jobs.shift(); j; j = jobs.shift()) await run(j); };
    await Promise.all([next(), next(), next()]);
    assert.deepEqual(failures, []);
  });

  it('an Enter in a paragraph editor whose masking or refusal the person then writes over files its row', { timeout: 240000 }, async () => {
    const cases = [
      // The placeholder deleted and other words written.
      { rule: 'redact', over: true, want: [['my card ' + CARD, 'masked'], ['something else', 'sent']], got: ['something else'] },
      { rule: 'block', over: true, want: [['my card ' + CARD, 'blocked'], ['something else', 'sent']], got: ['something else'] },
      // The placeholder kept and a line added: the copy goes with the Send.
      { rule: 'redact', over: false, want: [['my card ' + CARD, 'masked'], ['my card [REDACTED:card] thanks', 'sent']], got: ['my card [REDACTED:card] thanks'] },
    ];
    const failures = [];
    await Promise.all(cases.map(async (c) => {
      const what = c.rule + (c.over ? ', written over' : ', kept');
      const srv = server();
      const { s, you } = await open(browser, SHAPES[3], c.rule, srv);
      await you.intoBox();
      await s.page.keyboard.type('my card ' + CARD);
      await you.probed('my card ' + CARD);
      await s.page.keyboard.press('Enter');
      if (c.over) {
        await s.page.keyboard.press('Control+a');
        await s.page.keyboard.press('Backspace');
        await s.page.keyboard.type('something else');
      } else {
        await s.page.keyboard.type('thanks');
      }
      // The masking's row comes with its notice, whatever the person does.
      const notice = c.rule === 'redact' ? s.card('The values below were taken out', 10000).then(() => true, () => false) : true;
      await you.click('#send');
      await s.until(() => s.notes('send').length >= 2, 10000, what + ': two rows').catch(() => {});
      await s.page.waitForTimeout(1200);
      const rows = s.notes('send').map((n) => [flat(n.text), n.blocked ? 'blocked' : n.masked ? 'masked' : 'sent']);
      try {
        assert.deepEqual(rows.sort(), c.want.slice().sort(), what);
        assert.deepEqual(await you.received(), c.got, what);
        assert.ok(await notice, what + ': the notice');
        assert.deepEqual(s.errors.map(String), [], what);
      } catch (e) {
        failures.push(e.message);
      }
      await s.close();
    }));
    assert.deepEqual(failures, []);
  });

  it('controls that throw the draft away are not Send: nothing is filed, the box is the site\'s, and Send beside them is still gated', { timeout: 240000 }, async () => {
    // Beside Send, the site's own controls that empty the box, each naming
    // itself one way: its aria-label, its title, its text.
    const CONTROLS = [
      { id: 'discard', html: '<button type="button" id="discard" aria-label="Discard draft">🗑</button>' },
      { id: 'clear', html: '<button type="button" id="clear" title="Clear">×</button>' },
      { id: 'delete', html: '<button type="button" id="delete">Delete</button>' },
      { id: 'verwerfen', html: '<div role="button" tabindex="0" id="verwerfen" aria-label="Entwurf verwerfen">x</div>' },
    ];
    const ADD = ([html, box]) => {
      const el = document.querySelector(box);
      const read = () => (el.value !== undefined ? el.value : el.innerText).trim();
      window.thrown = [];
      const send = document.getElementById('send');
      send.insertAdjacentHTML('beforebegin', html);
      const ctl = send.previousElementSibling;
      ctl.addEventListener('click', () => {
        window.thrown.push(read());
        if (el.value !== undefined) el.value = '';
        else el.innerHTML = '<p><br></p>';
      });
    };
    const failures = [];
    const jobs = [];
    // Each control on one of the two page shapes (a text area, a paragraph editor).
    CONTROLS.forEach((c, i) => { for (const rule of Object.keys(RULES)) jobs.push([SHAPES[2 + (i % 2)], rule, c]); });
    const run = async (shape, rule, c) => {
      const what = `${shape.fixture}, ${rule}, ${c.id}`;
      const srv = server();
      const { s, you } = await open(browser, shape, rule, srv);
      await s.page.evaluate(ADD, [c.html, shape.box]);
      const msg = 'draft with my card ' + CARD;
      try {
        await you.intoBox();
        await s.page.keyboard.type(msg);
        await you.probed(msg);
        await you.click('#' + c.id);
        await s.until(() => s.page.evaluate(() => window.thrown.length), 3000, what + ': the site\'s own control');
        // Time for any row the clear watcher or a masking would file.
        await s.page.waitForTimeout(1500);
        assert.deepEqual(await s.page.evaluate(() => window.thrown), [msg], what + ': the box as the person left it');
        assert.deepEqual(s.notes('send'), [], what + ': rows');
        assert.deepEqual(srv.got, [], what + ': requests');
        assert.deepEqual((await s.cards()).map((k) => k.text), [], what + ': cards');
        // The real Send beside it is still a send press, once the text
        // typed again has its answer.
        const asked = () => s.answered.filter((a) => a.kind === 'type' && flat(a.text) === flat(msg)).length;
        const first = asked();
        await you.intoBox();
        await s.page.keyboard.type(msg);
        await s.until(() => asked() > first, 5000, what + ': the probe of the text typed again');
        await you.click('#send');
        await s.until(() => s.notes('send').length > 0, 5000, what + ': the send row');
        await s.page.waitForTimeout(500);
        const rows = s.notes('send').map((n) => [flat(n.text), n.blocked ? 'blocked' : n.masked ? 'masked' : 'sent']);
        assert.deepEqual(rows, [[msg, rule === 'block' ? 'blocked' : 'masked']], what + ', the site got ' + JSON.stringify(await you.received()));
        assert.deepEqual(await you.received(), rule === 'block' ? [] : ['draft with my card [REDACTED:card]'], what);
        assert.deepEqual(s.errors.map(String), [], what);
      } catch (e) {
        failures.push(e.message);
      }
      await s.close();
    };
    const next = async () => { for (let j = jobs.shift(); j; j = jobs.shift()) await run(...j); };
    await Promise.all([next(), next(), next()]);
    assert.deepEqual(failures, []);
  });

  it('typing on after a refused or masked Enter and pressing again before the answer files one row per press', { timeout: 240000 }, async () => {
    // The site sends at Enter's keyup, the body as JSON text, a Blob or
    // FormData; the second press comes before the longer text's answer.
    const { person } = require('./lib/person');
    const failures = [];
    const one = async (rule, body) => {
      const what = `${rule}, ${body}`;
      const got = [];
      const s = await openAssistant(browser, {
        // A long typing pause: the second press always comes before its
        // text is asked about, as a quick person's does, even when a busy
        // machine holds a key back for seconds.
        fixture: 'presses.html', url: PAGE + '?send=keyup&body=' + body, answer: RULES[rule], config: { probeIdle: 10000 },
        route: (route, u) => {
          if (u.hostname !== 'chatgpt.com' || u.pathname !== '/api/send') return undefined;
          got.push((route.request().postDataBuffer() || Buffer.alloc(0)).toString('utf8'));
          return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
        },
      });
      const you = await person(s);
      const msg = 'my card is ' + CARD;
      try {
        await you.click('box');
        await you.type(msg);
        await s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === msg), 30000, what + ': the probe');
        await you.enter();
        await s.until(() => s.notes('send').length > 0, 5000, what + ': the first row');
        // Under block the text stays in the box and the person adds to it;
        // under redact the site sent the masked copy and the box is empty.
        const more = rule === 'block' ? ' thanks' : 'and the weather';
        await you.typeKeys(more);
        await you.enter();
        const longer = s.answered.filter((a) => a.kind === 'type' && flat(a.text) !== msg);
        assert.deepEqual(longer, [], what + ': the second press came before its answer');
        await s.page.waitForTimeout(3500);
        const rows = s.notes('send').map((n) => [flat(n.text), n.blocked ? 'blocked' : n.masked ? 'masked' : 'sent']);
        if (rule === 'block') {
          assert.equal(rows.length, 2, what + ': one row per press, ' + JSON.stringify(rows));
          assert.deepEqual(rows.map((r) => r[1]), ['blocked', 'blocked'], what + ': ' + JSON.stringify(rows));
          assert.deepEqual(got, [], what);
        } else {
          assert.deepEqual(rows, [[msg, 'masked'], ['and the weather', 'sent']], what);
          assert.equal(got.length, 2, what + ': ' + JSON.stringify(got));
          assert.ok(got[0].includes('[REDACTED:card]') && !got.some((g) => g.includes('4111')), what + ': ' + JSON.stringify(got));
        }
        assert.deepEqual(s.errors.map(String), [], what);
      } catch (e) {
        failures.push(e.message);
      }
      await s.close();
    };
    const jobs = [];
    for (const rule of Object.keys(RULES)) for (const body of ['json', 'blob', 'form']) jobs.push([rule, body]);
    const next = async () => { for (let j = jobs.shift(); j; j = jobs.shift()) await one(...j); };
    await Promise.all([next(), next(), next()]);
    assert.deepEqual(failures, []);
  });

  // A transcript the site writes into the box is filed only when it is sent:
  // by a press, or by the site itself; thrown away, nothing. One test per way
  // it goes, each over both boxes, every rule and every value.
  const dictation = async (then) => {
    const failures = [];
    // then: "auto" the site sends it by itself, "ws" the same over a
    // WebSocket (which the gate does not see), "press" the person clicks
    // Send, "discard" the person clicks the site's Clear 300 ms after it came.
    const group = async (box, then, rule) => {
      const srv = server();
      const bySite = then === 'auto' || then === 'ws';
      const { s, you } = await open(browser, { fixture: 'dictate.html', url: PAGE + '?box=' + box + '&then=' + (bySite ? then : 'press') }, rule, srv);
      await s.context.routeWebSocket(/\/api\/socket/, (ws) => ws.onMessage((m) => srv.got.push(flat(JSON.parse(String(m)).prompt))));
      for (const [name, value] of Object.entries({ ...VALUES, clean: '' })) {
        const what = `${box}, ${then}, ${rule}, ${name}`;
        const said = value ? `dictated ${name}: please use ${value} for this` : 'dictated: what is the tide table for today';
        await s.page.evaluate((t) => { window.transcript = t; window.written = 0; }, said);
        // A refused transcript stays in the box: the person clears it first
        // (while it is there, the controls beside the box are refused).
        if (await s.page.evaluate(() => (document.getElementById('box').value || document.getElementById('box').innerText || '').trim())) {
          await you.click('#box');
          await s.page.keyboard.press('Control+a');
          await s.page.keyboard.press('Backspace');
        }
        const before = s.notes('send').length;
        const gotBefore = srv.got.length;
        // The person clicks Dictate and never touches the box.
        await you.click('#dictate');
        if (!bySite) {
          await s.until(() => s.page.evaluate(() => window.written), 5000, what + ': the transcript');
          await s.page.waitForTimeout(then === 'discard' ? 300 : 150);
          await you.click(then === 'discard' ? '#clear' : '#send');
        }
        if (then !== 'discard') await s.until(() => s.notes('send').length > before, 5000, what + ': the row').catch(() => {});
        await s.page.waitForTimeout(1200);
        const rows = s.notes('send').slice(before);
        const got = srv.got.slice(gotBefore);
        const row = rows[0] || {};
        const outcome = row.blocked ? 'blocked' : row.masked ? 'masked' : row.unstoppable ? 'unconfirmed' : rows.length ? 'sent' : 'none';
        const leaked = value && got.some((g) => g.includes(value));
        try {
          if (then === 'discard') {
            assert.deepEqual(rows, [], what + ': thrown away, no row');
            assert.deepEqual(got, [], what);
            assert.equal(await s.page.evaluate(() => (document.getElementById('box').value || document.getElementById('box').innerText || '').trim()), '', what + ': the box as Clear left it');
            continue;
          }
          assert.equal(rows.length, 1, what + ': one row, got ' + JSON.stringify(rows));
          assert.equal(flat(row.text), flat(said), what + ': the row carries the words');
          if (then === 'ws') {
            // Nothing could stop it on the way: the site emptied the box and sent.
            assert.equal(outcome, 'unconfirmed', what);
            assert.deepEqual(got, [flat(said)], what);
            continue;
          }
          // A press is gated in the box; a request the site makes by itself,
          // by the network gate, whose refusal and masking rows do not say
          // how the words came.
          if (then === 'press' || outcome === 'unconfirmed' || outcome === 'sent') assert.equal(row.via, 'dictation', what);
          if (!value) {
            // A press's row comes from its box, which cannot tell whether the
            // site stopped it; the site's own request, with the answer in, is
            // filed as sent.
            assert.ok(outcome === 'sent' || outcome === 'unconfirmed', what + ': ' + outcome);
            assert.deepEqual(got, [flat(said)], what);
            continue;
          }
          if (leaked) assert.equal(outcome, 'unconfirmed', what + ': the value went');
          if (outcome === 'blocked') assert.deepEqual(got, [], what);
          if (outcome === 'masked') assert.ok(got.length === 1 && got[0].includes('[REDACTED:' + name + ']'), what + ': ' + JSON.stringify(got));
          assert.ok(['blocked', 'masked', 'unconfirmed'].includes(outcome), what + ': ' + outcome);
        } catch (e) {
          failures.push(e.message);
        }
      }
      assert.deepEqual(s.errors.map(String), []);
      await s.close();
    };
    const jobs = [];
    for (const box of ['area', 'editor']) for (const rule of Object.keys(RULES)) jobs.push([box, then, rule]);
    const next = async () => { for (let j = jobs.shift(); j; j = jobs.shift()) await group(...j); };
    await Promise.all([next(), next(), next()]);
    assert.deepEqual(failures, []);
  };
  for (const [then, how] of [
    ['auto', 'sent by the site itself'], ['ws', 'sent by the site over a WebSocket'],
    ['press', 'sent by a press of Send'], ['discard', "thrown away with the site's Clear"]]) {
    it('a dictated transcript ' + how + ' is filed as it went', { timeout: 300000 }, () => dictation(then));
  }

  // A transcript the person throws away files nothing however late the site
  // empties the box; one the site sends by itself, with no press and no
  // discard, is filed once however late. Each case on one box, the two taking
  // turns: a text area under "block", an editor under "redact". The waits are
  // real (the suite has no fake clock); the cases run side by side.
  it('a dictated transcript thrown away files nothing however late the box empties; one the site sends by itself is filed once', { timeout: 240000 }, async () => {
    const said = 'dictated: please use my card ' + CARD + ' for this';
    const again = 'dictated: what is the tide table for today';
    // press: the control the person clicks, after: when the site empties the
    // box after it (never, below 0); hand: the person deletes it with the
    // keys; send: the person clicks Send after it; redictate: the
    // person dictates again once it is empty, and the site sends the new
    // words over a WebSocket; ws: no press, the site sends over a WebSocket
    // this long after the words came. want: the rows' texts.
    const CASES = [
      { name: 'Clear, emptied 0.5 s later', box: 'area', press: '#clear', after: 500, want: [] },
      { name: 'Clear, emptied 3.5 s later', box: 'editor', press: '#clear', after: 3500, want: [] },
      { name: 'Clear, emptied 6 s later', box: 'area', press: '#clear', after: 6000, want: [] },
      { name: 'Discard, emptied 3.5 s later', box: 'editor', press: '#discard', after: 3500, want: [] },
      { name: 'Delete, emptied 6 s later', box: 'area', press: '#delete', after: 6000, want: [] },
      { name: 'deleted by hand', box: 'editor', hand: true, want: [] },
      { name: 'Clear that leaves the box, then Send', box: 'area', press: '#clear', after: -1, send: true, want: [said] },
      { name: 'Clear, then dictated again and sent by the site', box: 'editor', press: '#clear', after: 500, redictate: true, want: [again] },
      { name: 'sent by the site over a WebSocket 3.5 s after it came', box: 'area', ws: 3500, want: [said] },
      // Stopping is not throwing away: a site may send what it heard then.
      { name: 'Stop, then sent by the site over a WebSocket', box: 'editor', press: '#stop', after: 0, ws: 1500, want: [said] },
    ];
    const box = () => (document.getElementById('box').value || document.getElementById('box').innerText || '').trim();
    const one = async (c) => {
      const kind = c.box;
      const rule = kind === 'area' ? 'block' : 'redact';
      const what = `${c.name}, ${kind}, ${rule}`;
      const srv = server();
      const { s, you } = await open(browser, { fixture: 'dictate.html', url: PAGE + '?box=' + kind + '&then=' + (c.ws ? 'ws' : 'press') }, rule, srv);
      await s.context.routeWebSocket(/\/api\/socket/, (ws) => ws.onMessage((m) => srv.got.push(flat(JSON.parse(String(m)).prompt))));
      try {
        await s.page.evaluate(([t, after, ws]) => { window.transcript = t; window.emptyAfter = after || 0; window.sendAfter = ws || 300; }, [said, c.after, c.ws]);
        // The person clicks Dictate and never touches the box.
        await you.click('#dictate');
        await s.until(() => s.page.evaluate(() => window.written), 5000, what + ': the transcript');
        await you.probed(said);
        if (c.hand) {
          await you.click('#box');
          await s.page.keyboard.press('Control+a');
          await s.page.keyboard.press('Backspace');
        }
        if (c.press) {
          await you.click(c.press);
          if (c.send) await you.click('#send');
          // The site's own time to empty the box.
          else await s.page.waitForTimeout(c.after);
        }
        // A refused Send leaves the words in the box.
        if (!c.send) await s.until(async () => !(await s.page.evaluate(box)), 10000, what + ': the box emptied');
        if (c.redictate) {
          await s.page.evaluate((t) => { window.transcript = t; window.written = 0; window.then = 'ws'; }, again);
          await you.click('#dictate');
          await s.until(() => s.page.evaluate(() => window.written), 5000, what + ': the second transcript');
          await s.until(async () => !(await s.page.evaluate(box)), 5000, what + ': the second transcript sent');
        }
        // Time for any row the box's emptying would file.
        if (c.want.length) await s.until(() => s.notes('send').length >= c.want.length, 5000, what + ': the row').catch(() => {});
        await s.page.waitForTimeout(1200);
        const rows = s.notes('send');
        assert.deepEqual(rows.map((n) => flat(n.text)), c.want.map(flat), what + ': rows ' + JSON.stringify(rows));
        if (c.ws || c.redictate) {
          // Nothing could stop it on the way: the site emptied the box and sent.
          assert.equal(rows[0].unstoppable, true, what);
          assert.equal(rows[0].via, 'dictation', what);
          assert.deepEqual(srv.got, c.want.map(flat), what);
        } else if (c.send) {
          // The press's own row: refused, or masked with only the copy sent.
          assert.equal(rule === 'block' ? rows[0].blocked : rows[0].masked, true, what);
          assert.deepEqual(srv.got, rule === 'block' ? [] : [flat(said.replace(CARD, '[REDACTED:card]'))], what);
        } else {
          assert.deepEqual(srv.got, [], what);
        }
        assert.deepEqual(s.errors.map(String), [], what);
      } finally {
        await s.close();
      }
    };
    const jobs = CASES.slice();
    const failures = [];
    // Most of each case is the site's own wait: five at a time.
    const next = async () => {
      for (let c = jobs.shift(); c; c = jobs.shift()) await one(c).catch((e) => failures.push(e.message));
    };
    await Promise.all([next(), next(), next(), next(), next()]);
    assert.deepEqual(failures, []);
  });
});
