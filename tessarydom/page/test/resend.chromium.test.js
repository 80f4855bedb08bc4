'use strict';
// A message the agent refused or masked, sent again by the site's own code in
// Chromium: by the request object straight after a refused press, as the
// site's retry of a refused request, and as a resend of a masked message's
// original. And a same-origin frame whose window the page reaches before the
// frame's document has loaded.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, openAssistant } = require('./lib/browser');

const CARD = '4111 1111 1111 1111';
const RED = '[REDACTED:card]';

// The routed site: what reached it, by path.
function server(extra) {
  const got = [];
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com') return undefined;
    const own = extra && extra(route, u);
    if (own) return own;
    got.push({ path: u.pathname, body: route.request().postData() || '' });
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, route, carded: () => got.filter((g) => g.body.includes('4111') || g.body.includes('4111%20')) };
}

// The message a batch-form body carries.
function batchText(body) {
  return JSON.parse(JSON.parse(new URLSearchParams(body).get('f.req'))[1])[0][0];
}

describe('a refused or masked message sent again, in Chromium', { timeout: 120000 }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  async function done(s) {
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  }

  it('a refused message never goes out later by the request object, whenever and however the site sends it', async () => {
    const srv = server();
    const msg = 'my card ' + CARD;
    const s = await openAssistant(browser, {
      fixture: 'netchat.html', route: srv.route,
      answer: (m) => (String(m.text || '').includes(CARD) ? { effect: 'block', found: ['card'] } : { effect: 'allow' }),
    });
    const xhr = () => s.page.evaluate((t) => window.postBatch(t), msg);

    // Refused at the press; the site then sends the same text itself (on
    // keyup, or from its own state later).
    await s.page.click('#prompt-textarea');
    await s.page.keyboard.type(msg);
    await s.until(() => s.answered.some((a) => a.kind === 'type' && a.text === msg), 5000, 'the probe\'s verdict');
    await s.page.keyboard.press('Enter');
    await s.card('This was not sent');
    for (const wait of [0, 1500, 5000]) {
      await s.page.waitForTimeout(wait);
      assert.equal(await xhr(), 'aborted', 'after ' + wait + ' ms');
    }

    // Refused at the request, and retried by the site at once, while the
    // first is still being asked about, and 2 s later.
    const other = 'card ' + CARD + ' again';
    const again = () => s.page.evaluate((t) => window.postBatch(t), other);
    assert.deepEqual(await s.page.evaluate((t) => Promise.all([window.postBatch(t), window.postBatch(t)]), other), ['aborted', 'aborted']);
    assert.equal(await again(), 'aborted');
    await s.page.waitForTimeout(2000);
    assert.equal(await again(), 'aborted');
    // Refused by fetch, then sent by the request object.
    assert.equal(await s.page.evaluate((t) => window.post(t), other), 'failed:AbortError:The user aborted a request.');
    assert.equal(await again(), 'aborted');

    assert.deepEqual(srv.carded(), [], 'no card number reached the site');
    const rows = s.notes('send').filter((n) => n.blocked === true);
    // The site's sends within a moment of the press are that press's, refused
    // under its row; every later refusal has a row of its own.
    assert.deepEqual(rows.map((n) => n.text), [...Array(3).fill(msg), ...Array(6).fill(other)], 'a row for every refusal');
    // The gate still lets the site talk.
    assert.equal(await s.page.evaluate(() => window.postBatch('hello')), 'sent:200:ok');
    await done(s);
  });

  it('under a redaction the original never reaches the site, however often the site sends it', async () => {
    const srv = server();
    const msg = 'pay with ' + CARD;
    const red = 'pay with ' + RED;
    const s = await openAssistant(browser, {
      fixture: 'netchat.html', route: srv.route,
      answer: (m) => (String(m.text || '').includes(CARD) ? { effect: 'warn', text: String(m.text).split(CARD).join(RED), found: ['card'] } : { effect: 'allow' }),
    });
    // Masked at the press: the composer's copy is rewritten and the site posts it.
    await s.page.click('#prompt-textarea');
    await s.page.keyboard.type(msg);
    await s.until(() => s.answered.some((a) => a.kind === 'type' && a.text === msg), 5000, 'the probe\'s verdict');
    await s.page.keyboard.press('Enter');
    await s.until(() => s.page.evaluate(() => window.results.length === 1), 5000, 'the site\'s post');
    // The site sends the original again from its own state: a retry, a
    // regenerate, an edit and resend; and the masked text once more.
    for (const wait of [0, 1000]) {
      await s.page.waitForTimeout(wait);
      assert.equal(await s.page.evaluate((t) => window.postBatch(t), msg), 'sent:200:ok');
    }
    assert.equal(await s.page.evaluate((t) => window.post(t), msg), 'sent:200:ok');
    assert.equal(await s.page.evaluate((t) => window.postBatch(t), red), 'sent:200:ok');

    assert.deepEqual(srv.carded(), [], 'the original never reached the site');
    const batches = srv.got.filter((g) => g.path === '/batchexecute').map((g) => batchText(g.body));
    assert.deepEqual(batches, [red, red, red]);
    const conv = srv.got.filter((g) => g.path === '/backend-api/conversation').map((g) => JSON.parse(g.body).messages[0].content.parts[0]);
    assert.deepEqual(conv, [red, red]);
    // Every masking has its row, the one at the press included, with the
    // words as they were; the masked copy is never asked about, neither in
    // the press's own request nor sent on its own.
    assert.deepEqual(s.notes('send').map((n) => [n.text, n.masked]), Array(4).fill([msg, true]));
    assert.deepEqual(s.asks('send').filter((a) => a.text === red), []);
    await done(s);
  });

  it('a same-origin frame reached before its document loads gets its own hooks and its own single gate', async () => {
    const embed = fs.readFileSync(path.join(__dirname, 'fixtures', 'assistant.html'), 'utf8')
      // The site saves the draft as it changes.
      .replace('box.addEventListener(\'input\', () => { window.inputs++; });',
        'box.addEventListener(\'input\', () => { window.inputs++; fetch(\'/draft\', { method: \'POST\', body: box.innerText }); });');
    const srv = server((route, u) => (u.pathname === '/embed' ? route.fulfill({ status: 200, contentType: 'text/html', body: embed }) : undefined));
    const s = await openAssistant(browser, {
      fixture: 'netchat.html', route: srv.route,
      answer: (m) => (String(m.text || '').includes(CARD) ? { effect: 'block', found: ['card'] } : { effect: 'allow' }),
    });
    // The page puts the frame in and reaches into its window at once, before
    // the frame's own document has loaded.
    const early = await s.page.evaluate(() => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.src = '/embed';
      document.body.appendChild(f);
      const w = f.contentWindow;
      const blank = w.document.URL;
      f.onload = () => resolve({ blank, kept: f.contentWindow === w });
    }));
    assert.deepEqual(early, { blank: 'about:blank', kept: true }, 'the browser kept the first window');
    const frame = s.page.frames().find((f) => f.url().endsWith('/embed'));

    // A card pasted into the frame's composer is refused there.
    const paste = (text) => frame.evaluate((t) => {
      const box = document.getElementById('prompt-textarea');
      box.focus();
      const dt = new DataTransfer();
      dt.setData('text/plain', t);
      const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true, composed: true });
      box.dispatchEvent(e);
      return e.defaultPrevented;
    }, text);
    assert.equal(await paste('card ' + CARD), true);
    await s.until(() => s.asks('paste').length === 1, 5000, 'the frame\'s paste ask');
    assert.equal(s.asks('paste')[0].url, 'https://chatgpt.com/embed');
    await s.page.waitForTimeout(300);
    assert.equal(await frame.evaluate(() => document.getElementById('prompt-textarea').innerText), '');
    assert.equal(await frame.evaluate(() => window.__roots.some((r) => r.host.isConnected && r.root.textContent.includes('A rule stopped this paste.'))), true, 'the card in the frame');

    // A clean paste lands, and the frame's own message request is judged
    // once, by the frame's own copy.
    assert.equal(await paste('hello from the frame'), true);
    await s.until(() => frame.evaluate(() => document.getElementById('prompt-textarea').innerText === 'hello from the frame'), 5000, 'the clean paste');
    const body = JSON.stringify({ messages: [{ author: { role: 'user' }, content: { parts: ['frame says hi'] } }] });
    assert.equal(await frame.evaluate((b) => fetch('/backend-api/conversation', { method: 'POST', body: b }).then((r) => r.status), body), 200);
    const asked = s.asks('send').filter((a) => a.text === 'frame says hi');
    assert.deepEqual(asked.map((a) => a.url), ['https://chatgpt.com/embed']);
    assert.deepEqual(srv.carded(), [], 'no card number reached the site');
    await done(s);
  });
});
