// ---- Paste: on every page, watched or not ----

// Puts the whole pasted text in and probes it at once, so a paste followed
// straight away by Enter already has its answer.
function putIn(comp, text) {
  insert(comp, text);
  markPaste(comp, text);
  const st = stateOf(comp);
  clearTimeout(st.timer);
  st.timer = 0;
  probe(comp);
}

function onPaste(e) {
  if (ownPaste(e)) return;
  const cd = e.clipboardData;
  if (!cd) return;
  // Files first (the attachment section); text on the same clipboard goes on below.
  if (pasteFiles(e, cd)) return;
  const text = cd.getData('text/plain');
  if (!text) return;
  const target = elementOf(targetOf(e));
  if (sensitive(target)) return;
  const comp = composerFor(target);
  // A paste that lands nowhere is left alone.
  if (!comp || !isComposer(comp)) return;
  cancelEvent(e);
  const c = clip(text);
  let asking;
  try {
    asking = ask({ kind: 'paste', text: c.text, truncated: c.truncated, holdable: true });
  } catch (err) {
    asking = Promise.resolve(allow());
  }
  asking.then(function (v) {
    // The paste was cancelled: from here any failure still puts the text in.
    try {
      pasteVerdict(comp, text, c, v);
    } catch (err) {
      swallowed++;
      guard(function () { putIn(comp, text); });
    }
  });
}

function pasteVerdict(comp, text, c, v) {
  if (blocked(v)) {
    say(v.message || 'A rule stopped this paste.', 0, v);
    return;
  }
  if (v.confirm === true) {
    say(v.message || 'Check what is in this before you paste it.', 0, v).then(function (go) {
      guard(function () {
        if (go) {
          putIn(comp, text);
          note({ kind: 'paste', text: c.text, truncated: c.truncated, confirmed: true, hold: v.hold });
        } else {
          note({ kind: 'paste', text: c.text, truncated: c.truncated, cancelled: true, hold: v.hold });
        }
      });
    });
    return;
  }
  // Redactions are carried out at the send; a halt means nothing at a paste.
  putIn(comp, text);
}

installer('paste', false, function () {
  document.addEventListener('paste', guarded(onPaste), true);
});
