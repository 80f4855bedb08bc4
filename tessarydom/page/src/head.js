(function qvPage() {
'use strict';
// engines/chromium: the browser actually running this copy is read by qvBrowserLive()
const QV_BROWSER = "chromium";
const QV_OS_BUILD = "mac";

const W = window;
const D = document;
const hasOwn = Object.prototype.hasOwnProperty;

// One copy per document, whichever page path injected first. The mark is the
// document's own: a frame's window that was reached before its document loaded
// is kept by the browser for that document, with everything set on it, and the
// new document still needs its own hooks.
if (hasOwn.call(D, '__qvInstalled')) return;

// A page must not be able to switch the script off or take its answers, so the
// globals the script owns are fixed once set.
function pinOn(obj, name, value) {
  try {
    Object.defineProperty(obj, name, { value: value, writable: false, configurable: false, enumerable: false });
    return true;
  } catch (e) {
    try { obj[name] = value; } catch (e2) { /* nothing more can be done */ }
    return false;
  }
}
function pinGlobal(name, value) { return pinOn(W, name, value); }
pinOn(D, '__qvInstalled', true);
pinGlobal('__qvInstalled', true);

// What the copies of one window share. The browser keeps a frame's first,
// empty window for the document of the same origin that loads in it (a srcdoc
// frame's), so a copy that started in the first document hands this to the
// copy started for the next: the closed roots the window's page attached, how
// the newest copy listens in a root, and whether the window's listener
// registration already starts a later document's copy (install.js).
const HANDOVER = arguments[0];
const SHARED = HANDOVER && typeof HANDOVER === 'object' && HANDOVER.roots instanceof WeakMap
  ? HANDOVER : { roots: new WeakMap(), listen: null, tripped: false };

// Whether the document realm R shows now has a copy of its own.
function ownCopy(R) {
  try {
    const d = R.document;
    return !!d && hasOwn.call(d, '__qvInstalled');
  } catch (e) {
    return false;
  }
}

// The page configuration, placed here by the builder.
const CFG = __QV_CONFIG__;
if (!Array.isArray(CFG.watch)) CFG.watch = [];

// Every hook body runs through guard: a failure inside the script lets the
// page's own behaviour go on. The count of swallowed errors helps the tests.
let swallowed = 0;
function guard(fn, fallback) {
  try {
    return fn();
  } catch (e) {
    swallowed++;
    return fallback;
  }
}
function guarded(fn) {
  return function () {
    try {
      return fn.apply(this, arguments);
    } catch (e) {
      swallowed++;
      return undefined;
    }
  };
}

// A listener on the window, which outlives this copy's document: once the
// window shows a later document with a copy of its own (a srcdoc frame's, in
// the frame's first window), that copy answers the window's events and this
// one stands down, so one press is gated and filed once.
function onWindow(fn) {
  const g = guarded(fn);
  return function () {
    try {
      const d = W.document;
      if (d && d !== D && hasOwn.call(d, '__qvInstalled')) return undefined;
    } catch (e) { /* answer as before */ }
    return g.apply(this, arguments);
  };
}

// Sections register what they hook; install.js runs the list in order.
// watched: only on a watched page.
const INSTALL = [];
function installer(name, watched, fn) {
  INSTALL.push({ name: name, watched: watched, fn: fn });
}

function now() { return Date.now(); }

// A time that also orders: never the same twice and never going back, so two
// things done within one millisecond (a masking at a press and the new line
// the site then writes) still compare in the order they happened.
let lastOrder = 0;
function orderedNow() {
  const t = now();
  lastOrder = t > lastOrder ? t : lastOrder + 0.001;
  return lastOrder;
}
