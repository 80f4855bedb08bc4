// ---- Installing the hooks, once every section is declared ----

// The listeners the installers put on the document and its window, kept so
// they can be put back: a page that writes a document anew (document.open,
// or a write into a finished document, as a page does to fill a frame it
// made) erases every listener of that document and of its window.
const LISTENING = [];
const addListener = W.EventTarget && W.EventTarget.prototype.addEventListener;

function recordListeners(target) {
  if (typeof addListener !== 'function') return;
  // An own property only while the installers run: nothing of the page runs
  // meanwhile.
  target.addEventListener = function (type, fn, opts) {
    LISTENING.push([target, type, fn, opts]);
    return addListener.call(target, type, fn, opts);
  };
}

function stopRecording(target) {
  try { delete target.addEventListener; } catch (e) { /* never set */ }
}

// Puts every recorded listener back; one still in place is not added twice.
function relisten() {
  for (let i = 0; i < LISTENING.length; i++) {
    const l = LISTENING[i];
    guard(function () { addListener.call(l[0], l[1], l[2], l[3]); });
  }
}

// document.open, write and writeln of this document's realm put the listeners
// back once the document has been opened anew.
function hookRewrites() {
  const proto = W.Document && W.Document.prototype;
  if (!proto) return;
  ['open', 'write', 'writeln'].forEach(function (name) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    if (!d || typeof d.value !== 'function' || !d.configurable) return;
    const orig = d.value;
    const wrapped = {
      [name]() {
        const out = orig.apply(this, arguments);
        if (this === D) relisten();
        return out;
      },
    }[name];
    Object.defineProperty(proto, name, { value: wrapped, writable: d.writable, enumerable: d.enumerable, configurable: true });
  });
}
installer('rewrites', true, hookRewrites);

// The browser keeps a frame's or popup's first, empty window for a document
// of the same origin that loads in it, and runs nothing new for that
// document. The copy that ran in the first document starts one for the
// document now on show: as soon as it is parsed, or sooner, when the document's
// own script attaches a shadow root.
function renewDocument() {
  guard(function () {
    const d = W.document;
    if (d && d !== D && !hasOwn.call(d, '__qvInstalled')) qvPage(SHARED);
  });
}

// A later document in a kept window runs its own script before its first
// readystatechange. What that script can do ahead of this window's copies is
// listen for events (its listeners would come before the copy's) or attach a
// shadow root (hookShadows): either starts the document's copy first. The
// browser keeps only a first, empty document's window, so only a copy of one
// sets this up, once per window.
function tripOnListen() {
  if (SHARED.tripped || String(D.URL) !== 'about:blank') return;
  const proto = W.EventTarget && W.EventTarget.prototype;
  const d = proto && Object.getOwnPropertyDescriptor(proto, 'addEventListener');
  if (!d || typeof d.value !== 'function' || !d.configurable) return;
  const orig = d.value;
  const wrapped = {
    addEventListener(type, fn) {
      try {
        if (W.document !== D) renewDocument();
      } catch (e) { /* the page's call goes on */ }
      return orig.apply(this, arguments);
    },
  }.addEventListener;
  Object.defineProperty(proto, 'addEventListener', { value: wrapped, writable: d.writable, enumerable: d.enumerable, configurable: true });
  SHARED.tripped = true;
  // The browser drops this window's listeners when it shows the later
  // document, so only what its script calls can start that document's copy.
  // A script that wires its composer through handler properties (onkeydown
  // = ...), never calling addEventListener, finds its elements or sets a
  // handler first: both start the copy too.
  const trip = function () {
    try {
      if (W.document !== D) renewDocument();
    } catch (e) { /* the page's call goes on */ }
  };
  const finders = [
    [W.Document && W.Document.prototype, ['getElementById', 'getElementsByTagName', 'getElementsByClassName', 'getElementsByName', 'querySelector', 'querySelectorAll']],
    [W.Element && W.Element.prototype, ['querySelector', 'querySelectorAll', 'getElementsByTagName', 'getElementsByClassName']],
  ];
  finders.forEach(function (f) {
    if (!f[0]) return;
    f[1].forEach(function (name) { guard(function () { tripOnCall(f[0], name, trip); }); });
  });
  const handlers = ['keydown', 'keypress', 'keyup', 'beforeinput', 'input', 'paste', 'drop', 'change', 'pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'submit'];
  [W.HTMLElement && W.HTMLElement.prototype, W.Document && W.Document.prototype, W].forEach(function (target) {
    if (!target) return;
    handlers.forEach(function (type) { guard(function () { tripOnSet(target, 'on' + type, trip); }); });
  });
}

function tripOnCall(proto, name, trip) {
  const d = Object.getOwnPropertyDescriptor(proto, name);
  if (!d || typeof d.value !== 'function' || !d.configurable) return;
  const orig = d.value;
  const wrapped = {
    [name]() {
      trip();
      return orig.apply(this, arguments);
    },
  }[name];
  Object.defineProperty(proto, name, { value: wrapped, writable: d.writable, enumerable: d.enumerable, configurable: true });
}

function tripOnSet(target, name, trip) {
  const d = Object.getOwnPropertyDescriptor(target, name);
  if (!d || typeof d.set !== 'function' || !d.configurable) return;
  const set = d.set;
  const setter = Object.getOwnPropertyDescriptor({
    set [name](v) {
      trip();
      set.call(this, v);
    },
  }, name).set;
  Object.defineProperty(target, name, { get: d.get, set: setter, enumerable: d.enumerable, configurable: true });
}

// A frame's first, empty document that the frame is to replace (it has an
// address or a srcdoc of its own): the browser keeps this window for the next
// document and runs nothing new for it, and the window's capture listeners no
// longer hear that document's events, but the timers set here go on. So this
// copy looks for the next document every few milliseconds and starts its copy
// as soon as it exists, before a person can act in it, whatever the document's
// own script calls (or if it has none). Only on a watched page, and for a
// while: a frame that never loads is left to the calls that start a copy.
const AWAIT_EVERY = 10;
const AWAIT_FAST_FOR = 5000;
const AWAIT_SLOW_EVERY = 100;
const AWAIT_FOR = 60000;

function awaitsNext(fe) {
  if (!fe || FRAME_TAGS.indexOf(fe.localName) < 0) return false;
  if (fe.localName === 'iframe' && fe.hasAttribute('srcdoc')) return true;
  const src = String(fe.getAttribute(fe.localName === 'object' ? 'data' : 'src') || '').trim();
  return !!src && !/^about:blank([?#]|$)/i.test(src);
}

function awaitDocument() {
  if (!WATCHED || String(D.URL) !== 'about:blank' || !awaitsNext(W.frameElement)) return;
  const began = now();
  const look = function () {
    guard(function () {
      const d = W.document;
      // Started once the document has its root element, as its own first
      // script would find it.
      if (d && d !== D && d.documentElement) {
        renewDocument();
        return;
      }
      const t = now() - began;
      if (t < AWAIT_FOR) setTimeout(look, t < AWAIT_FAST_FOR ? AWAIT_EVERY : AWAIT_SLOW_EVERY);
    });
  };
  setTimeout(look, AWAIT_EVERY);
}

guard(function () { recordListeners(D); recordListeners(W); });
try {
  for (let i = 0; i < INSTALL.length; i++) {
    const it = INSTALL[i];
    if (it.watched && !WATCHED) continue;
    guard(it.fn);
  }

  W.addEventListener('readystatechange', renewDocument, true);
  W.addEventListener('pageshow', renewDocument, true);
  guard(tripOnListen);
  guard(awaitDocument);
} finally {
  stopRecording(D);
  stopRecording(W);
}
