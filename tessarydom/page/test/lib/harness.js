'use strict';
// A page in jsdom with the built script (plus the test-only fragment), a fake
// __qvAsk answering from a function, and the script's shadow roots recorded.

const { JSDOM } = require('jsdom');
const script = require('../../lib/script');

// Quick timers so the tests run in milliseconds.
const FAST = { askTimeout: 250, probeIdle: 20, clearWait: 400 };

// A copy of a value from the page's realm, for deep comparisons.
function plain(v) {
  return v === undefined ? v : JSON.parse(JSON.stringify(v));
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Waits for something the page does on its own time. The bound is only how
// long to wait before calling it lost: at least 15 s, since on two busy cores
// a page's timers and the fake agent's answers can come seconds late.
async function until(fn, ms = 2000, what = 'condition') {
  const end = Date.now() + Math.max(ms, 15000);
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(5);
  }
}

// Pages made since the last assertClean.
let open = [];

// Every test ends here: no error swallowed by the script's guard in any page
// it made. The pages are closed so their timers stop.
function assertClean() {
  const pages = open;
  open = [];
  for (const p of pages) {
    const n = p.qv.swallowed();
    p.close();
    if (n !== 0) throw new Error('the page script swallowed ' + n + ' error(s) on ' + p.w.location.href);
  }
}

// opts: url, html, config, answer(ask) -> verdict | undefined (no answer),
// delay (ms before answering), system, browser, before(window), noAsk.
function makePage(opts = {}) {
  const dom = new JSDOM(opts.html || '<!doctype html><html><head><title>Chat</title></head><body></body></html>', {
    url: opts.url || 'https://chatgpt.com/',
    runScripts: 'outside-only',
    pretendToBeVisual: true,
  });
  const w = dom.window;
  const messages = [];
  const roots = [];
  const attach = w.Element.prototype.attachShadow;
  w.Element.prototype.attachShadow = function (init) {
    const root = attach.call(this, init);
    roots.push({ host: this, root, mode: init && init.mode });
    return root;
  };
  if (!opts.noAsk) {
    w.__qvAsk = (json) => {
      const m = JSON.parse(json);
      messages.push(m);
      if (m.id > 0 && opts.answer) {
        const v = opts.answer(m);
        if (v !== undefined) setTimeout(() => w.__qvVerdict(m.id, v), opts.delay || 0);
      }
    };
  }
  if (opts.before) opts.before(w);
  const config = { watch: ['chatgpt.com'], ...FAST, ...(opts.config || {}) };
  const text = script.build(config, { extra: ['test/lib/expose.js'], system: opts.system, browser: opts.browser });
  w.eval(text);
  const page = {
    dom, w, doc: w.document, messages, roots, qv: w.__qvTest, text,
    asks: (kind) => messages.filter((m) => m.id > 0 && (!kind || m.kind === kind)),
    notes: (kind) => messages.filter((m) => m.id === 0 && (!kind || m.kind === kind)),
    // Cards on screen: their text and buttons.
    cards: () => roots.filter((r) => r.host.isConnected).map((r) => ({
      text: r.root.textContent,
      root: r.root,
      mode: r.mode,
      host: r.host,
      button: (label) => [...r.root.querySelectorAll('button')].find((b) => b.textContent === label),
      lines: [...r.root.firstChild.childNodes].map((n) => n.textContent),
    })),
    reinject: () => w.eval(text),
    close: () => w.close(),
  };
  open.push(page);
  return page;
}

// A paste event carrying plain text (jsdom has no clipboard events).
function pasteEvent(w, text) {
  const e = new w.Event('paste', { bubbles: true, cancelable: true, composed: true });
  Object.defineProperty(e, 'clipboardData', {
    value: { getData: (t) => (t === 'text/plain' ? text : ''), files: [], items: [], types: ['text/plain'] },
  });
  return e;
}

function key(w, target, k, extra = {}) {
  const e = new w.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, composed: true, ...extra });
  target.dispatchEvent(e);
  return e;
}

// Types into a text area: value set and an input event, as a person's typing.
function type(w, el, text) {
  el.focus();
  el.value = text;
  el.dispatchEvent(new w.InputEvent('input', { bubbles: true, composed: true, inputType: 'insertText' }));
}

module.exports = { FAST, assertClean, plain, sleep, until, makePage, pasteEvent, key, type };
