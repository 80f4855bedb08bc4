// ---- Composer: probing what is typed, the send gate, recording the send ----

// Per composer, held weakly: timer, asked, askedAt, verdict ("pending" while out),
// composing, endedAt, pass, filed, clearing, refusing (the text whose press is
// being refused in this task), editedAt (the last input event in the box),
// onSent (what to do once the box sends this text, or is seen not to:
// {text, fn, kept}), owed (the row a masking at the press still owes), edits (how many
// edits of the person's have begun in the box), editing (one has begun in
// this task), seen and seenEdits (the text the arrival watch last saw, and
// the edits counted then), unsettled (a press that went before its answer:
// {text, at, via}), sentFirst (the text filed as sent before the rule could
// act), sentUnjudged (the text the clear watcher filed before its answer),
// textFrom (when the person's last edit made the box's text; 0 when the box
// last changed some other way).
const composers = new WeakMap();
function stateOf(comp) {
  let st = composers.get(comp);
  if (!st) {
    st = { timer: 0, asked: undefined, verdict: undefined, composing: false, endedAt: 0, pass: undefined, filed: undefined, clearing: null, refusing: undefined, editedAt: 0, onSent: undefined, owed: undefined, edits: 0, editing: false, seen: undefined, seenEdits: 0, textFrom: 0 };
    composers.set(comp, st);
  }
  return st;
}

// When and what the script last pasted in: per composer and page-wide.
const pasteMarks = new WeakMap();
let pageMark = null;
const PASTE_LIFE = 300000;

// Open microphones and when the last one closed (kept by the dictation section).
const MIC = { open: 0, closedAt: 0 };
const MIC_TAIL = 20000;
function micUsed() {
  return MIC.open > 0 || (MIC.closedAt > 0 && now() - MIC.closedAt < MIC_TAIL);
}

// Whether a call is live and when the last one ended (kept by the call section);
// spoken turns are filed while a call was live.
const CALL = { live: false, endedAt: 0 };
const CALL_TAIL = 15000;
function callWasLive() {
  return CALL.live || (CALL.endedAt > 0 && now() - CALL.endedAt < CALL_TAIL);
}

function markPaste(comp, text) {
  const mark = { at: now(), text: text };
  if (comp) {
    pasteMarks.set(comp, mark);
    // The person's paste, put in by the script: not text the site wrote.
    stateOf(comp).seen = textOf(comp);
    stateOf(comp).textFrom = mark.at;
  }
  pageMark = mark;
}

// How the words got into the box: "dictation", "paste" or "".
function viaOf(comp, target, text) {
  if (text && micUsed()) return 'dictation';
  const t = now();
  const live = function (m) { return m && t - m.at < PASTE_LIFE ? m : null; };
  const mark = live(comp && pasteMarks.get(comp)) || live(target && pasteMarks.get(target)) || live(pageMark);
  if (!mark) return '';
  if (typeof mark.text !== 'string' || !mark.text) return 'paste';
  return String(text).indexOf(mark.text) >= 0 ? 'paste' : '';
}

// Asks about the composer's text now; the answer serves the send gate.
function probe(comp) {
  const st = stateOf(comp);
  clearTimeout(st.timer);
  st.timer = 0;
  const text = textOf(comp);
  if (!text) {
    st.asked = undefined;
    st.verdict = undefined;
    return;
  }
  st.asked = text;
  st.askedAt = now();
  st.verdict = 'pending';
  const c = clip(text);
  // What the site had made before the text was in the box cannot hold it.
  const back = probeOut(text, st.textFrom);
  // A verdict that comes after the wait still counts while the box holds the
  // text it was asked about and no later probe has asked again: a refusal
  // the agent gave before the press is never dropped for being slow.
  const onLate = function (v) {
    back();
    answeredAfterSend(st, text, v);
    if (st.asked !== text || st.verdict !== undefined || textOf(comp) !== text) return;
    remember(text, v);
    st.verdict = v;
  };
  ask({ kind: 'type', text: c.text, truncated: c.truncated, via: viaOf(comp, comp, text) }, 0, onLate).then(function (v) {
    if (v.timedOut) {
      if (st.asked === text) st.verdict = undefined;
      return;
    }
    back();
    remember(text, v);
    answeredAfterSend(st, text, v);
    // A probe that timed out is no verdict, never an allow: the send is asked about again.
    if (st.asked === text) st.verdict = v;
  });
}

// Whether the texts being asked about left before their answer came: the
// network gate searches what it lets go meanwhile (probeOut, leftSince).

// Whether a verdict found something the gate would stop or mask.
function findsIn(v, text) {
  return !!v && v !== 'pending' && (blocked(v) || (text.length <= CFG.maxAsk && replacement(v, text) !== undefined));
}

// The card of a message the site sent before the rule could act on it.
function sayAlreadySent(v) {
  say('The site sent this before Quorvel could act on it.', 0, {
    effect: 'block', found: v && v.found, title: 'This was already sent',
    subtitle: 'It reached the assistant before the rule could stop it.',
  });
}

// The card of a message a request may have carried before the rule could
// act: one went that could hold it and was not wholly searched.
function sayMaybeSent(v) {
  say('The site sent something before Quorvel could act, and it was not all checked.', 0, {
    effect: 'block', found: v && v.found, title: 'This may have been sent',
    subtitle: 'Quorvel could not tell whether it reached the assistant.',
  });
}

// The row of a press whose text already left: found and not stopped.
function fileAlreadySent(row, v) {
  note(Object.assign({}, row, { unstoppable: true }));
  sayAlreadySent(v);
}

