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
      if (isDone) e.doneAt = orderedNow();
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
// (the copy is what goes), and the send of the original is owed one row. The
// row says "masked" only once a request is seen carrying the copy and none of
// the values: a site may keep its own copy of what was typed (read at each
// key, or from an editor's model that only trusted input updates) and send
// that. A request carrying a value is refused; a box that sends with no such
// request seen is filed as what is known: the values were found and could not
// be confirmed stopped. Returns what is owed.
// owed: {row, from (the original), to (the copy), values (what the masking
// took out), at, verdict, filed (its row is filed), dropped (the person wrote
// on), reads (request bodies being read), waiting (the box sent), unread (why
// a body that went meanwhile could not be read)}.
const owedList = [];
// How long after the press a request is checked for the press's values.
const OWED_WATCH = 30000;
// The least time after the box sends that a request may still show what went.
const OWED_SETTLE = 1000;

function maskedAtPress(from, to, row, verdict) {
  spend(to);
  const owed = { row: row, from: from, to: to, values: removedValues(from, to), at: now(), verdict: verdict, filed: false, dropped: false, reads: 0, waiting: false };
  const e = judgedEntry(to);
  if (e) {
    e.owed = owed;
    e.maskedAt = now();
  }
  owedList.push(owed);
  // One that gives way is filed as it goes, with what is known of it.
  while (owedList.length > JUDGED_MAX) {
    const gone = owedList.shift();
    if (!gone.filed && !gone.waiting) closeOwed(gone);
  }
  return owed;
}

const MARK = /\[REDACTED:[^\]\n]*\]/g;

function marksIn(text) {
  const out = [];
  const found = String(text).match(MARK) || [];
  for (let i = 0; i < found.length; i++) if (out.indexOf(found[i]) < 0) out.push(found[i]);
  return out;
}

// The values a masking took out: the stretches of the original that its
// markers stand for, else the stretches that differ.
function removedValues(from, to) {
  const parts = String(to).split(MARK);
  const out = [];
  if (parts.length > 1 && from.startsWith(parts[0]) && from.endsWith(parts[parts.length - 1])) {
    let at = parts[0].length;
    let ok = true;
    for (let i = 1; i < parts.length && ok; i++) {
      const last = i === parts.length - 1;
      const next = last ? from.length - parts[i].length : from.indexOf(parts[i], at);
      if (next < at) ok = false;
      else {
        const v = from.slice(at, next).trim();
        if (v && out.indexOf(v) < 0) out.push(v);
        at = next + parts[i].length;
      }
    }
    if (ok && out.length) return out;
  }
  const st = changedStretches(from, to) || wholeStretch(from, to);
  for (let i = 0; i < st.length; i++) {
    const v = st[i].from.trim();
    if (v && out.indexOf(v) < 0) out.push(v);
  }
  return out.length ? out : [from];
}

// The row of a press whose values may have gone: found and not confirmed
// stopped, with why when the gate knows.
function unconfirmedOwed(owed) {
  if (heldBack(owed, function () { unconfirmedOwed(owed); })) return;
  owed.filed = true;
  const r = owed.row;
  const row = { kind: 'send', via: r.via, text: r.text, truncated: r.truncated, unstoppable: true };
  if (owed.unread) row.opaque = owed.unread;
  note(row);
}

// While it is being read whether a press's original had already left
// (promise), its row waits: what would have filed it meanwhile files once
// that is known, unless the row was filed as already sent.
function holdOwed(owed, promise) {
  owed.holding = true;
  const release = function () {
    owed.holding = false;
    const then = owed.heldFiling;
    owed.heldFiling = null;
    if (then && !owed.filed) guard(then);
  };
  promise.then(release, function () {
    swallowed++;
    release();
  });
}

// True when the row is held: fn, the first filing asked for, runs later.
function heldBack(owed, fn) {
  if (!owed.holding) return false;
  if (!owed.heldFiling) owed.heldFiling = fn;
  return true;
}

