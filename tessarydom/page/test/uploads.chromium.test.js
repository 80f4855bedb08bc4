'use strict';
// The network gate while a press's outcome is open, in Chromium with DevTools
// keys and pointer: the site's own uploads reach it as the page made them at
// the call (objects reused and refilled, synchronous requests, streamed
// bodies), a refused value is found in a body of any size, a site whose own
// window listeners ran before the page script is judged like any other, and a
// masked message the site posts seconds after the box empties is filed once,
// as masked.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openAssistant } = require('./lib/browser');
const { person } = require('./lib/person');

// The person presses the middle of the element a selector names.
const centre = (s) => (sel) => s.page.evaluate((q) => {
  const r = document.querySelector(q).getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}, sel);

const PAGE = 'https://chatgpt.com/c/fixture-conversation-1';
const CARD = '4111 1111 1111 1111';
const RED = '[REDACTED:card]';
const MSG = 'my card is ' + CARD;
const MB = 1024 * 1024;
const flat = (t) => String(t || '').replace(/\s+/g, ' ').trim();

// Verdicts as the agent gives them: a refusal, or a masking ("warn" with the
// masked text).
const RULES = {
  block: () => ({ effect: 'block', found: ['card'] }),
  redact: (t) => ({ effect: 'warn', text: t.split(CARD).join(RED), found: ['card'] }),
};
const answer = (rule) => (m) => (String(m.text || '').includes(CARD) ? RULES[rule](String(m.text)) : { effect: 'allow' });

// The routed site: every request to the page's host, with its body's bytes.
function server() {
  const got = [];
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com') return undefined;
    const buf = route.request().postDataBuffer() || Buffer.alloc(0);
    got.push({ path: u.pathname, body: buf });
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, route, carded: () => got.filter((g) => g.body.includes('4111') || g.body.includes('4111%20')) };
}

const probed = (s, text) => s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === flat(text)), 5000, 'the probe of ' + JSON.stringify(text));
const said = (row) => (!row ? 'none' : row.blocked ? 'blocked' : row.masked ? 'masked' : row.unstoppable ? 'unconfirmed' : 'sent');

// A multipart body's fields, by name: {value} or {filename, bytes}.
function multipart(buf) {
  const text = buf.toString('latin1');
  const boundary = text.slice(0, text.indexOf('\r\n'));
  const out = {};
  for (const part of text.split(boundary).slice(1, -1)) {
    const head = part.slice(2, part.indexOf('\r\n\r\n'));
    const value = part.slice(part.indexOf('\r\n\r\n') + 4, -2);
    const name = /name="([^"]*)"/.exec(head)[1];
    const file = /filename="([^"]*)"/.exec(head);
    out[name] = file ? { filename: file[1], bytes: Buffer.from(value, 'latin1').toString('base64') } : { value };
  }
  return out;
}