// The one row of a text that left, or may have, before its answer came
// (left "sent" or "maybe"): found and not stopped, or found and not
// confirmed stopped, with the card that says the same. Kept on the text's
// memory entry, so the press and the requests the site makes after the
// answer file it once.
function fileLeftFirst(row, v, left) {
  markLeftRow(row.fullText, left);
  const r = Object.assign({}, row);
  delete r.fullText;
  if (left === 'maybe') {
    note(Object.assign(r, { unstoppable: true, opaque: LEFT_UNSEARCHED }));
    sayMaybeSent(v);
    return;
  }
  fileAlreadySent(r, v);
}

function markLeftRow(text, left) {
  const e = judgedEntry(text);
  if (e) {
    e.leftRow = left;
    e.leftAt = now();
  }
}

// The row filed for the text since its newest probe, when it left first.
function leftRowFiled(text) {
  const e = judgedEntry(text);
  const since = lastProbeAt(text);
  return e && e.leftRow && since >= 0 && e.leftAt >= since ? e.leftRow : '';
}

// The answer came for a text a press let go before it was in. The clear
// watcher filed the press (the box sent): the person is told it already
// went. Otherwise, when an unread request carried the text meanwhile (or
// one that could hold it went unsearched), that is the press's one row,
// filed now (the box may empty only after the watcher's wait, or the press
// may never reach the gate again).
function answeredAfterSend(st, text, v) {
  if (!findsIn(v, text)) return;
  if (st.sentUnjudged === text) {
    st.sentUnjudged = undefined;
    sayAlreadySent(v);
    return;
  }
  const p = st.unsettled;
  // However late the answer comes, while it can still come.
  if (!p || p.text !== text || now() - p.at > LATE_LIFE) return;
  const file = function (left) {
    if (st.unsettled !== p || st.sentFirst === text || st.filed === text || wasSpent(text, p.at) || leftRowFiled(text)) return;
    st.sentFirst = text;
    withhold(text);
    const c = clip(text);
    fileLeftFirst({ kind: 'send', via: p.via, text: c.text, truncated: c.truncated, fullText: text }, v, left);
  };
  const left = leftSince(st.askedAt, text);
  if (left === 'sent' || left === 'maybe') file(left);
  else if (left) left.then(function (went) { if (went) guard(function () { file(went); }); });
}

function scheduleProbe(comp) {
  const st = stateOf(comp);
  clearTimeout(st.timer);
  st.timer = setTimeout(function () { guard(function () { probe(comp); }); }, CFG.probeIdle);
}

function typedComposer(e) {
  const comp = composerFor(targetOf(e));
  return comp && isComposer(comp) && !sensitive(comp) && !pageKeepsBody(comp) ? comp : null;
}

// This document's body, when this frame is one the page wrote and the page's
// own copy keeps the body as its composer (probes it, gates its presses and
// files them): this copy leaves it alone, so one press is judged once, on
// the verdict of the copy that gates it.
function pageKeepsBody(el) {
  if (el !== D.body) return false;
  const fe = W.frameElement;
  if (!fe || FRAME_TAGS.indexOf(fe.localName) < 0) return false;
  const up = fe.ownerDocument && fe.ownerDocument.defaultView;
  if (!up || up === W || !ownCopy(up)) return false;
  if (/^about:/i.test(String(D.URL))) return true;
  if (fe.localName === 'iframe' && fe.hasAttribute('srcdoc')) return true;
  const src = String(fe.getAttribute(fe.localName === 'object' ? 'data' : 'src') || '').trim();
  return !src || /^about:/i.test(src);
}

function onInput(e) {
  const comp = typedComposer(e);
  if (comp) edited(comp, e);
}

function edited(comp, e) {
  const st = stateOf(comp);
  // An edit the browser made for the person: the box's text is new from
  // now. One the page made may put a text it held before into the box.
  st.textFrom = e && e.isTrusted === true ? now() : 0;
  st.filed = undefined;
  st.onSent = undefined;
  st.unsettled = undefined;
  st.sentFirst = undefined;
  st.editedAt = orderedNow();
  // The person wrote on (or emptied the box by hand) before it sent: the
  // press's row no longer waits for the box. A site that empties the box
  // with an input event of its own does not.
  if (st.owed && (textOf(comp) || st.editing)) {
    dropOwed(st.owed);
    st.owed = undefined;
  }
  if (!st.composing) scheduleProbe(comp);
}

// ---- The person's own edits ----
// A box that shortens is not a send when the person shortened it. An edit
// of the person's is told by what comes before the change: a trusted
// beforeinput, a key that edits, a paste. Whatever the box did before it
// is looked at first (a site that emptied the box before the person typed
// on sent it); the change that follows, in the same task, is the person's.

const EDIT_CTRL_KEYS = ['x', 'v', 'z', 'y', 'backspace', 'delete', 'd', 'h', 'k', 'u', 'w'];

// Does this key change a box's text (as far as a key can say)?
function editingKey(e) {
  const k = typeof e.key === 'string' ? e.key : '';
  if (k === 'Enter') return false;
  if (k === 'Backspace' || k === 'Delete' || k === 'Process' || e.keyCode === 229) return true;
  if (e.ctrlKey || e.metaKey) return EDIT_CTRL_KEYS.indexOf(k.toLowerCase()) >= 0;
  return Array.from(k).length === 1;
}

function personEdits(comp) {
  const st = stateOf(comp);
  if (st.clearing) st.clearing.look();
  st.edits++;
  if (st.editing) return;
  st.editing = true;
  setTimeout(function () {
    guard(function () {
      st.editing = false;
      const w = st.clearing;
      if (!w) return;
      // A key that changed nothing leaves the watcher as it was.
      w.look();
      if (st.clearing === w) w.edits = st.edits;
    });
  }, 0);
}

