// ---- Element helpers: targets, focus, composers, reading and writing them ----

function elementOf(node) {
  if (!node) return null;
  if (node.nodeType === 1) return node;
  return node.parentElement || null;
}

// Closed shadow roots the page made, by host. The script runs before the
// page's own code, so it sees every root the page attaches; a closed one
// hides its composer from the document's listeners, which meet only its host.
const closedRoots = SHARED.roots;

// An element's shadow root, open or closed (closed ones only when the page
// made them after the script started).
function shadowOf(el) {
  if (!el || el.nodeType !== 1) return null;
  return el.shadowRoot || closedRoots.get(el) || null;
}

// Inside a closed root an event reaches the document retargeted to its host:
// the node it came from is the one under the pointer for a pointer's event,
// else the root's focused element.
function intoClosed(node, e) {
  for (let i = 0; node && i < 20; i++) {
    const root = node.nodeType === 1 ? closedRoots.get(node) : null;
    if (!root) break;
    let inner = null;
    // A click made by a key or by script has no point.
    const pointed = typeof e.clientX === 'number' && !(e.type === 'click' && e.detail === 0);
    if (pointed && typeof root.elementFromPoint === 'function') inner = root.elementFromPoint(e.clientX, e.clientY);
    if (!inner || inner === node) inner = root.activeElement;
    if (!inner || inner === node) break;
    node = inner;
  }
  return node;
}

// The first node of the event's composed path, so a node inside a shadow root.
function targetOf(e) {
  let t = e.target;
  try {
    const path = typeof e.composedPath === 'function' ? e.composedPath() : null;
    if (path && path.length) t = path[0];
  } catch (err) { /* the plain target */ }
  try { return intoClosed(t, e); } catch (err) { return t; }
}

// The focused element, through each shadow root's own focus.
function deepActive() {
  let a = document.activeElement;
  for (let i = 0; i < 50; i++) {
    const root = shadowOf(a);
    if (!root || !root.activeElement) break;
    a = root.activeElement;
  }
  return a || null;
}

function upOne(el) {
  if (el.parentElement) return el.parentElement;
  const p = el.parentNode;
  return p && p.nodeType === 11 && p.host ? p.host : null;
}

// Nearest element whose contenteditable attribute is present and not "false".
function editableHost(el) {
  let cur = elementOf(el);
  for (let i = 0; cur && i <= 40; i++) {
    const v = cur.getAttribute && cur.getAttribute('contenteditable');
    if (v !== null && v !== undefined && String(v).toLowerCase() !== 'false') return cur;
    cur = upOne(cur);
  }
  return null;
}

function isEditable(el) {
  if (typeof el.isContentEditable === 'boolean') return el.isContentEditable;
  return editableHost(el) !== null;
}

const TEXT_INPUTS = ['text', 'search', 'url', 'email'];

function isComposer(el) {
  if (!el || el.nodeType !== 1) return false;
  const tag = el.localName;
  if (tag === 'textarea') return true;
  if (tag === 'input') return TEXT_INPUTS.indexOf(String(el.type || 'text').toLowerCase()) >= 0;
  return isEditable(el);
}

// The composer a node belongs to: its editable host, else itself, else the
// focused element.
function composerFor(node) {
  let cur = elementOf(node);
  for (let i = 0; cur && i <= 20; i++) {
    if (isComposer(cur)) return editableHost(cur) || cur;
    cur = upOne(cur);
  }
  return deepActive();
}

const SECRET_TYPES = ['password', 'hidden', 'file', 'checkbox', 'radio'];
const SECRET_AUTOCOMPLETE = ['current-password', 'new-password', 'one-time-code', 'cc-number', 'cc-csc', 'cc-exp'];

// Fields never read, rewritten or pasted into.
function sensitive(el) {
  el = elementOf(el);
  if (!el) return true;
  if (el.closest && el.closest('[data-qv-ignore]')) return true;
  if (el.localName === 'input' && SECRET_TYPES.indexOf(String(el.type || '').toLowerCase()) >= 0) return true;
  const ac = String(el.getAttribute('autocomplete') || '').toLowerCase();
  for (let i = 0; i < SECRET_AUTOCOMPLETE.length; i++) {
    if (ac.indexOf(SECRET_AUTOCOMPLETE[i]) >= 0) return true;
  }
  return false;
}

function sensitiveSource(e) {
  const el = elementOf(targetOf(e)) || deepActive();
  return el ? sensitive(el) : false;
}

