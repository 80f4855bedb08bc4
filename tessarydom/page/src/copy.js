// ---- Copy: recorded on watched pages, never refused ----

const ASSISTANT_WORD = /\b(?:assistant|agent|bot)\b|model-response|response-turn/;
const USER_WORD = /\b(?:user|human)\b|human-turn|user-message|your-message/;
const SIDE_ATTRS = ['data-message-author-role', 'data-testid', 'data-role', 'data-author', 'aria-label'];

// The side a copied text came from: "assistant", "user" or "".
function sideOf(origin) {
  let el = elementOf(origin);
  for (let i = 0; el && i <= 25; i++) {
    const words = SIDE_ATTRS.map(function (a) { return String(el.getAttribute(a) || '').toLowerCase(); }).join(' ');
    if (ASSISTANT_WORD.test(words)) return 'assistant';
    if (USER_WORD.test(words)) return 'user';
    el = upOne(el);
  }
  return '';
}

function copiedText(e) {
  try {
    const sel = document.getSelection && document.getSelection();
    const s = sel ? String(sel) : '';
    if (s) return s;
  } catch (err) { /* next source */ }
  try {
    const host = document.activeElement;
    const root = host && host.shadowRoot;
    if (root && typeof root.getSelection === 'function') {
      const s = String(root.getSelection() || '');
      if (s) return s;
    }
  } catch (err) { /* next source */ }
  try {
    const f = elementOf(targetOf(e)) || deepActive();
    if (isField(f) && typeof f.selectionStart === 'number' && f.selectionEnd > f.selectionStart) {
      return String(f.value).slice(f.selectionStart, f.selectionEnd);
    }
  } catch (err) { /* next source */ }
  try {
    const s = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    if (s) return s;
  } catch (err) { /* nothing */ }
  return '';
}

function noteCopy(text, from) {
  const c = clip(text);
  note({ kind: 'copy', from: from, text: c.text, truncated: c.truncated, unstoppable: true });
}

// Listened for in both phases: the capture sees the selection before a site
// handler can stop the event, the bubble sees what the site put on the clipboard.
const copiesSeen = new WeakSet();
function onCopy(e) {
  if (copiesSeen.has(e)) return;
  if (sensitiveSource(e)) {
    copiesSeen.add(e);
    return;
  }
  const text = copiedText(e);
  if (!text) return;
  copiesSeen.add(e);
  noteCopy(text, sideOf(targetOf(e)) || sideOf(deepActive()));
}

function wrapClipboard() {
  const cb = W.navigator && W.navigator.clipboard;
  if (!cb) return;
  const owner = W.Clipboard && W.Clipboard.prototype && typeof W.Clipboard.prototype.writeText === 'function' ? W.Clipboard.prototype : cb;
  const writeText = owner.writeText;
  if (typeof writeText === 'function' && !writeText.__qv) {
    const wrapped = function (text) {
      guard(function () {
        if (typeof text === 'string' && text) noteCopy(text, sideOf(deepActive()));
      });
      return writeText.apply(this, arguments);
    };
    wrapped.__qv = true;
    owner.writeText = wrapped;
  }
  const write = owner.write;
  if (typeof write === 'function' && !write.__qv) {
    const wrapped = function (items) {
      guard(function () {
        const from = sideOf(deepActive());
        const list = items && typeof items.length === 'number' ? items : [];
        for (let i = 0; i < list.length; i++) {
          const item = list[i];
          if (!item || !item.types || Array.prototype.indexOf.call(item.types, 'text/plain') < 0) continue;
          Promise.resolve(item.getType('text/plain')).then(function (blob) {
            return blob.text();
          }).then(function (text) {
            if (text) noteCopy(text, from);
          }).catch(function () {});
        }
      });
      return write.apply(this, arguments);
    };
    wrapped.__qv = true;
    owner.write = wrapped;
  }
}

installer('copy', true, function () {
  document.addEventListener('copy', guarded(onCopy), true);
  document.addEventListener('copy', guarded(onCopy), false);
  guard(wrapClipboard);
});