function onPersonEvent(e) {
  if (e.isTrusted !== true) return;
  if (e.type === 'keydown' && !editingKey(e)) return;
  const comp = typedComposer(e);
  if (comp) personEdits(comp);
}

function onCompositionStart(e) {
  const comp = typedComposer(e);
  if (comp) stateOf(comp).composing = true;
}

function onCompositionEnd(e) {
  const comp = typedComposer(e);
  if (comp) composed(comp);
}

function composed(comp) {
  const st = stateOf(comp);
  st.composing = false;
  st.endedAt = now();
  scheduleProbe(comp);
}

// ---- Rewriting the box where the values are, keeping the caret ----
// Replacing the whole content loses an editor's paragraphs and throws the
// caret to the start, so the next words land in front. Only the stretch of
// each line that changed is written, in the text nodes that hold it; the
// caret stays where the person was (after a value it stood in or behind).

// Per changed line: {at (offset in the old text), from, to}; null when the
// lines do not pair up or a stretch only inserts.
function changedStretches(before, after) {
  const a = before.split('\n');
  const b = after.split('\n');
  if (a.length !== b.length) return null;
  const out = [];
  let at = 0;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x !== y) {
      let p = 0;
      while (p < x.length && p < y.length && x[p] === y[p]) p++;
      let q = 0;
      while (q < x.length - p && q < y.length - p && x[x.length - 1 - q] === y[y.length - 1 - q]) q++;
      const from = x.slice(p, x.length - q);
      if (!from) return null;
      out.push({ at: at + p, from: from, to: y.slice(p, y.length - q) });
    }
    at += x.length + 1;
  }
  return out;
}

// The whole text as one stretch (fields, whose value has no structure).
function wholeStretch(before, after) {
  let p = 0;
  while (p < before.length && p < after.length && before[p] === after[p]) p++;
  let q = 0;
  while (q < before.length - p && q < after.length - p && before[before.length - 1 - q] === after[after.length - 1 - q]) q++;
  return [{ at: p, from: before.slice(p, before.length - q), to: after.slice(p, after.length - q) }];
}

// Where a caret at offset pos of the old text stands in the new one.
function caretThrough(stretches, pos) {
  let delta = 0;
  for (let i = 0; i < stretches.length; i++) {
    const s = stretches[i];
    if (pos <= s.at) break;
    if (pos < s.at + s.from.length) return s.at + delta + s.to.length;
    delta += s.to.length - s.from.length;
  }
  return pos + delta;
}

function countBefore(hay, needle, before) {
  let n = 0;
  for (let i = hay.indexOf(needle); i >= 0 && i < before; i = hay.indexOf(needle, i + 1)) n++;
  return n;
}

function nthIndex(hay, needle, n) {
  let i = hay.indexOf(needle);
  for (; i >= 0 && n > 0; n--) i = hay.indexOf(needle, i + 1);
  return i;
}

// The text node and offset at index of the joined text nodes; an end point
// prefers the node the stretch ends in, a start the node it begins in.
function nodePoint(runs, index, end) {
  for (let i = 0; i < runs.length; i++) {
    const r = runs[i];
    const len = r.node.nodeValue.length;
    if (end ? index > r.start && index <= r.start + len : index >= r.start && index < r.start + len) {
      return { node: r.node, offset: index - r.start };
    }
  }
  return null;
}

// The caret in the element while the person is in it (a shadow root keeps
// its own selection).
function caretIn(el) {
  try {
    const active = deepActive();
    if (!active || !(active === el || el.contains(active))) return null;
    const doc = docOf(el);
    const root = el.getRootNode ? el.getRootNode() : doc;
    const sel = typeof root.getSelection === 'function' ? root.getSelection() : W.getSelection();
    if (!sel || !sel.rangeCount || !el.contains(sel.focusNode)) return null;
    const r = doc.createRange();
    r.setStart(sel.focusNode, sel.focusOffset);
    return { sel: sel, range: r };
  } catch (e) {
    return null;
  }
}

// Writes each changed stretch into the editable element's own text nodes;
// false when a stretch cannot be found there (nothing is changed then).
function editStretches(el, stretches, before, caret) {
  const runs = [];
  let all = '';
  const doc = docOf(el);
  const walker = doc.createTreeWalker(el, 4);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    runs.push({ node: n, start: all.length });
    all += n.nodeValue;
  }
  const edits = [];
  for (let i = 0; i < stretches.length; i++) {
    const s = stretches[i];
    const at = nthIndex(all, s.from, countBefore(before, s.from, s.at));
    if (at < 0 || (edits.length && at < edits[edits.length - 1].end)) return false;
    const a = nodePoint(runs, at, false);
    const b = nodePoint(runs, at + s.from.length, true);
    if (!a || !b) return false;
    edits.push({ a: a, b: b, end: at + s.from.length, to: s.to });
  }
  for (let i = edits.length - 1; i >= 0; i--) {
    const e = edits[i];
    const span = doc.createRange();
    span.setStart(e.a.node, e.a.offset);
    span.setEnd(e.b.node, e.b.offset);
    // A caret inside the value or right behind it goes behind the replacement.
    let behind = false;
    if (caret) {
      const c = caret.range;
      behind = span.comparePoint(c.startContainer, c.startOffset) === 0 &&
        !(c.startContainer === e.a.node && c.startOffset === e.a.offset);
    }
    if (e.a.node === e.b.node) {
      e.a.node.replaceData(e.a.offset, e.b.offset - e.a.offset, e.to);
    } else {
      span.deleteContents();
      e.a.node.insertData(e.a.offset, e.to);
    }
    if (behind) caret.range.setStart(e.a.node, e.a.offset + e.to.length);
  }
  return true;
}

