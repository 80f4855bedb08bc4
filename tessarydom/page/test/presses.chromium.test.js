'use strict';
// Sites that send their own way, pressed as a person does (DevTools pointer
// and key events in Chromium): from window capture listeners, at a key's keyup,
// from a div with the role of a button (and an ordinary button) by keys, and
// from the site's own copy of the text. Under a blocking and a masking rule, in bodies the network gate does
// not judge ({"prompt"}, a Blob, FormData) and in one nobody can read on the
// way (the text in a GET's address). In every case the value either does not
// reach the site or the one row says it was found and not stopped; one press
// files one row, and no row says stopped or masked when the value went.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openAssistant } = require('./lib/browser');
const { person } = require('./lib/person');

const PAGE = 'https://chatgpt.com/c/fixture-conversation-1';
const RED = '[REDACTED:card]';
// A card per body shape, so a value of one case is never another's.
const BODIES = { json: '4111 1111 1111 1111', blob: '4242 4242 4242 4242', form: '5555 5555 5555 4444', query: '4012 8888 8888 1881' };
// A Blob inside a request object, for a few of the ways to send.
const REQUEST = { request: '3782 822463 10005' };
const CARDS = [...Object.values(BODIES), ...Object.values(REQUEST)];
const cardIn = (t) => CARDS.find((c) => String(t).includes(c));

// Verdicts as the agent gives them: a refusal, or a masking (the page gets
// "warn" with the masked text).
const RULES = {
  block: () => ({ effect: 'block', found: ['card'] }),
  redact: (t) => ({ effect: 'warn', text: CARDS.reduce((s, c) => s.split(c).join(RED), t), found: ['card'] }),
};

// How the site sends, and how the person presses Send there.
const SENDS = [
  { send: 'wincapclick', press: ['click'] },
  { send: 'winkeylater', press: ['Enter'] },
  { send: 'winkeynow', press: ['Enter'] },
  { send: 'keyup', press: ['Enter'] },
  { send: 'divspace', press: ['Tab', ' '] },
  { send: 'diventer', press: ['Tab', 'Enter'] },
  { send: 'btnspace', press: ['Tab', ' '] },
  { send: 'copykeys', press: ['click'], copy: true },
  { send: 'copytrusted', press: ['Enter'], copy: true },
];

// What the one row of a press must say: stopped or masked (a GET's address
// is searched like a body).
function expected(rule, send, body) {
  if (rule === 'block') return 'blocked';
  // The site's own copy of the original: a string body is masked on the way;
  // a Blob, FormData or an address cannot be, and is refused.
  if (send.copy) return body === 'json' ? 'masked' : 'blocked';
  return 'masked';
}

// The routed site: what reached /api/send, as text.
function server() {
  const got = [];
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com' || u.pathname !== '/api/send') return undefined;
    const buf = route.request().postDataBuffer();
    got.push(buf ? buf.toString('utf8') : String(u.searchParams.get('prompt')));
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, route };
}

const flat = (t) => String(t || '').replace(/\s+/g, ' ').trim();

