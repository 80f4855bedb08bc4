// ---- Element helpers: targets, focus, composers, reading and writing them ----

function elementOf(node) {
  if (!node) return null;
  if (node.nodeType === 1) return node;
  return node.parentElement || null;
}

// The first node of the event's composed path, so a node inside a shadow root.
function targetOf(e) {
  try {
    const path = typeof e.composedPath === 'function' ? e.composedPath() : null;
    if (path && path.length) return path[0];
  } catch (err) { /* the plain target */ }
  return e.target;
}

// The focused element, through each shadow root's own focus.
function deepActive() {
  let a = document.activeElement;
  for (let i = 0; a && a.shadowRoot && a.shadowRoot.activeElement && i < 50; i++) a = a.shadowRoot.activeElement;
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