// A value still held in the element's text nodes beyond what the new text
// shows (a copy out of sight, which the site may read and send).
function leftBehind(el, stretches, text) {
  const all = String(el.textContent || '');
  for (let i = 0; i < stretches.length; i++) {
    const from = stretches[i].from;
    if (countBefore(all, from, all.length) > countBefore(text, from, text.length)) return true;
  }
  return false;
}

// rewrite(), done in place: true when the element now shows the text. The
// arrival watch takes what the script wrote as the box's own.
function rewriteInPlace(el, text) {
  const done = rewriteHere(el, text);
  if (done) stateOf(el).seen = textOf(el);
  return done;
}

function rewriteHere(el, text) {
  if (!el) return false;
  const before = textOf(el);
  if (isField(el)) {
    const start = el.selectionStart;
    const end = el.selectionEnd;
    const focused = deepActive() === el;
    if (!rewrite(el, text)) return false;
    if (focused && typeof start === 'number' && typeof end === 'number') {
      const st = wholeStretch(before, text);
      try { el.setSelectionRange(caretThrough(st, start), caretThrough(st, end)); } catch (e) { /* no selection here */ }
    }
    return true;
  }
  if (!isEditable(el)) return false;
  const caret = caretIn(el);
  const stretches = changedStretches(before, text);
  let done = false;
  try {
    done = !!stretches && editStretches(el, stretches, before, caret);
  } catch (e) {
    done = false;
  }
  if (done) {
    if (caret) {
      try { caret.sel.collapse(caret.range.startContainer, caret.range.startOffset); } catch (e) { /* left where it is */ }
    }
    el.dispatchEvent(inputEvent('insertReplacementText'));
    if (textOf(el) === text && !leftBehind(el, stretches, text)) return true;
  }
  // Whatever the in-place edit left is replaced; the caret goes to the end,
  // where a person types most.
  if (!rewrite(el, text)) return false;
  if (caret) {
    try {
      caret.sel.selectAllChildren(el);
      caret.sel.collapseToEnd();
    } catch (e) { /* left where it is */ }
  }
  return true;
}

// The event methods as the browser made them: a page that replaces them on
// the prototype must not be able to let a refused press through.
const EVENT_PROTO = W.Event && W.Event.prototype;
const EVENT_STOPS = EVENT_PROTO ? [EVENT_PROTO.preventDefault, EVENT_PROTO.stopPropagation, EVENT_PROTO.stopImmediatePropagation] : [];

function cancelEvent(e) {
  if (EVENT_STOPS.length === 3 && EVENT_STOPS.every(function (f) { return typeof f === 'function'; })) {
    for (let i = 0; i < 3; i++) EVENT_STOPS[i].call(e);
    return;
  }
  e.preventDefault();
  e.stopPropagation();
  e.stopImmediatePropagation();
}

// Records a send once the box gives up its text: one watcher per composer.
// Only outcomes filed since the box was last edited stand for this send.
// sent: called once the box is seen to send; kept: called when it is seen
// not to (something other than a send changed the text). A watcher started
// again for the same text, with no edit between (a Send held down past the
// wait), keeps them. The text counts as sent only when the box is emptied by
// something other than the person: a draft the person edits right after a
// press of a control beside the box stays a draft.
function watchClear(comp, text, confirmed, sent, kept) {
  const st = stateOf(comp);
  if (st.clearing && st.clearing.text === text) return;
  stopClear(st);
  if (sent || kept) st.onSent = { text: text, fn: sent, kept: kept };
  else if (st.onSent && st.onSent.text === text) {
    sent = st.onSent.fn;
    kept = st.onSent.kept;
  }
  const started = now();
  const since = st.editedAt;
  const via = viaOf(comp, comp, text);
  // The answer for this text is not in as the press goes.
  const unjudged = !confirmed && st.asked === text && (!st.verdict || st.verdict === 'pending');
  const w = { text: text, tick: 0, limit: 0, edits: st.edits };
  st.clearing = w;
  const end = function () {
    clearInterval(w.tick);
    clearTimeout(w.limit);
    if (st.clearing === w) st.clearing = null;
  };
  // Something other than a send changed the text. (A box that merely keeps
  // it past the wait is not told: a site may empty its box only once its
  // request is answered, and Send may still be held down.)
  const unsent = function () {
    if (kept && st.onSent && st.onSent.kept === kept) {
      st.onSent = undefined;
      kept();
    }
  };
  const giveUp = function () {
    if (st.clearing === w) end();
  };
  w.stop = end;
  w.look = function () {
    guard(function () {
      if (st.clearing !== w) return;
      const current = textOf(comp);
      if (current === text) {
        if (now() - started >= CFG.clearWait) giveUp();
        return;
      }
      end();
      // The person changed the draft: what the press saw did not leave.
      if (w.edits !== st.edits || !gaveUp(current)) {
        unsent();
        return;
      }
      if (sent) {
        if (st.onSent && st.onSent.fn === sent) st.onSent = undefined;
        sent();
      }
      if (wasSpent(text, since) || st.filed === text) return;
      st.filed = text;
      // A request the gate is still reading may carry this text and be
      // refused: then that refusal is the press's one row.
      afterGateReads(function () {
        if (wasSpent(text, since)) return;
        const c = clip(text);
        note({ kind: 'send', text: c.text, truncated: c.truncated, unstoppable: !confirmed, confirmed: !!confirmed, via: via });
        if (!unjudged || st.asked !== text) return;
        if (findsIn(st.verdict, text)) sayAlreadySent(st.verdict);
        else if (!st.verdict || st.verdict === 'pending') st.sentUnjudged = text;
      });
    });
  };
  w.tick = setInterval(w.look, 120);
  w.limit = setTimeout(function () { guard(giveUp); }, CFG.clearWait + 500);
}