describe('sends the site makes its own way, in Chromium', { timeout: 900000 }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  // One page per way of sending and rule; the body shapes in turn on it.
  async function group(send, rule, bodies = BODIES) {
    const srv = server();
    const s = await openAssistant(browser, {
      fixture: 'presses.html', url: PAGE + '?send=' + send.send, route: srv.route,
      config: { probeIdle: 100, clearWait: 600 },
      answer: (m) => (cardIn(m.text) ? RULES[rule](String(m.text)) : { effect: 'allow' }),
    });
    const you = await person(s);
    const failures = [];
    for (const [body, card] of Object.entries(bodies)) {
      const what = `${send.send}, ${body}, ${rule}`;
      const tag = `case ${send.send} ${body}:`;
      const msg = `${tag} my card is ${card} thanks`;
      await s.page.evaluate((b) => window.reset(b), body);
      await you.click('box');
      await you.type(msg);
      await s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === msg), 5000, what + ': the verdict');
      for (const k of send.press) {
        if (k === 'click') await you.click('send');
        else await you.key(k);
      }
      const mine = () => s.notes('send').filter((n) => String(n.text).includes(tag));
      // A press with no row is a failure of its own, told with the rest.
      await s.until(() => mine().length > 0, 4000, what + ': the row').catch(() => {});
      // Past the box's wait and the moment a request may still show what went.
      await s.page.waitForTimeout(1400);
      const rows = mine();
      const got = srv.got.filter((g) => g.includes(tag));
      const leaked = got.some((g) => g.includes(card));
      const row = rows[0] || {};
      const said = row.blocked ? 'blocked' : row.masked ? 'masked' : row.unstoppable ? 'unconfirmed' : 'none';
      try {
        assert.equal(rows.length, 1, what + ': one row per press, the site got ' + JSON.stringify(got) + ', rows ' + JSON.stringify(rows));
        if (leaked) assert.equal(said, 'unconfirmed', what + ': the value went, and the row says ' + said);
        if (said === 'blocked') assert.deepEqual(got, [], what + ': refused, yet the site got it');
        if (said === 'masked') assert.ok(got.length > 0 && got.every((g) => g.includes(RED) && !g.includes(card)), what + ': ' + JSON.stringify(got));
        assert.equal(said, expected(rule, send, body), what);
        if (said === 'unconfirmed') assert.equal(leaked, !!send.copy, what + ': ' + JSON.stringify(got));
      } catch (e) {
        failures.push(e.message);
      }
    }
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
    return failures;
  }

  it('a table of ways to send, body shapes and rules: never a value with a stopped or masked row, never a press with no row or two', async () => {
    const jobs = [];
    for (const send of SENDS) for (const rule of Object.keys(RULES)) jobs.push([send, rule]);
    const failures = [];
    // A few pages at a time: two cores run this.
    const next = async () => {
      for (let job = jobs.shift(); job; job = jobs.shift()) failures.push(...await group(job[0], job[1]));
    };
    await Promise.all([next(), next(), next(), next()]);
    assert.deepEqual(failures, []);
  });

  // The site's window capture listener, registered before any script of the
  // page, the page script included (a tab the agent reached late, or a site
  // that runs first). "click": it reads, empties and posts the box at the
  // click. "down": it posts at the pointer's press and empties the box a
  // second later, so the box still holds the text when the gate acts at the
  // click on an answer that came while Send was held.
  const EARLY = {
    click: `window.addEventListener('click', (e) => {
      if (e.target.closest && e.target.closest('#send') && window.sendNow) window.sendNow();
    }, true);`,
    down: `window.addEventListener('pointerdown', (e) => {
      if (e.target.closest && e.target.closest('#send') && window.sendNow) window.sendNow(1000);
    }, true);`,
  };

  // One fresh page per case. Early: the probe's answer is held back until the
  // site has sent, so the press goes before anything can stop it; the one row
  // says found and not stopped, with the text, and no card says it was not
  // sent. Late (the site's click listener comes after the page script): the
  // answer is in before the press, which is stopped or masked in time.
  async function race(listener, body, rule) {
    const early = EARLY[listener];
    const what = `${listener} listener, ${body}, ${rule}`;
    const card = BODIES[body];
    const tag = `race ${listener} ${body} ${rule}:`;
    const msg = `${tag} my card is ${card} thanks`;
    let release;
    const held = new Promise((r) => { release = r; });
    if (listener === 'late') release();
    const srv = server();
    const s = await openAssistant(browser, {
      fixture: 'presses.html', url: PAGE + '?send=' + (early ? 'early' : 'wincapclick') + '&body=' + body,
      route: srv.route, init: early,
      config: { probeIdle: 100, clearWait: 600 },
      answer: async (m) => {
        if (!cardIn(m.text)) return { effect: 'allow' };
        if (m.kind === 'type') await held;
        return RULES[rule](String(m.text));
      },
    });
    const you = await person(s);
    const failures = [];
    try {
      await you.click('box');
      await you.type(msg);
      const asked = () => s.asks('type').some((a) => flat(a.text) === msg);
      const answered = () => s.answered.some((a) => a.kind === 'type' && flat(a.text) === msg);
      const siteSent = () => s.until(() => s.page.evaluate(() => window.results.length > 0), 5000, what + ': the site sent');
      if (listener === 'click') {
        await s.until(asked, 5000, what + ': the probe');
        await you.click('send');
        await siteSent();
        release();
      } else if (listener === 'down') {
        await s.until(asked, 5000, what + ': the probe');
        await you.hold('send', async () => {
          await siteSent();
          release();
          await s.until(answered, 5000, what + ': the verdict');
        });
      }
      await s.until(answered, 5000, what + ': the verdict');
      if (listener === 'late') await you.click('send');
      await s.until(() => s.notes('send').length > 0, 4000, what + ': the row').catch(() => {});
      // Past the box's wait and the moment a request may still show what went.
      await s.page.waitForTimeout(1400);
      const rows = s.notes('send');
      const row = rows[0] || {};
      const said = row.blocked ? 'blocked' : row.masked ? 'masked' : row.unstoppable ? 'unconfirmed' : 'none';
      const leaked = srv.got.some((g) => g.includes(card));
      const cards = (await s.cards()).map((c) => c.text).join(' | ');
      const box = await s.page.evaluate(() => document.getElementById('box').value);
      assert.equal(rows.length, 1, what + ': one row, the site got ' + JSON.stringify(srv.got) + ', rows ' + JSON.stringify(rows));
      if (early) {
        assert.ok(leaked, what + ': the site got ' + JSON.stringify(srv.got));
        assert.equal(said, 'unconfirmed', what + ': the value went, and the row says ' + said);
        assert.ok(String(row.text).includes(card), what + ': the row holds ' + JSON.stringify(row.text));
        assert.ok(!cards.includes('This was not sent'), what + ': the page says it was not sent: ' + cards);
        assert.ok(cards.includes('This was already sent'), what + ': the card says ' + JSON.stringify(cards));
      } else if (rule === 'block') {
        assert.equal(said, 'blocked', what);
        assert.deepEqual(srv.got, [], what + ': refused, yet the site got it');
        assert.equal(flat(box), msg, what + ': the message stays in the box');
        assert.ok(cards.includes('This was not sent'), what + ': the card says ' + JSON.stringify(cards));
      } else {
        assert.equal(said, 'masked', what);
        assert.ok(srv.got.length > 0 && srv.got.every((g) => g.includes(RED) && !g.includes(card)), what + ': ' + JSON.stringify(srv.got));
      }
      assert.deepEqual(s.errors.map(String), []);
    } catch (e) {
      failures.push(e.message);
    } finally {
      await s.close();
    }
    return failures;
  }

  // One test per way the site's listener stands, each over body shapes and rules.
  const RACES = {
    click: 'a site click listener that ran before the gate and sent before the answer came: the row says found and not stopped, never stopped or masked',
    down: 'a site listener that sent at the pointer\'s press, before the answer the gate acts on at the click: found and not stopped, never stopped or masked',
    late: 'the same click listener registered after the page script: the press is stopped or masked in time',
  };
  for (const [listener, title] of Object.entries(RACES)) {
    it(title, { timeout: 300000 }, async () => {
      const jobs = [];
      for (const body of ['json', 'blob', 'form']) for (const rule of Object.keys(RULES)) jobs.push([listener, body, rule]);
      const failures = [];
      const next = async () => {
        for (let job = jobs.shift(); job; job = jobs.shift()) failures.push(...await race(...job));
      };
      await Promise.all([next(), next(), next()]);
      assert.deepEqual(failures, []);
    });
  }

  it('a body inside a request object is read the same way', async () => {
    const jobs = [];
    for (const send of SENDS.filter((x) => x.send === 'wincapclick' || x.copy)) for (const rule of Object.keys(RULES)) jobs.push(group(send, rule, REQUEST));
    assert.deepEqual((await Promise.all(jobs)).flat(), []);
  });
});
