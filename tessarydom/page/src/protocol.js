// ---- Protocol client: asks (questions with ids), notes (id 0), verdicts ----

const pending = new Map();
let seq = 0;

// Ask ids are unique in the window: a copy started for a later document in a
// window kept from an earlier one takes its ids from the first copy's counter,
// so a verdict meant for one copy is never taken by another.
const sharedIds = (function () {
  try {
    const f = hasOwn.call(W, '__qvVerdict') ? W.__qvVerdict : null;
    return typeof f === 'function' && typeof f.nextId === 'function' ? f.nextId : null;
  } catch (e) {
    return null;
  }
})();
function nextId() {
  if (sharedIds) {
    const id = guard(sharedIds, 0);
    if (typeof id === 'number' && id > 0) return id;
  }
  return ++seq;
}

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
      url: String(pageLocation().href),
      title: String(pageDocument().title || ''),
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
    const json = JSON.stringify(msg);
    // A note of a window going away goes through one that stays.
    if (msg.id === 0 && relayLeaving(json)) return true;
    W.__qvAsk(json);
    return true;
  } catch (e) {
    return false;
  }
}

// Asks whose wait ran out, with the handler of their verdict should it still
// come: on a loaded machine the agent's answer can come after the wait.
const late = new Map();
const LATE_LIFE = 60000;

// A promise of a verdict; never rejects. wait in ms, absent or 0: askTimeout.
// onLate(verdict): called with the agent's verdict when it comes after the
// wait (the promise has resolved as timed out by then).
function ask(payload, wait, onLate) {
  return new Promise(function (resolve) {
    if (typeof W.__qvAsk !== 'function') {
      resolve(allow());
      return;
    }
    const id = nextId();
    const timer = setTimeout(function () {
      pending.delete(id);
      if (typeof onLate === 'function') {
        late.set(id, onLate);
        setTimeout(function () { late.delete(id); }, LATE_LIFE);
      }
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

// The agent's answer to an ask; one past the wait goes to the ask's late
// handler, if it has one; unknown and settled ids are ignored. True when the
// id was this copy's.
function onVerdict(id, verdict) {
  const key = Number(id);
  const entry = pending.get(key);
  if (!entry) {
    const then = late.get(key);
    if (!then) return false;
    late.delete(key);
    guard(function () { then(verdict && typeof verdict === 'object' ? verdict : allow()); });
    return true;
  }
  pending.delete(key);
  clearTimeout(entry.timer);
  entry.resolve(verdict && typeof verdict === 'object' ? verdict : allow());
  return true;
}
function receiveVerdict(id, verdict) {
  return guard(function () { return onVerdict(id, verdict); }, false);
}
// The agent answers through the window's __qvVerdict. A window kept for a
// later document keeps the function the first copy fixed on it, so each copy
// also leaves its receiver on its own document and the window's function hands
// every verdict to the copy of the document on show. An ask this copy made
// for the later document before that document's own copy started (a frame's
// request the first copy still gated) is answered here.
pinOn(D, '__qvVerdict', receiveVerdict);
function routeVerdict(id, verdict) {
  const d = guard(function () { return W.document; });
  if (d && d !== D) {
    const other = guard(function () { return hasOwn.call(d, '__qvVerdict') ? d.__qvVerdict : null; });
    if (typeof other === 'function' && guard(function () { return other(id, verdict); }, false) === true) return;
  }
  receiveVerdict(id, verdict);
}
pinOn(routeVerdict, 'nextId', function () { return ++seq; });
pinGlobal('__qvVerdict', routeVerdict);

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