// A box gives its text up whole: nothing but white space (or the marks an
// editor keeps in an empty box) is left of it.
function gaveUp(current) {
  return String(current).replace(/[\s\u200b-\u200d\u2060\ufeff]+/g, '') === '';
}

function stopClear(st) {
  if (st.clearing) st.clearing.stop();
}

// The send press, decided at once on the verdict the probe cached for exactly
// this text; with none the press goes and the network gate is the second line.
// late: the press began before the verdict came, so the site may already
// have sent the text at its start.
function sendGate(comp, e, late) {
  const text = textOf(comp);
  if (!text) return;
  pressTakesDictation(comp, text);
  const st = stateOf(comp);
  if (st.pass !== undefined && st.pass === text) {
    st.pass = undefined;
    confirmSent(text);
    watchClear(comp, text, true);
    return;
  }
  const v = st.verdict;
  // Read before a masking writes the box (which counts as an edit).
  const filedFirst = !!late && st.sentFirst === text;
  if (v && v !== 'pending' && st.asked === text) {
    const c = clip(text);
    if (blocked(v)) {
      cancelEvent(e);
      // One press can reach the gate twice (key and submit, in the same task),
      // and a held key repeats; a later press of the same text is refused and
      // filed again.
      // A site's own listener that ran first may have sent it, and the
      // network gate refused and filed it in this task.
      if (st.refusing === text || e.repeat === true || netRefusedNow === text) return;
      st.refusing = text;
      setTimeout(function () { if (st.refusing === text) st.refusing = undefined; }, 0);
      // Refused from now on, whatever went before.
      withhold(text);
      const row = { kind: 'send', via: viaOf(comp, comp, text), text: c.text, truncated: c.truncated };
      const stopped = function () {
        note(Object.assign({ blocked: true }, row));
        say(v.message || 'A rule stopped this message.', 0, v);
      };
      // Filed already as sent first, when the answer came or when the site
      // sent it again after the answer.
      if (filedFirst || (late && leftRowFiled(text))) return;
      const sentFirst = function (left) {
        if (leftRowFiled(text)) return;
        st.sentFirst = text;
        fileLeftFirst(Object.assign({ fullText: text }, row), v, left);
      };
      const left = late ? leftSince(st.askedAt, text) : '';
      if (left === 'sent' || left === 'maybe') sentFirst(left);
      else if (!left) stopped();
      else left.then(function (went) { guard(function () { if (went) sentFirst(went); else stopped(); }); });
      return;
    }
    if (halting(v)) {
      spend(text);
      say(v.message || 'This was sent, and Quorvel stopped the assistant reply.', 0, v);
      pressStop().then(function (pressed) {
        note({ kind: 'send', text: c.text, truncated: c.truncated, blocked: pressed, unstoppable: !pressed });
      });
      return;
    }
    const red = text.length > CFG.maxAsk ? undefined : replacement(v, text);
    if (v.confirm === true) {
      cancelEvent(e);
      say(v.message || 'Check what is in this before you send it.', 0, v).then(function (go) {
        guard(function () {
          if (!go) {
            note({ kind: 'send', text: c.text, truncated: c.truncated, cancelled: true });
            return;
          }
          let held = text;
          if (red !== undefined && rewriteInPlace(comp, red)) held = red;
          st.pass = held;
          say('Press send again to let it go.', 6000, { title: 'This one is yours to send' });
        });
      });
      return;
    }
    // How the words got in is read before the copy replaces them.
    const via = viaOf(comp, comp, text);
    if (red !== undefined && rewriteInPlace(comp, red)) {
      // The original is filed but never went: sent again, it is masked again.
      withhold(text);
      // The send is owed one row: masked once a request is seen carrying the
      // copy (the notice comes with it: an Enter in an editor that only makes
      // a new line sends nothing), stopped when one carries a value, else,
      // once the box sends, found and not confirmed stopped.
      const row = { kind: 'send', via: via, text: c.text, truncated: c.truncated, masked: true };
      const owed = maskedAtPress(text, red, row, v);
      st.owed = owed;
      // The box is masked all the same (the site may send it again), but the
      // original may have left at the press's start: then that is its row.
      const already = filedFirst || (!!late && !!leftRowFiled(text));
      const left = late && !already ? leftSince(st.askedAt, text) : '';
      const sentFirst = function (left) {
        owed.filed = true;
        if (leftRowFiled(text)) return;
        st.sentFirst = text;
        fileLeftFirst({ kind: 'send', via: via, text: c.text, truncated: c.truncated, fullText: text }, v, left);
      };
      if (already) owed.filed = true;
      else if (left === 'sent' || left === 'maybe') sentFirst(left);
      else if (left) holdOwed(owed, left.then(function (went) { if (went) sentFirst(went); }));
      // A box that changes the copy some other way than sending it (an
      // editor that makes the new line itself) sent nothing by this press:
      // the press's row is filed as for a person who wrote on.
      watchClear(comp, red, false, function () { boxSentOwed(owed); }, function () {
        if (st.owed !== owed) return;
        st.owed = undefined;
        dropOwed(owed);
      });
      rememberMask(text, red);
      return;
    }
  }
  // The press goes before its answer is in: the answer may still show it
  // held something, and what the site sent meanwhile says what happened.
  if (!v || v === 'pending' || st.asked !== text) st.unsettled = { text: text, at: orderedNow(), via: viaOf(comp, comp, text) };
  watchClear(comp, text);
}

