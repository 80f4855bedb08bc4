(function () {
'use strict';
// engines/chromium: the browser actually running this copy is read by qvBrowserLive()
const QV_BROWSER = "chromium";
const QV_OS_BUILD = "mac";

const W = window;

// One copy per window, whichever page path injected first.
if (W.__qvInstalled === true) return;

// A page must not be able to switch the script off or take its answers, so the
// two globals it owns are fixed once set.
function pinGlobal(name, value) {
  try {
    Object.defineProperty(W, name, { value: value, writable: false, configurable: false, enumerable: false });
    return true;
  } catch (e) {
    try { W[name] = value; } catch (e2) { /* nothing more can be done */ }
    return false;
  }
}
pinGlobal('__qvInstalled', true);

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

// Sections register what they hook; install.js runs the list in order.
// watched: only on a watched page.
const INSTALL = [];
function installer(name, watched, fn) {
  INSTALL.push({ name: name, watched: watched, fn: fn });
}

function now() { return Date.now(); }
