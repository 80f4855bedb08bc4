// ---- Protocol client: asks (questions with ids), notes (id 0), verdicts ----

const pending = new Map();
let seq = 0;

// The page's own fetch, taken before any hook replaces it; the script's own
// reads of the assistant's endpoints go through it.
const QVFETCH = (function () {
  try { return typeof W.fetch === 'function' ? W.fetch.bind(W) : undefined; } catch (e) { return undefined; }
})();

function allow() { return { effect: 'allow' }; }

// Stamps and sends one message; true when it was handed to __qvAsk.
function deliver(payload) {
  try {
    const kind = payload && payload.kind;
    const msg = {
      url: String(W.location.href),
      title: String(document.title || ''),
      at: now(),
      conversation: convId(),
      pos: kind === 'send' ? actPosition(payload.text) : turnPosition(),
    };
    const account = accountKind();
    if (account) msg.account = account;
    const browser = qvBrowserLive();
    if (browser) msg.browser = browser;
    const os = QV_OS || QV_OS_BUILD;
    if (os) msg.os = os;
    Object.assign(msg, payload);
    W.__qvAsk(JSON.stringify(msg));
    return true;
  } catch (e) {
    return false;
  }
}

// A promise of a verdict; never rejects. wait in ms, absent or 0: askTimeout.
function ask(payload, wait) {
  return new Promise(function (resolve) {
    if (typeof W.__qvAsk !== 'function') {
      resolve(allow());
      return;
    }
    const id = ++seq;
    const timer = setTimeout(function () {
      pending.delete(id);
      resolve({ effect: 'allow', timedOut: true });
    }, wait > 0 ? wait : CFG.askTimeout);
    pending.set(id, { resolve: resolve, timer: timer });
    if (!deliver(Object.assign({ id: id }, payload))) {
      pending.delete(id);
      clearTimeout(timer);
      resolve(allow());
    }
  });
}

function note(payload) {
  return deliver(Object.assign({ id: 0 }, payload));
}

// The agent's answer to an ask; unknown and settled ids are ignored.
function onVerdict(id, verdict) {
  const key = Number(id);
  const entry = pending.get(key);
  if (!entry) return;
  pending.delete(key);
  clearTimeout(entry.timer);
  entry.resolve(verdict && typeof verdict === 'object' ? verdict : allow());
}
function receiveVerdict(id, verdict) {
  guard(function () { onVerdict(id, verdict); });
}
// The agent answers through the window's __qvVerdict. A window kept for a
// later document keeps the function the first copy fixed on it, so each copy
// also leaves its receiver on its own document and the window's function hands
// every verdict to the copy of the document on show.
pinOn(D, '__qvVerdict', receiveVerdict);
pinGlobal('__qvVerdict', function (id, verdict) {
  const d = guard(function () { return W.document; });
  if (d && d !== D) {
    const other = guard(function () { return hasOwn.call(d, '__qvVerdict') ? d.__qvVerdict : null; });
    if (typeof other === 'function') guard(function () { other(id, verdict); });
    return;
  }
  receiveVerdict(id, verdict);
});

// Diagnostic notes; a run of the same line is told once with its count.
let traceLast = null;
let traceRepeats = 0;
function trace(line) {
  line = String(line).slice(0, 200);
  if (line === traceLast) {
    traceRepeats++;
    return;
  }
  if (traceRepeats > 0) {
    note({ kind: 'trace', text: 'and ' + traceRepeats + ' more like the line before this' });
  }
  traceRepeats = 0;
  traceLast = line;
  note({ kind: 'trace', text: line });
}

// The text cut to maxAsk UTF-16 units.
function clip(text) {
  const s = typeof text === 'string' ? text : String(text == null ? '' : text);
  const max = CFG.maxAsk;
  return s.length > max ? { text: s.slice(0, max), truncated: true } : { text: s, truncated: false };
}

function blocked(v) { return !!v && v.effect === 'block'; }
function halting(v) { return !!v && v.effect === 'halt'; }
// The verdict's replacement text, when it differs from what was asked about.
function replacement(v, asked) {
  return v && typeof v.text === 'string' && v.text !== asked ? v.text : undefined;
}