// While an input method is composing, Enter picks a candidate, not a send.
function composingNow(st, e) {
  return e.isComposing === true || e.keyCode === 229 || st.composing || now() - st.endedAt < 60;
}

// The key press under way ({key, cancel}): its keypress and keyup follow the
// decision made at its keydown, so a site that sends on either is refused too.
let keyPress = null;

// Enter in a composer, or Enter or Space on a control that sends it (whatever
// its tag: a div with the role of a button acts on the keys its site gives
// it), is a press, decided at its keydown.
function onKeyGate(e) {
  if (e.key !== 'Enter' && e.key !== ' ') return;
  const comp = typedComposer(e);
  if (comp) {
    keyPress = null;
    if (e.key !== 'Enter' || composingNow(stateOf(comp), e)) return;
    const text = textOf(comp);
    sendGate(comp, e);
    keyPress = { key: e.key, cancel: refused(e), text: text };
    markRefused(keyPress);
    return;
  }
  const ctrl = controlOf(e);
  if (!ctrl) {
    keyPress = null;
    return;
  }
  // A held key repeats; the press is the first keydown's.
  if (e.repeat === true && keyPress && keyPress.key === e.key && press === keyPress) {
    followPress(press, e);
    return;
  }
  const p = startPress(e, ctrl);
  keyPress = p;
  if (p) p.key = e.key;
}

function onKeyFollow(e) {
  const p = keyPress;
  if (!p || p.key !== e.key) return;
  followPress(p, e);
  if (e.type !== 'keyup') return;
  keyPress = null;
  // The click a key on a button makes comes from its keyup, in this task.
  setTimeout(function () { if (press === p) press = null; }, 0);
}

// Controls that name themselves as undoing the message rather than sending
// it: throwing the draft away (cancelling, closing, removing, discard, clear,
// delete), and stopping, in the languages the list covers. A stop is no
// throwing away: a site may send what it heard once dictation stops.
const DROPS_DRAFT = [
  'cancel', 'close', 'clear', 'delete', 'remove', 'discard', 'erase',
  'iptal', 'kapat', 'temizle', 'sil', 'vazgeç',
  'abbrechen', 'verwerfen', 'löschen', 'leeren', 'entfernen',
  'annuler', 'supprimer', 'effacer',
];
const NOT_SEND = DROPS_DRAFT.concat(['stop']);

function labelHas(ctrl, words) {
  const label = controlLabel(ctrl).toLowerCase();
  return words.some(function (w) { return label.indexOf(w) >= 0; });
}

function undoesDraft(ctrl) {
  return labelHas(ctrl, NOT_SEND);
}

function throwsDraft(ctrl) {
  return labelHas(ctrl, DROPS_DRAFT);
}

// Does this control send this composer's message?
function sendish(ctrl, comp) {
  if (undoesDraft(ctrl)) return false;
  const form = comp.closest ? comp.closest('form') : null;
  if (form && (ctrl.form === form || form.contains(ctrl))) return true;
  const controls = String(ctrl.getAttribute('aria-controls') || '').split(/\s+/);
  if (comp.id && controls.indexOf(comp.id) >= 0) return true;
  const a = ctrl.getBoundingClientRect();
  const b = boxOf(comp);
  return Math.abs(a.top - b.top) <= 200 && Math.abs(a.left - b.right) <= 260;
}

// The composer the person was last in. Chromium gives a clicked <button> the
// focus on mousedown, so by the click the focus has left the composer.
let lastComposer = null;

function onFocusIn(e) {
  const comp = typedComposer(e);
  if (comp) lastComposer = comp;
}

function controlOf(e) {
  const origin = elementOf(targetOf(e));
  return origin && origin.closest ? origin.closest('button,[role="button"],a[href],input[type="submit"]') : null;
}

function formField(form) {
  if (!form || typeof form.querySelector !== 'function') return null;
  const field = form.querySelector('textarea, input[type="text"], input:not([type]), [contenteditable="true"]');
  return field && isComposer(field) && !sensitive(field) ? field : null;
}

// The composer a press of this control sends, whatever the browser did with
// the focus on the way: the focused one (the focus has not moved yet when the
// pointer goes down), else the one the person was last in, else the one of
// the control's form; the first the control sends by the sendish test.
function pressedComposer(ctrl) {
  const found = [];
  const focused = frameBodyOf(deepActive()) || deepActive();
  if (focused && isComposer(focused)) found.push(editableHost(focused) || focused);
  if (lastComposer && lastComposer.isConnected) found.push(lastComposer);
  found.push(formField(ctrl.form || (ctrl.closest ? ctrl.closest('form') : null)));
  // A box the site is writing dictated words into, which the person may
  // never have been in.
  for (let i = arrival.boxes.length - 1; i >= 0; i--) if (arrival.boxes[i].isConnected) found.push(arrival.boxes[i]);
  for (let i = 0; i < found.length; i++) {
    const comp = found[i];
    if (comp && !sensitive(comp) && sendish(ctrl, comp)) return comp;
  }
  return null;
}

// A press of a send control is several events (pointerdown, mousedown,
// pointerup, mouseup, click, and the submit the click makes), and a site may
// send on any of them. The gate decides at the first that reaches it; the
// rest of the same press follow that decision, so the press is filed once.
let press = null;