function renderedText(el) {
  if (!el) return '';
  return typeof el.innerText === 'string' ? el.innerText : String(el.textContent || '');
}

function isField(el) {
  return !!el && (el.localName === 'textarea' || el.localName === 'input');
}

function textOf(el) {
  if (!el || el.nodeType !== 1) return '';
  if (isField(el)) return String(el.value || '');
  if (isEditable(el)) return renderedText(el);
  return '';
}

function inputEvent(type) {
  const init = { bubbles: true, composed: true, inputType: type };
  return typeof W.InputEvent === 'function' ? new W.InputEvent('input', init) : new W.Event('input', init);
}

// The element prototype's own value setter, so a framework's override on the
// instance is bypassed; the framework's tracker is told the old value first.
function setValue(el, value) {
  const proto = el.localName === 'textarea' ? W.HTMLTextAreaElement.prototype : W.HTMLInputElement.prototype;
  const desc = Object.getOwnPropertyDescriptor(proto, 'value');
  if (!desc || typeof desc.set !== 'function') return false;
  const old = el.value;
  const tracker = el._valueTracker;
  if (tracker && typeof tracker.setValue === 'function') tracker.setValue(old);
  desc.set.call(el, value);
  return true;
}

// Replaces the whole content; true when the element now shows the text.
function rewrite(el, text) {
  if (!el) return false;
  if (isField(el)) {
    if (!setValue(el, text)) return false;
    el.dispatchEvent(inputEvent('insertReplacementText'));
    return el.value === text;
  }
  if (isEditable(el)) {
    if (typeof el.innerText === 'string') el.innerText = text;
    else el.textContent = text;
    el.dispatchEvent(inputEvent('insertReplacementText'));
    return textOf(el) === text;
  }
  return false;
}

// Inserts at the caret.
function insert(el, text) {
  if (!el) return false;
  if (isField(el)) {
    const value = String(el.value || '');
    let start = el.selectionStart;
    let end = el.selectionEnd;
    if (typeof start !== 'number' || typeof end !== 'number') start = end = value.length;
    if (!setValue(el, value.slice(0, start) + text + value.slice(end))) return false;
    el.dispatchEvent(inputEvent('insertFromPaste'));
    const caret = start + text.length;
    try { el.setSelectionRange(caret, caret); } catch (e) { /* some inputs have no selection */ }
    return true;
  }
  if (typeof document.execCommand !== 'function') return false;
  const active = deepActive();
  if (active !== el && !(active && el.contains(active))) el.focus();
  return document.execCommand('insertText', false, text) === true;
}

// The script's own interface (cards, the scan panel) lives in closed roots
// too; those are not the page's and are never searched for targets.
const ownHosts = new WeakSet();
function ownShadow(host) {
  if (typeof host.attachShadow !== 'function') return host;
  ownHosts.add(host);
  return host.attachShadow({ mode: 'closed' });
}

// Listeners that also stand on every shadow root the page makes, for events
// that never leave a shadow tree (a form's submit): [type, listener].
const ROOT_LISTENERS = [];

function listenInRoot(root) {
  for (let i = 0; i < ROOT_LISTENERS.length; i++) root.addEventListener(ROOT_LISTENERS[i][0], ROOT_LISTENERS[i][1], true);
}

// Element.prototype.attachShadow, wrapped so the script knows the closed roots
// the page makes and listens in every root. The page gets its root as before.
// A wrapper made by the copy of a document this window no longer shows still
// stands (the window was kept for the next document): a root attached there
// before that document's copy started starts it first, so the page's own
// script never holds a root the script has not seen.
function hookShadows() {
  const proto = W.Element && W.Element.prototype;
  const d = proto && Object.getOwnPropertyDescriptor(proto, 'attachShadow');
  if (!d || typeof d.value !== 'function' || !d.configurable) return;
  SHARED.listen = listenInRoot;
  const attach = d.value;
  const wrapped = {
    attachShadow(init) {
      const host = this;
      guard(function () {
        if (!ownHosts.has(host) && host.ownerDocument === W.document) renewDocument();
      });
      const root = attach.apply(this, arguments);
      guard(function () {
        if (ownHosts.has(host)) return;
        if (host.shadowRoot !== root) closedRoots.set(host, root);
        (SHARED.listen || listenInRoot)(root);
      });
      return root;
    },
  }.attachShadow;
  Object.defineProperty(proto, 'attachShadow', { value: wrapped, writable: d.writable, enumerable: d.enumerable, configurable: true });
}

installer('shadow', true, hookShadows);