describe('the network gate while an outcome is open, in Chromium', () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  async function done(s) {
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  }

  // Opens the page and, for a rule, makes the press that opens the window:
  // the card refused at Enter, or masked and posted.
  async function pressed(rule, query = '') {
    const srv = server();
    const s = await openAssistant(browser, {
      fixture: 'uploads.html', url: PAGE + query, route: srv.route,
      config: { probeIdle: 100, clearWait: 600 }, answer: answer(rule === 'none' ? 'block' : rule),
    });
    const you = await person(s, { spot: centre(s) });
    if (rule !== 'none') {
      await you.click('#prompt-textarea');
      await you.type(MSG);
      await probed(s, MSG);
      await you.key('Enter');
      if (rule === 'block') await s.card('This was not sent');
      else await s.until(() => s.notes('send').length === 1, 5000, 'the masked row');
    }
    return { s, srv, you };
  }

  it('objects the page reuses and refills reach the site as they were at each call, inside and outside the window', { timeout: 240000 }, async () => {
    const failures = [];
    await Promise.all(['none', 'block', 'redact'].map(async (rule) => {
      const { s, srv } = await pressed(rule);
      const rows = s.notes('send').length;
      for (const kind of ['form', 'bytes', 'xhr']) {
        const what = rule + ', ' + kind;
        const { made, ends } = await s.page.evaluate((k) => window.reuse(k, 8), kind);
        try {
          assert.deepEqual(ends, Array(8).fill(200), what);
          for (const m of made) {
            const got = srv.got.filter((g) => g.path === m.path);
            assert.equal(got.length, 1, what + ': ' + m.path);
            if (kind === 'bytes') {
              assert.equal(got[0].body.toString('base64'), m.bytes, what + ': ' + m.path);
            } else {
              assert.deepEqual(multipart(got[0].body), { chunk: { value: m.chunk }, file: { filename: m.name, bytes: m.file } }, what + ': ' + m.path);
            }
          }
        } catch (e) {
          failures.push(e.message);
        }
      }
      assert.equal(s.notes('send').length, rows, rule + ': the uploads filed nothing');
      await done(s);
    }));
    assert.deepEqual(failures, []);
  });

  it('a synchronous request stays synchronous and a streamed body goes at once, inside the window', { timeout: 240000 }, async () => {
    const { s, srv } = await pressed('block');
    const sync = (kind, text) => s.page.evaluate(([k, t]) => window.syncSend(k, t), [kind, text]);
    for (const kind of ['text', 'blob', 'form']) {
      const r = await sync(kind, 'hello ' + kind);
      assert.deepEqual([r.status, r.text, r.aborted], [200, 'ok', false], kind);
      assert.equal(srv.got.filter((g) => g.path === '/up/sync/' + kind).length, 1, kind);
    }
    // What can be read at once is still searched: the refused text in a field
    // (sent well after the press, so it is a refusal with a row of its own).
    await s.page.waitForTimeout(1200);
    const refused = await sync('form', MSG);
    assert.deepEqual([refused.status, refused.aborted], [0, true]);
    assert.equal(srv.got.filter((g) => g.path === '/up/sync/form').length, 1);
    for (const how of ['request', 'init']) {
      const r = await s.page.evaluate(([h, t]) => window.streamSend(h, t), [how, 'hello']);
      assert.equal(r.status, 200, how);
      assert.ok(r.ms < 3000, how + ': ' + r.ms + ' ms');
      // The routing the test serves through answers a stream at once and
      // does not hand its bytes over: that it arrived is what can be seen.
      assert.equal(srv.got.filter((g) => g.path === '/up/stream/' + how).length, 1, how);
    }
    assert.deepEqual(srv.carded(), []);
    assert.deepEqual(s.notes('send').map(said), ['blocked', 'blocked']);
    await done(s);
  });

  it('a streamed body that goes while a masking\'s row is owed makes the row say the values were not confirmed stopped', { timeout: 240000 }, async () => {
    // The site posts the masked copy 1.5 s after Enter; a stream goes first.
    const srv2 = server();
    const t = await openAssistant(browser, {
      fixture: 'uploads.html', url: PAGE + '?delay=1500', route: srv2.route,
      config: { probeIdle: 100, clearWait: 600 }, answer: answer('redact'),
    });
    const me = await person(t, { spot: centre(t) });
    await me.click('#prompt-textarea');
    await me.type(MSG);
    await probed(t, MSG);
    await me.key('Enter');
    const r = await t.page.evaluate(() => window.streamSend('init', 'more'));
    assert.equal(r.status, 200);
    await t.until(() => srv2.got.some((g) => g.path === '/api/prompt'), 5000, 'the site\'s post');
    const row = await t.until(() => t.notes('send')[0], 5000, 'the row');
    await t.page.waitForTimeout(500);
    assert.equal(t.notes('send').length, 1);
    assert.deepEqual([row.text, said(row)], [MSG, 'unconfirmed']);
    assert.match(row.opaque, /stream/);
    assert.deepEqual(srv2.carded(), []);
    await done(t);
  });

  it('a refused value in a large body is found wherever it is, and the body goes whole when it holds none', { timeout: 240000 }, async () => {
    const cases = [
      // [rule, shape, megabytes, where the site's copy of the message is]
      ['block', 'blob', 20, 0.75],
      ['block', 'form', 20, 0.5],
      ['block', 'request', 20, 0.99],
      ['redact', 'blob', 20, 0.6],
      ['redact', 'form', 20, 0.3],
    ];
    const failures = [];
    for (const rule of ['block', 'redact']) {
      const { s, srv } = await pressed(rule);
      // The site uploads its copy a while after the press (a send within a
      // moment of it is the press's own, under its row).
      await s.page.waitForTimeout(1200);
      const before = s.notes('send').length;
      for (const [r, shape, mb, at] of cases.filter((c) => c[0] === rule)) {
        const what = [r, shape, mb, at].join(', ');
        const end = await s.page.evaluate(([sh, m, t, a]) => window.bigSend(sh, m, t, a), [shape, mb, MSG, at]);
        try {
          assert.equal(end, 'failed:AbortError', what);
        } catch (e) {
          failures.push(e.message);
        }
      }
      // A clean body of the same size goes, every byte of it.
      assert.equal(await s.page.evaluate(() => window.bigSend('blob', 20, '', 0)), 200, rule);
      const clean = srv.got.filter((g) => g.path === '/up/big/blob');
      assert.deepEqual(clean.map((g) => g.body.length), [20 * 1024 * 1024], rule);
      assert.deepEqual(srv.carded().map((g) => g.path), [], rule + ': the card reached the site');
      // Every refusal has its row, and each says stopped.
      const rows = s.notes('send').slice(before);
      assert.deepEqual(rows.map(said), Array(cases.filter((c) => c[0] === rule).length).fill('blocked'), rule);
      await done(s);
    }
    assert.deepEqual(failures, []);
  });

  it('a site whose window listeners ran before the page script: every press is judged and files one true row', { timeout: 240000 }, async () => {
    // Cards per body shape, so one case's value is never another's.
    const BODIES = { json: '4111 1111 1111 1111', blob: '4242 4242 4242 4242', form: '5555 5555 5555 4444' };
    const CARDS = Object.values(BODIES);
    const rules = {
      block: () => ({ effect: 'block', found: ['card'] }),
      redact: (t) => ({ effect: 'warn', text: CARDS.reduce((x, c) => x.split(c).join(RED), t), found: ['card'] }),
    };
    const expected = (rule, send, body) => {
      if (rule === 'block') return 'blocked';
      // The site took the original before the send gate masked the box: a
      // text body is masked on the way, another cannot be and is stopped.
      if (send !== 'wincapclick') return body === 'json' ? 'masked' : 'blocked';
      return 'masked';
    };
    const group = async (send, rule) => {
      const got = [];
      const s = await openAssistant(browser, {
        fixture: 'presses.html', url: PAGE + '?send=' + send, late: true,
        config: { probeIdle: 100, clearWait: 600 },
        route: (route, u) => {
          if (u.hostname !== 'chatgpt.com' || u.pathname !== '/api/send') return undefined;
          got.push((route.request().postDataBuffer() || Buffer.alloc(0)).toString('utf8'));
          return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
        },
        answer: (m) => (CARDS.some((c) => String(m.text).includes(c)) ? rules[rule](String(m.text)) : { effect: 'allow' }),
      });
      const you = await person(s, { spot: centre(s) });
      const failures = [];
      for (const [body, card] of Object.entries(BODIES)) {
        const what = `${send}, ${body}, ${rule}`;
        const tag = `case ${send} ${body}:`;
        const msg = `${tag} my card is ${card} thanks`;
        await s.page.evaluate((b) => window.reset(b), body);
        await you.click('#box');
        await you.type(msg);
        await probed(s, msg);
        if (send === 'wincapclick') await you.click('#send');
        else await you.key('Enter');
        const mine = () => s.notes('send').filter((n) => String(n.text).includes(tag));
        await s.until(() => mine().length > 0, 4000, what + ': the row').catch(() => {});
        await s.page.waitForTimeout(800);
        const rows = mine();
        const sent = got.filter((g) => g.includes(tag));
        try {
          assert.equal(rows.length, 1, what + ': one row per press, rows ' + JSON.stringify(rows));
          assert.ok(!sent.some((g) => g.includes(card)), what + ': the card reached the site, the row says ' + said(rows[0]));
          assert.equal(said(rows[0]), expected(rule, send, body), what);
          if (said(rows[0]) === 'masked') assert.ok(sent.length > 0 && sent.every((g) => g.includes(RED)), what + ': ' + JSON.stringify(sent));
          if (said(rows[0]) === 'blocked') assert.deepEqual(sent, [], what);
        } catch (e) {
          failures.push(e.message);
        }
      }
      assert.deepEqual(s.errors.map(String), []);
      await s.close();
      return failures;
    };
    const jobs = [];
    for (const send of ['wincapclick', 'winkeynow', 'winkeylater']) for (const rule of ['block', 'redact']) jobs.push([send, rule]);
    const failures = [];
    const next = async () => {
      for (let job = jobs.shift(); job; job = jobs.shift()) failures.push(...await group(job[0], job[1]));
    };
    await Promise.all([next(), next(), next()]);
    assert.deepEqual(failures, []);
  });

  it('a masked message the site posts after the box empties is filed once, as masked with its notice, whether the person types on or not', { timeout: 240000 }, async () => {
    const jobs = [];
    for (const shape of ['prompt', 'messages']) for (const delay of [600, 1500, 3000]) for (const typeOn of [false, true]) jobs.push({ shape, delay, typeOn });
    const failures = [];
    const one = async ({ shape, delay, typeOn }) => {
      const what = `${shape}, ${delay} ms, ${typeOn ? 'typing on' : 'idle'}`;
      const srv = server();
      const s = await openAssistant(browser, {
        fixture: 'uploads.html', url: PAGE + `?shape=${shape}&delay=${delay}`, route: srv.route,
        config: { probeIdle: 100, clearWait: 600 }, answer: answer('redact'),
      });
      const you = await person(s, { spot: centre(s) });
      await you.click('#prompt-textarea');
      await you.type(MSG);
      await probed(s, MSG);
      await you.key('Enter');
      if (typeOn) {
        await s.page.waitForTimeout(300);
        await you.type('next question');
      }
      try {
        await s.until(() => srv.got.some((g) => g.path === '/api/prompt'), delay + 5000, what + ': the site\'s post');
        await s.until(() => s.notes('send').length > 0, 5000, what + ': the row');
        await s.page.waitForTimeout(600);
        const rows = s.notes('send');
        assert.deepEqual(rows.map((r) => [r.text, said(r)]), [[MSG, 'masked']], what);
        // The notice was shown (it may have gone again on a slow machine).
        assert.ok(await s.page.evaluate(() => window.__roots.some((r) => r.root.textContent.includes('The values below were taken out before this was sent.'))), what + ': the notice');
        const posted = srv.got.filter((g) => g.path === '/api/prompt').map((g) => g.body.toString());
        assert.equal(posted.length, 1, what);
        assert.ok(posted[0].includes(RED) && !posted[0].includes('4111'), what + ': ' + posted[0]);
        if (typeOn) assert.equal(await s.page.evaluate(() => document.getElementById('prompt-textarea').value), 'next question', what);
      } catch (e) {
        failures.push(e.message);
      }
      assert.deepEqual(s.errors.map(String), []);
      await s.close();
    };
    const next = async () => {
      for (let job = jobs.shift(); job; job = jobs.shift()) await one(job);
    };
    await Promise.all([next(), next(), next()]);
    assert.deepEqual(failures, []);
  });
});