function startPress(e, ctrl) {
  press = null;
  const comp = pressedComposer(ctrl);
  if (!comp) return null;
  const st = stateOf(comp);
  const before = textOf(comp);
  const confirmed = st.pass !== undefined && st.pass === before;
  const settled = confirmed || (!!st.verdict && st.verdict !== 'pending' && st.asked === before);
  sendGate(comp, e);
  press = { ctrl: ctrl, comp: comp, cancel: refused(e), text: textOf(comp), confirmed: confirmed, settled: settled };
  markRefused(press);
  return press;
}

// The presses under way now that were refused, as a test of a text: a
// request the site makes for one meanwhile is part of that press, whose row
// is filed.
// A press counts from its first event to a moment after its last (each of
// its events renews it): a site's own listener may send in a task the
// press's events scheduled. A press whose key never comes up does not count
// for ever.
const PRESS_AFTER = 1000;
let refusedPress = null;

function pressRefusingNow() {
  const p = refusedPress && now() - refusedPress.at <= PRESS_AFTER ? refusedPress : null;
  return function (text) {
    return !!p && sameText(p.text, text);
  };
}

// The gate refuses a press by cancelling its event.
function refused(e) {
  return e.defaultPrevented || e.cancelBubble === true;
}

function followPress(p, e) {
  if (p.cancel) {
    cancelEvent(e);
    markRefused(p);
  }
}

function markRefused(p) {
  if (!p) return;
  if (p.cancel && p.text) refusedPress = { text: p.text, at: now(), cancel: true };
  // A new press that goes, of another text (the person typed on and pressed
  // again), makes the requests from now on its own, not the refused one's.
  else if (!p.cancel && refusedPress && !sameText(refusedPress.text, p.text)) refusedPress = null;
}

function onPressDown(e) {
  if (e.button !== 0) return;
  const ctrl = controlOf(e);
  if (!ctrl) {
    press = null;
    return;
  }
  // A mousedown after its own pointerdown.
  if (press && press.ctrl === ctrl && e.type === 'mousedown') {
    followPress(press, e);
    return;
  }
  startPress(e, ctrl);
}

function onPressUp(e) {
  if (press && press.ctrl === controlOf(e)) followPress(press, e);
}

function onClickGate(e) {
  const ctrl = controlOf(e);
  if (!ctrl) return;
  // A click from script (no pointer, detail 0) is a press of its own; one a
  // key makes belongs to that key's press.
  let p = press && press.ctrl === ctrl && (e.detail > 0 || press.key) ? press : null;
  if (p) {
    followPress(p, e);
    // A press let go when the pointer went down, with the message still in the
    // box: a verdict that was not in yet then is acted on now; otherwise the
    // clear watcher, which may have given up while the button was held, is
    // started again from the click.
    const now = textOf(p.comp);
    if (!p.cancel && now && now === p.text) {
      if (p.settled) {
        watchClear(p.comp, now, p.confirmed);
      } else {
        sendGate(p.comp, e, true);
        p.cancel = refused(e);
        p.settled = true;
        markRefused(p);
      }
    }
  } else {
    // A click with no press before it: a key on the control, or script.
    p = startPress(e, ctrl);
  }
  // The submit this click makes comes in the same task and follows it too.
  if (p) {
    p.clicked = true;
    press = p;
    setTimeout(function () { if (press === p) press = null; }, 0);
  }
}

function onSubmitGate(e) {
  const form = e.target;
  const field = formField(form);
  if (press && press.clicked && typeof form.contains === 'function' && (form.contains(press.ctrl) || press.ctrl.form === form)) {
    followPress(press, e);
    return;
  }
  if (!field) return;
  sendGate(field, e);
}

ROOT_LISTENERS.push(['submit', guarded(onSubmitGate)]);

// ---- The editable body of a frame the page writes ----
// A classic rich-text editor is a frame the page makes and writes (about:blank,
// document.write), whose body it makes editable (design mode, contenteditable),
// with its Send in the page. That body is a composer of this page: typing
// there is probed here, and a press of this page's Send gates it. What the
// frame's own keys and clicks do stays with the frame's own copy, if any.

// A frame element's editable body, when its document is one the page wrote.
function frameBodyOf(el) {
  if (!el || FRAME_TAGS.indexOf(el.localName) < 0) return null;
  let doc;
  try { doc = el.contentDocument; } catch (e) { return null; }
  return editableBody(doc);
}

function editableBody(doc) {
  try {
    if (!doc || !bodyDocs.has(doc)) return null;
    const b = doc.body;
    if (!b || b.localName !== 'body') return null;
    const on = String(doc.designMode).toLowerCase() === 'on' || b.isContentEditable === true;
    return on && !sensitive(b) ? b : null;
  } catch (e) {
    return null;
  }
}

function docOf(el) {
  return (el && el.ownerDocument) || D;
}

// Where a composer stands on this page: a frame's body is the frame.
function boxOf(comp) {
  const doc = docOf(comp);
  if (doc !== D) {
    const list = D.querySelectorAll(FRAME_TAGS.join(','));
    for (let i = 0; i < list.length; i++) {
      let inner = null;
      try { inner = list[i].contentDocument; } catch (e) { inner = null; }
      if (inner === doc) return list[i].getBoundingClientRect();
    }
  }
  return comp.getBoundingClientRect();
}

// The event's editable body, when it happened in it (heard on the frame's
// document or its window).
function bodyOfEvent(e) {
  const at = e.currentTarget;
  const body = editableBody(at && at.nodeType === 9 ? at : at && at.document);
  if (!body) return null;
  const t = elementOf(targetOf(e));
  return t && (t === body || body.contains(t)) ? body : null;
}

