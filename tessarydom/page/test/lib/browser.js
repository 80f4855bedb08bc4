'use strict';
// Chromium (the Debian package) driven by playwright-core: a fixture page served
// under an assistant's host name through routing (nothing reaches the network),
// the built page script injected at document start, and a fake __qvAsk that
// answers from a function and delivers verdicts as the agent does, by
// evaluating __qvVerdict in the asking frame.

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const script = require('../../lib/script');

const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // A fake microphone that is granted without a prompt.
  '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
];
const FIXTURES = path.join(__dirname, '..', 'fixtures');

function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ARGS, headless: true });
}

// Records the shadow roots the script makes, so tests can read and press its
// cards (they are closed to everyone else).
const SHADOW_SPY = `(() => {
  const attach = Element.prototype.attachShadow;
  window.__roots = [];
  Element.prototype.attachShadow = function (init) {
    const root = attach.call(this, init);
    window.__roots.push({ host: this, root, mode: init && init.mode });
    return root;
  };
})();`;

// The waits below are only how long to wait before calling a thing lost: at
// least 20 s, since on a busy machine (several browsers at once on a few
// cores) the page's timers and the fake agent's answers can come seconds late.
const PATIENCE = 20000;

// opts: answer(ask) -> verdict | undefined (or a promise of one), config, url, fixture, route(route,
// url) for the page's other requests (undefined: refused), init (a script run
// before the page script), late (the page script runs once the page has loaded),
// direct (no routing: the page and its requests go to a real server at url).
async function openAssistant(browser, opts) {
  const context = await browser.newContext();
  const url = new URL(opts.url || 'https://chatgpt.com/c/fixture-conversation-1');
  const html = fs.readFileSync(path.join(FIXTURES, opts.fixture || 'assistant.html'));
  if (!opts.direct) await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === url.hostname && u.pathname === url.pathname) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
    }
    const own = opts.route && opts.route(route, u);
    return own || route.abort();
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write', 'microphone'], { origin: url.origin });
  const messages = [];
  // The asks whose verdict the page has been handed.
  const answered = [];
  await context.exposeBinding('__qvAsk', async (source, json) => {
    const m = JSON.parse(json);
    messages.push(m);
    if (m.id > 0 && opts.answer) {
      // An answer may be a promise: the test holds it back.
      const v = await opts.answer(m);
      if (v !== undefined) {
        await source.frame.evaluate(([id, verdict]) => window.__qvVerdict(id, verdict), [m.id, v]).catch(() => {});
        answered.push(m);
      }
    }
  });
  await context.addInitScript({ content: SHADOW_SPY });
  if (opts.init) await context.addInitScript({ content: opts.init });
  const config = { watch: [url.hostname], ...(opts.config || {}) };
  // late: the page script comes after the page's own, as in a tab the agent
  // reaches only once it has loaded (made and navigated at once, or open
  // before the agent started).
  if (!opts.late) await context.addInitScript({ content: script.build(config) });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(url.href);
  if (opts.late) await page.evaluate(script.build(config));

  const self = {
    context, page, messages, errors, answered,
    asks: (kind) => messages.filter((m) => m.id > 0 && (!kind || m.kind === kind)),
    notes: (kind) => messages.filter((m) => m.id === 0 && (!kind || m.kind === kind)),
    cards: () => page.evaluate(() => window.__roots.filter((r) => r.host.isConnected).map((r) => ({
      text: r.root.textContent,
      mode: r.mode,
      buttons: [...r.root.querySelectorAll('button')].map((b) => b.textContent),
    }))),
    // Waits for a card whose text includes the words.
    card: async (words, ms = 5000) => {
      const end = Date.now() + Math.max(ms, PATIENCE);
      for (;;) {
        const found = (await self.cards()).find((c) => c.text.includes(words));
        if (found) return found;
        if (Date.now() > end) throw new Error('no card with ' + JSON.stringify(words) + ': ' + JSON.stringify(await self.cards()));
        await page.waitForTimeout(25);
      }
    },
    until: async (fn, ms = 5000, what = 'condition') => {
      const end = Date.now() + Math.max(ms, PATIENCE);
      for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await page.waitForTimeout(25);
      }
    },
    composer: () => page.evaluate(() => document.getElementById('prompt-textarea').innerText),
    sent: () => page.evaluate(() => window.sent),
    // A paste as the browser dispatches it, with the text on its clipboard.
    paste: (text) => page.evaluate((t) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', t);
      const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true, composed: true });
      document.activeElement.dispatchEvent(e);
      return e.defaultPrevented;
    }, text),
    close: () => context.close(),
  };
  return self;
}

module.exports = { launch, openAssistant };