describe('a late upload in the network gate\'s window, in Chromium', { timeout: 240000 }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  it('a masked value the site uploads late, behind its other big uploads, is stopped and filed however long the search takes', async () => {
    // The search of a body that was made inside the window may end after the
    // window closed (a busy machine, other big bodies read at once). The
    // page's clock is moved on while the search runs, as a slow search would
    // find it; the site posts nothing else meanwhile, so the masked press's
    // row is still owed, and the upload's refusal is that row.
    const one = async ([rule, shape]) => {
      const what = rule + ', ' + shape;
      const srv = server();
      const s = await openAssistant(browser, {
        fixture: 'uploads.html', url: PAGE + '?delay=600000', route: srv.route,
        config: { probeIdle: 100, clearWait: 600 }, answer: answer(rule),
      });
      const you = await person(s, { spot: centre(s) });
      await you.click('#prompt-textarea');
      await you.type(MSG);
      await probed(s, MSG);
      await you.key('Enter');
      const pressed = Date.now();
      await s.page.waitForTimeout(1200);
      const before = s.notes('send').length;
      const ends = await s.page.evaluate(([sh, msg, pressedAt, late]) => {
        const bodies = [window.bigBody('blob', 8, '', 0), window.bigBody('form', 8, '', 0), window.bigBody(sh, 20, msg, 0.9)];
        // The site sends "late" ms after the press, all three at once.
        const real = Date.now;
        let shift = late - (real() - pressedAt);
        Date.now = () => real() + shift;
        const ends = [window.bigPost(sh, bodies[2]), window.bigPost('blob', bodies[0]), window.bigPost('form', bodies[1])];
        // Read on past the end of the window.
        shift += 40000;
        return Promise.all(ends);
      }, [shape, MSG, pressed, 25000]);
      try {
        assert.deepEqual(ends, ['failed:AbortError', 200, 200], what);
        assert.deepEqual(srv.carded().map((g) => g.path), [], what + ': the card reached the site');
        // The others went whole (the multipart with its heads around the file).
        const others = srv.got.filter((g) => g.path.startsWith('/up/big/')).map((g) => g.path + (g.body.length >= 8 * MB));
        assert.deepEqual(others.sort(), ['/up/big/blobtrue', '/up/big/formtrue'], what + ': the other uploads');
        const row = await s.until(() => s.notes('send')[before], 5000, what + ': the upload\'s row');
        await s.page.waitForTimeout(300);
        assert.deepEqual(s.notes('send').slice(before).map((r) => [r.text, said(r)]), [[MSG, 'blocked']], what);
        assert.ok(row);
      } finally {
        assert.deepEqual(s.errors.map(String), []);
        await s.close();
      }
    };
    const failures = [];
    await Promise.all([['redact', 'blob'], ['redact', 'form'], ['redact', 'request']].map((job) => one(job).catch((e) => failures.push(e.message))));
    assert.deepEqual(failures, []);
  });
});