const FRAME_BODY_LISTENERS = [
  ['beforeinput', guarded(bodyPersonEvent)],
  ['keydown', guarded(bodyPersonEvent)],
  ['input', guarded(function (e) {
    const body = bodyOfEvent(e);
    if (!body) return;
    edited(body, e);
    // A paste is put in whole (by the frame's own copy, or the browser): its
    // answer must be in before a press of Send that follows at once.
    const st = stateOf(body);
    const whole = e.inputType === 'insertFromPaste' || e.inputType === 'insertFromDrop' ||
      (e.inputType === 'insertText' && typeof e.data === 'string' && e.data.length > 1);
    if (whole && !st.composing) probe(body);
  })],
  ['compositionstart', guarded(function (e) {
    const body = bodyOfEvent(e);
    if (body) stateOf(body).composing = true;
  })],
  ['compositionend', guarded(function (e) {
    const body = bodyOfEvent(e);
    if (body) composed(body);
  })],
  ['focusin', guarded(function (e) {
    const body = bodyOfEvent(e);
    if (body) lastComposer = body;
  })],
];

function bodyPersonEvent(e) {
  if (e.isTrusted !== true || (e.type === 'keydown' && !editingKey(e))) return;
  const body = bodyOfEvent(e);
  if (body) personEdits(body);
}

// Documents of frames whose editable body this page watches.
const bodyDocs = new WeakSet();
const bodyRewriteFns = new WeakSet();

// Enter in the body is a press of this page's composer, gated here on the
// frame's window, ahead of the frame's own listeners (the frame's own copy
// leaves the body to this one).
const FRAME_KEY_LISTENERS = [
  ['keydown', guarded(function (e) {
    const body = bodyOfEvent(e);
    if (!body || e.key !== 'Enter') return;
    keyPress = null;
    if (composingNow(stateOf(body), e)) return;
    sendGate(body, e);
    keyPress = { key: e.key, cancel: refused(e) };
  })],
  ['keypress', guarded(function (e) { if (bodyOfEvent(e)) onKeyFollow(e); })],
  ['keyup', guarded(function (e) { if (bodyOfEvent(e)) onKeyFollow(e); })],
];

function listenForBody(doc) {
  for (let i = 0; i < FRAME_BODY_LISTENERS.length; i++) {
    addListener.call(doc, FRAME_BODY_LISTENERS[i][0], FRAME_BODY_LISTENERS[i][1], true);
  }
  const win = doc.defaultView;
  if (!win) return;
  for (let i = 0; i < FRAME_KEY_LISTENERS.length; i++) {
    addListener.call(win, FRAME_KEY_LISTENERS[i][0], FRAME_KEY_LISTENERS[i][1], true);
  }
}

// A frame with no address of its own: its document is about:, or the page
// opened and wrote it (which gives it the page's address).
function writtenByPage(R, doc) {
  if (/^about:/i.test(String(doc.URL))) return true;
  const el = R.frameElement;
  if (!el || el.ownerDocument !== D || FRAME_TAGS.indexOf(el.localName) < 0) return false;
  if (el.localName === 'iframe' && el.hasAttribute('srcdoc')) return true;
  const src = String(el.getAttribute(el.localName === 'object' ? 'data' : 'src') || '').trim();
  return !src || /^about:/i.test(src);
}

// A frame of this page reached in its window R: its document is watched for
// an editable body, now and after the page writes it anew (which erases
// every listener of the document).
function watchFrameBody(R, doc) {
  if (!WATCHED || !doc || doc === D || bodyDocs.has(doc) || typeof addListener !== 'function') return;
  if (!writtenByPage(R, doc)) return;
  bodyDocs.add(doc);
  listenForBody(doc);
  const proto = R.Document && R.Document.prototype;
  if (!proto) return;
  ['open', 'write', 'writeln'].forEach(function (name) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    if (!d || typeof d.value !== 'function' || !d.configurable || bodyRewriteFns.has(d.value)) return;
    const orig = d.value;
    const wrapped = {
      [name]() {
        const out = orig.apply(this, arguments);
        if (bodyDocs.has(this)) guard(function () { listenForBody(this); }.bind(this));
        return out;
      },
    }[name];
    bodyRewriteFns.add(wrapped);
    Object.defineProperty(proto, name, { value: wrapped, writable: d.writable, enumerable: d.enumerable, configurable: true });
  });
}

installer('composer', true, function () {
  document.addEventListener('input', guarded(onInput), true);
  document.addEventListener('compositionstart', guarded(onCompositionStart), true);
  document.addEventListener('compositionend', guarded(onCompositionEnd), true);
  document.addEventListener('focusin', guarded(onFocusIn), true);
  // The press gate listens on the window, in the capture phase, before
  // anything of the page: it is installed first, and a site's own window
  // capture listener (which runs before every document listener) comes after
  // it and is stopped with the press. The person's edits are seen there too,
  // before the change they make.
  W.addEventListener('beforeinput', onWindow(onPersonEvent), true);
  W.addEventListener('keydown', onWindow(onPersonEvent), true);
  W.addEventListener('paste', onWindow(onPersonEvent), true);
  W.addEventListener('keydown', onWindow(onKeyGate), true);
  W.addEventListener('keypress', onWindow(onKeyFollow), true);
  W.addEventListener('keyup', onWindow(onKeyFollow), true);
  W.addEventListener('pointerdown', onWindow(onPressDown), true);
  W.addEventListener('mousedown', onWindow(onPressDown), true);
  W.addEventListener('pointerup', onWindow(onPressUp), true);
  W.addEventListener('mouseup', onWindow(onPressUp), true);
  W.addEventListener('click', onWindow(onClickGate), true);
  W.addEventListener('submit', onWindow(onSubmitGate), true);
});
