// ---- Attachments ----
// The doors files come through (a paste with files, the file input, the
// browser's file picker, a drop) are handled here.

// Paste events the script itself dispatched when handing files back.
const ownPastes = new WeakSet();
function ownPaste(e) {
  return ownPastes.has(e);
}

// Files on a pasted clipboard. True when their handling took over the whole
// paste (the clipboard's text is then not pasted either). No door takes files
// over yet, so the text goes on.
function pasteFiles() {
  return false;
}