// The masked row, with its notice: the copy is seen going. When a body the
// gate could not read went meanwhile, what went is not known: the row says so.
function fileOwed(owed) {
  if (!owed || owed.filed || owed.dropped) return;
  if (heldBack(owed, function () {
    const dropped = owed.dropped;
    owed.dropped = false;
    fileOwed(owed);
    owed.dropped = dropped;
  })) return;
  if (owed.unread) {
    unconfirmedOwed(owed);
    return;
  }
  owed.filed = true;
  note(owed.row);
  const v = owed.verdict;
  if (v) say(v.message || 'The values below were taken out before this was sent.', 0, v);
}

// A request carried a value of the press: it is refused and, unless a row
// already stands for the press, filed as stopped.
function refuseOwed(owed) {
  if (!owed || owed.filed) return;
  if (heldBack(owed, function () { refuseOwed(owed); })) return;
  owed.filed = true;
  const r = owed.row;
  note({ kind: 'send', via: r.via, text: r.text, truncated: r.truncated, blocked: true });
  const v = owed.verdict || {};
  say('Quorvel could not safely remove what it found, so this was stopped.', 0, { effect: 'block', found: v.found, subtitle: v.subtitle });
}

// The box sent: a request seen while the gate reads bodies for the press
// shows what went (a site may post its copy seconds after the box empties);
// once that window has passed with none seen, the row says the values were
// found and not confirmed stopped (the decider records it as such when its
// rule acts). A page that goes away files it at once.
const owedWaiting = [];

function boxSentOwed(owed) {
  if (!owed || owed.filed || owed.dropped || owed.waiting) return;
  owed.waiting = true;
  owedWaiting.push(owed);
  const settle = function () {
    guard(function () {
      if (owed.filed || owed.dropped) return;
      // A request body still being read decides, however long it takes:
      // the row says what that request did.
      if (owed.reads > 0) {
        setTimeout(settle, 50);
        return;
      }
      unconfirmedOwed(owed);
    });
    const i = owedWaiting.indexOf(owed);
    if (i >= 0 && (owed.filed || owed.dropped)) owedWaiting.splice(i, 1);
  };
  setTimeout(settle, Math.max(OWED_SETTLE, owed.at + OWED_WATCH - now()));
}

// A press whose row is still owed when the page goes away: one the person
// wrote on is filed as the box's masking, as its wait would have; any other
// (its box sent, or a window other than this one may have sent its text) as
// found and not confirmed stopped, since no request here showed what went.
function closeOwed(owed) {
  if (owed.filed) return;
  if (owed.dropped) {
    owed.dropped = false;
    fileOwed(owed);
    owed.dropped = true;
    return;
  }
  unconfirmedOwed(owed);
}

// Set while the page goes away: the rows it files then are handed to a
// window of the site that stays (gatewindow.js), whose channel still works.
let pageLeaving = false;

function fileWaitingOwed() {
  pageLeaving = true;
  while (owedWaiting.length) closeOwed(owedWaiting.shift());
  for (let i = 0; i < owedList.length; i++) closeOwed(owedList[i]);
}

installer('owed', true, function () {
  W.addEventListener('pagehide', guarded(fileWaitingOwed), true);
  W.addEventListener('pageshow', function () { pageLeaving = false; }, true);
});

// The box did not send the press's copy: the person wrote on in it (an
// Enter that only made a new line, the placeholder deleted and other words
// written) or it changed some other way. What goes later is the
// person's own message, filed as such; the press still files its own row,
// as masked with its notice (the copy is what the box held), once a request
// carrying a value has had a moment to show up (that one is refused and
// filed as stopped instead). A box that already sent keeps waiting for its
// request as before.
function dropOwed(owed) {
  if (!owed || owed.filed || owed.dropped || owed.waiting) return;
  owed.dropped = true;
  const settle = function () {
    guard(function () {
      if (owed.filed) return;
      if (owed.reads > 0) {
        setTimeout(settle, 50);
        return;
      }
      // Filed as the box's masking, unless a body the gate could not
      // read went meanwhile.
      owed.dropped = false;
      fileOwed(owed);
      owed.dropped = true;
    });
  };
  setTimeout(settle, OWED_SETTLE);
}

// The owed rows whose press is recent enough for a request to be its own.
function owedLive() {
  const t = now();
  const out = [];
  for (let i = 0; i < owedList.length; i++) if (t - owedList[i].at <= OWED_WATCH) out.push(owedList[i]);
  return out;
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
