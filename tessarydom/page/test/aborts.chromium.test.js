'use strict';
// The page's own controls over its uploads, in Chromium, on a real server:
// xhr.abort(), an AbortController, a signal's timeout, xhr.timeout and upload
// progress behave the same inside the window a refused or masked press opens
// as on the same page unwatched: the same events in the same order, the same
// state and errors, and a request the page gave up on never reaches the site.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launch, openAssistant } = require('./lib/browser');
const { person } = require('./lib/person');

const CARD = '4111 1111 1111 1111';
const RED = '[REDACTED:card]';
const MSG = 'my card is ' + CARD;
const MB = 1024 * 1024;
const RULES = {
  block: () => ({ effect: 'block', found: ['card'] }),
  redact: (t) => ({ effect: 'warn', text: t.split(CARD).join(RED), found: ['card'] }),
};

// The site: reads an upload slowly (as a far server does), so a request the
// page gives up on within a second is still under way; a body counts as
// reached only once the site has read all of it.
function site() {
  const html = fs.readFileSync(path.join(__dirname, 'fixtures', 'aborts.html'));
  const got = new Map();
  const server = http.createServer((req, res) => {
    if (req.method !== 'POST') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(html);
      return;
    }
    const rec = { bytes: 0, reached: false };
    got.set(req.url, rec);
    req.on('data', (d) => {
      rec.bytes += d.length;
      req.pause();
      setTimeout(() => req.resume(), 2);
    });
    req.on('end', () => {
      rec.reached = true;
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(String(rec.bytes));
    });
    req.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, got, port: server.address().port })));
}

describe('the page\'s own cancellations inside the gate\'s window, in Chromium', { timeout: 300000 }, () => {
  let browser;
  let srv;
  before(async () => {
    browser = await launch();
    srv = await site();
  });
  after(async () => {
    if (browser) await browser.close();
    if (srv) srv.server.close();
  });

  // A page in a window: 'unwatched' (the script watches another site),
  // 'none' (watched, nothing open), 'block' or 'redact' (a press refused or
  // masked the card).
  async function open(window) {
    const s = await openAssistant(browser, {
      fixture: 'aborts.html', url: `http://127.0.0.1:${srv.port}/c/aborts-${window}`, direct: true,
      config: { probeIdle: 100, clearWait: 600, ...(window === 'unwatched' ? { watch: ['elsewhere.invalid'] } : {}) },
      answer: (m) => (String(m.text || '').includes(CARD) ? RULES[window === 'redact' ? 'redact' : 'block'](String(m.text)) : { effect: 'allow' }),
    });
    if (window === 'block' || window === 'redact') {
      const you = await person(s, {
        spot: (sel) => s.page.evaluate((q) => {
          const r = document.querySelector(q).getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        }, sel),
      });
      await you.click('#prompt-textarea');
      await you.type(MSG);
      await s.until(() => s.answered.some((a) => a.kind === 'type' && String(a.text).includes(CARD)), 5000, 'the probe');
      await you.key('Enter');
      await s.until(() => s.notes('send').length === 1, 5000, 'the press\'s row');
    }
    return s;
  }

  // [name, how the page runs it, what reaches the site]
  const CASES = [
    ['xhr abort at once', (p) => `window.xhrUpload('${p}', 8, 'abort', 0)`, false],
    ['xhr abort after 20 ms', (p) => `window.xhrUpload('${p}', 8, 'abort', 20)`, false],
    ['xhr timeout 150 ms', (p) => `window.xhrUpload('${p}', 8, 'timeout', 150)`, false],
    ['xhr progress', (p) => `window.xhrUpload('${p}', 8, 'finish', 0)`, true],
    ['fetch AbortController at once', (p) => `window.fetchUpload('${p}', 8, 'abort', 0, 'init')`, false],
    ['fetch AbortController after 20 ms', (p) => `window.fetchUpload('${p}', 8, 'abort', 20, 'init')`, false],
    ['fetch abort with a reason', (p) => `window.fetchUpload('${p}', 8, 'reason', 0, 'init')`, false],
    ['request object aborted', (p) => `window.fetchUpload('${p}', 8, 'abort', 20, 'request')`, false],
    ['fetch AbortSignal.timeout(150)', (p) => `window.fetchUpload('${p}', 8, 'timeout', 150, 'init')`, false],
  ];

  // What the page saw, without what only timing decides: how long it took,
  // and whether any of the body had gone up before a timeout or a later abort
  // cut it short (the browser reports upload progress at intervals, so within
  // the first tens of milliseconds one may come or not, watched or not).
  const seen = (r, name) => {
    const out = { ...r };
    delete out.ms;
    if (/timeout|after/.test(name)) delete out.progress;
    return out;
  };

  it('abort, AbortController, timeout and progress behave as on the page unwatched, in every window', async () => {
    const results = {};
    const failures = [];
    await Promise.all(['unwatched', 'none', 'block', 'redact'].map(async (window) => {
      const s = await open(window);
      const rows = s.notes('send').length;
      results[window] = {};
      for (const [name, run, reaches] of CASES) {
        const p = `/up/${window}/${name.replace(/\W+/g, '-')}`;
        const r = await s.page.evaluate(run(p));
        // The site had time to read what it was sent.
        await s.page.waitForTimeout(reaches ? 0 : 600);
        const got = srv.got.get(p);
        const reached = !!got && got.reached && got.bytes === 8 * MB;
        results[window][name] = { seen: seen(r, name), reached };
        if (reached !== reaches) failures.push(`${window}, ${name}: ${reaches ? 'did not reach the site whole' : 'reached the site'}`);
      }
      assert.equal(s.notes('send').length, rows, window + ': the uploads filed nothing');
      assert.deepEqual(s.errors.map(String), []);
      await s.close();
    }));
    for (const window of ['none', 'block', 'redact']) {
      for (const [name] of CASES) {
        try {
          assert.deepEqual(results[window][name], results.unwatched[name], `${window}, ${name}`);
        } catch (e) {
          failures.push(e.message);
        }
      }
    }
    if (failures.length) console.log(JSON.stringify(results, null, 1));
    assert.deepEqual(failures, []);
  });
});
