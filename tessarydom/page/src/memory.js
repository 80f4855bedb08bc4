// ---- Judged-text memory and mask memory, shared by both send gates ----

// Each entry: {text, verdict (or null), at, done, went, doneAt}. Done: an
// outcome for this text has been carried out and filed, so the clear watcher
// files nothing more. Went (spent): that outcome let the text out (a send let
// go, a confirmed send, a masked copy's own text). A refused, cancelled or
// masked original is done but never went, so every path asks about it again.
// DoneAt: when an outcome was last filed for it, kept by the entry itself so
// that every gate that marks it done is timed alike.
const judged = [];

function judgedMake(text, verdict, done, went) {
  let isDone = false;
  const e = { text: text, verdict: verdict, at: now(), went: !!went, doneAt: 0 };
  Object.defineProperty(e, 'done', {
    enumerable: true,
    get: function () { return isDone; },
    set: function (v) {
      isDone = !!v;
      if (isDone) e.doneAt = now();
    },
  });
  e.done = done;
  return e;
}
const JUDGED_MAX = 8;

function judgedEntry(text) {
  for (let i = 0; i < judged.length; i++) if (judged[i].text === text) return judged[i];
  return null;
}

function judgedAdd(entry) {
  judged.push(entry);
  while (judged.length > JUDGED_MAX) judged.shift();
}

function remember(text, verdict) {
  if (!text || !verdict || verdict === 'pending') return;
  const e = judgedEntry(text);
  if (e) {
    e.verdict = verdict;
    e.at = now();
    return;
  }
  judgedAdd(judgedMake(text, verdict, false, false));
}

function markDone(text, went) {
  const e = judgedEntry(text);
  if (e) {
    e.done = true;
    if (went) e.went = true;
    return;
  }
  judgedAdd(judgedMake(text, null, true, went));
}

// The text went out and its outcome is filed.
function spend(text) { markDone(text, true); }

// The outcome is filed (or is being asked about) but the text did not go.
function withhold(text) { markDone(text, false); }

// Whether an outcome was filed for this text. The two gates do not see
// byte-identical text (white space, and a site may add to the message), so
// containment either way counts. Since: only outcomes filed from then on
// count (the clear watcher gives the last edit of its box): an outcome filed
// before the person last changed the text was for another message, and a
// message cut down from a refused one ("my card is" after "my card is 4111
// ..."), or sent again after it went once, must still be filed.
function wasSpent(text, since) {
  if (!text) return false;
  for (let i = 0; i < judged.length; i++) {
    const e = judged[i];
    if (!e.done || !e.text) continue;
    if (since !== undefined && e.doneAt < since) continue;
    if (e.text === text || e.text.indexOf(text) >= 0 || text.indexOf(e.text) >= 0) return true;
  }
  return false;
}

// A warning the person answered with "Send anyway" at the send gate: the
// network gate does not ask about the same text a second time.
function confirmSent(text) {
  if (!text) return;
  let e = judgedEntry(text);
  if (!e) {
    e = judgedMake(text, null, false, false);
    judgedAdd(e);
  }
  e.went = true;
  e.confirmed = true;
  e.confirmedAt = now();
}

// A masked copy the send gate wrote into the box at a press. Its text went
// (the copy is what goes), and the send of the original is owed one row as
// masked: filed by whichever sees the copy go first, a request the network
// gate reads or the box emptying, so a site whose request shape the gate
// cannot read still has its row, and one it can read has only that one.
// Returns what is owed, for fileOwed.
function maskedAtPress(to, row) {
  spend(to);
  const owed = { row: row, filed: false };
  const e = judgedEntry(to);
  if (e) {
    e.owed = owed;
    e.maskedAt = now();
  }
  return owed;
}

function fileOwed(owed) {
  if (!owed || owed.filed || owed.dropped) return;
  owed.filed = true;
  note(owed.row);
}

// The person wrote on in the box before it sent (an Enter that only made a
// new line): what goes later is the person's own message, filed as such.
function dropOwed(owed) {
  if (owed && !owed.filed) owed.dropped = true;
}

// Drops the filed mark of a refused text once the box it came from has had
// time to clear (the clear watcher must not file it as sent meanwhile). The
// gates ask about it again at once either way: it never went.
function unspend(text) {
  setTimeout(function () {
    for (let i = judged.length - 1; i >= 0; i--) {
      if (judged[i].text === text && judged[i].done && !judged[i].went && !judged[i].verdict) judged.splice(i, 1);
    }
  }, CFG.clearWait + 600);
}

// Substitutions made by redactions: {from, to, at}.
const masks = [];
const MASK_MAX = 16;
const MASK_LIFE = 600000;

function rememberMask(from, to) {
  if (!from || from === to) return;
  let found = false;
  for (let i = 0; i < masks.length; i++) {
    if (masks[i].from === from) {
      masks[i].to = to;
      masks[i].at = now();
      found = true;
      break;
    }
  }
  if (!found) {
    masks.push({ from: from, to: to, at: now() });
    while (masks.length > MASK_MAX) masks.shift();
  }
  paintFor(from, to, 6000);
}

// Replaces the words in the newest user turn that shows them, so the page does
// not keep displaying what the redaction took out.
function paintTurn(from, to) {
  if (!from || to.indexOf(from) >= 0) return false;
  const list = turnList();
  for (let i = list.length - 1, seen = 0; i >= 0 && seen < 4; i--, seen++) {
    if (turnSide(list[i], i) !== 'user') continue;
    let changed = false;
    const walker = document.createTreeWalker(list[i], 4);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const v = n.nodeValue;
      if (v && v.indexOf(from) >= 0) {
        n.nodeValue = v.split(from).join(to);
        changed = true;
      }
    }
    if (changed) return true;
  }
  return false;
}

function paintFor(from, to, ms) {
  const paint = function () { guard(function () { paintTurn(from, to); }); };
  paint();
  let obs = null;
  try {
    if (typeof W.MutationObserver === 'function') {
      obs = new W.MutationObserver(paint);
      obs.observe(document, { childList: true, subtree: true, characterData: true });
    }
  } catch (e) { obs = null; }
  const iv = setInterval(paint, 200);
  setTimeout(function () {
    clearInterval(iv);
    if (obs) obs.disconnect();
  }, ms);
}

function applyMasks(text) {
  let out = String(text == null ? '' : text);
  const t = now();
  for (let i = 0; i < masks.length; i++) {
    if (t - masks[i].at <= MASK_LIFE && masks[i].from) out = out.split(masks[i].from).join(masks[i].to);
  }
  return out;
}
