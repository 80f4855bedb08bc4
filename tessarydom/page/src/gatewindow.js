// ---- The gate's window: what a press let go or refused, in any body ----
// A refusal or a masking opens a window in which the site's requests are
// searched for what must not go (netgate.js searches them; this file says what
// is open and what a find means), until the outcome's time is over. A site may
// hand a message from one of its windows to another (a popped-out composer
// hands its text to its opener; a frame posts through its parent), and each
// window's copy of the script keeps its own outcomes. So each copy leaves a
// peer on its document, and a request in any window is also put to the peers
// of every window of the site this one can reach: its popups, its opener, its
// parent and same-origin frames, and theirs. The peer whose outcome a request
// carries acts on it and files it in its press's row.

function carries(text, value) {
  if (!value) return false;
  const encs = encodingsOf(value);
  for (let i = 0; i < encs.length; i++) if (text.indexOf(encs[i].enc) >= 0) return true;
  return false;
}

// The lines of a masked copy that show it (those with a marker), trimmed: a
// site may join its lines differently from the box.
function copyLines(owed) {
  if (!owed.lines) {
    const all = String(owed.to).split('\n').map(function (l) { return l.trim(); }).filter(Boolean);
    const marked = all.filter(function (l) { return marksIn(l).length > 0; });
    owed.lines = marked.length ? marked : all;
  }
  return owed.lines;
}

function leaks(text, o) {
  for (let j = 0; j < o.values.length; j++) if (carries(text, o.values[j])) return true;
  return false;
}

// A text refused at a press or a request, within the memory's time.
function refusedText(e, t) {
  return e.done && !e.went && !!e.verdict && blocked(e.verdict) && t - e.at <= JUDGED_TTL;
}

// A text the probe refused that no press or request has acted on yet.
function probeRefused(e, t) {
  return !e.done && !!e.verdict && blocked(e.verdict) && t - e.at <= JUDGED_TTL;
}

// The masked copy of a text the probe masked that no press or request has
// acted on yet; undefined when it is no such text.
// A text longer than the ask is not masked at the press either.
function probeMasked(e, t) {
  if (e.done || !e.verdict || blocked(e.verdict) || halting(e.verdict) || t - e.at > JUDGED_TTL) return undefined;
  if (e.text.length > CFG.maxAsk) return undefined;
  return replacement(e.verdict, e.text);
}

// What a string body says about the outcomes still open: {owed, leak} when it
// carries a value a masking took out, {owed, masked} when it carries the
// masked copy. (The message a string body carries is judged by the gate.)
function openIn(text, list) {
  for (let i = list.length - 1; i >= 0; i--) {
    if (leaks(text, list[i])) return { owed: list[i], leak: true };
  }
  for (let i = list.length - 1; i >= 0; i--) {
    const o = list[i];
    if (o.filed || o.dropped) continue;
    if (copyLines(o).every(function (l) { return carries(text, l); })) return { owed: o, masked: true };
  }
  return null;
}

// Whether anything is open that a body the gate does not judge must be read for.
function openNowOwn() {
  if (owedLive().length || dictatedOpen().length) return true;
  const t = now();
  for (let i = 0; i < judged.length; i++) {
    const e = judged[i];
    if (refusedText(e, t) || probeRefused(e, t) || probeMasked(e, t) !== undefined) return true;
  }
  return false;
}

// A press refused in this task, or one still under way, with this text: its
// row is filed; the site's own request for the same press is refused with it.
let netRefusedNow;

function refuseEntry(e, inPress) {
  if (inPress) {
    e.done = true;
    return { refuse: true };
  }
  const c = clip(e.text);
  e.done = true;
  const text = e.text;
  const v = e.verdict;
  netRefusedNow = text;
  setTimeout(function () { if (netRefusedNow === text) netRefusedNow = undefined; }, 0);
  const stopped = function () {
    note({ kind: 'send', text: c.text, truncated: c.truncated, blocked: true });
    say(v.message || 'A rule stopped this message.', 0, v);
  };
  // What left before the answer came cannot be stopped now: then that is
  // the text's one row, and a later copy is stopped without a card that
  // says it was not sent.
  const sentFirst = function (left) {
    if (leftRowFiled(text)) {
      trace('netgate: stopped a request carrying a refused text that had already left before its answer');
      return;
    }
    fileLeftFirst({ kind: 'send', text: c.text, truncated: c.truncated, fullText: text }, v, left);
  };
  const left = leftRowFiled(text) || leftBeforeAnswer(text);
  if (left === 'sent' || left === 'maybe') sentFirst(left);
  else if (!left) stopped();
  else left.then(function (went) { guard(function () { if (went) sentFirst(went); else stopped(); }); });
  return { refuse: true };
}

// The open outcomes a string body acts on: {refuse}, {body} (rewritten) or
// null (the body is none of theirs, carries the masked copy, which goes, or
// carries a message the gate judges itself). said: the message it carries.
function openPlanOwn(text, said) {
  const found = openIn(text, owedLive());
  if (!found) return null;
  const o = found.owed;
  if (found.masked) {
    fileOwed(o);
    return null;
  }
  // The press has its row; this is the site sending the original again, an
  // act of its own: the message is judged as ever.
  if (o.filed) return null;
  // The site's own copy of the whole original is masked there as it was in
  // the box.
  const encs = encodingsOf(o.from);
  for (let i = 0; i < encs.length; i++) {
    if (text.indexOf(encs[i].enc) < 0) continue;
    const out = replaceAll(text, encs[i].enc, encs[i].wrap(o.to));
    if (leaks(out, o)) break;
    fileOwed(o);
    return { body: out };
  }
  // A message of its own that holds the value is asked about as such; the
  // copy, where it is in the body, went too.
  if (said && leaks(said, o)) {
    if (!o.filed && !o.dropped && copyLines(o).every(function (l) { return carries(text, l); })) fileOwed(o);
    return null;
  }
  refuseOwed(o);
  return { refuse: true };
}

// What a body is searched for while this copy's outcomes are open: each
// needle one text in its encodings.
function openNeedlesOwn() {
  const t = now();
  const out = [];
  const add = function (what, ref, text) {
    const encs = encodingsOf(text).map(function (x) { return x.enc; });
    if (encs.length) out.push({ what: what, ref: ref, encs: encs, hit: false });
  };
  const owed = owedLive();
  for (let i = 0; i < owed.length; i++) {
    const o = owed[i];
    for (let j = 0; j < o.values.length; j++) add('leak', o, o.values[j]);
    if (!o.filed && !o.dropped) {
      const lines = copyLines(o);
      for (let j = 0; j < lines.length; j++) add('line', o, lines[j]);
    }
  }
  for (let i = 0; i < judged.length; i++) {
    const e = judged[i];
    if (refusedText(e, t) || probeRefused(e, t)) {
      add('refused', e, e.text);
      continue;
    }
    const red = probeMasked(e, t);
    if (red === undefined) continue;
    const values = removedValues(e.text, red);
    for (let j = 0; j < values.length; j++) add('masking', e, values[j]);
  }
  // Dictated words the site may send by itself: a request that carries them
  // files their row.
  const said = dictatedOpen();
  for (let i = 0; i < said.length; i++) add('dictated', said[i], said[i].text);
  return out;
}


// What the search found, newest outcome first, as openIn and the refused
// texts rank it.
function scanFound(scan) {
  const hits = scan.needles.filter(function (n) { return n.hit; });
  const owed = scan.owed;
  for (let i = owed.length - 1; i >= 0; i--) {
    if (hits.some(function (n) { return n.what === 'leak' && n.ref === owed[i]; })) return { owed: owed[i], leak: true };
  }
  for (let i = owed.length - 1; i >= 0; i--) {
    const lines = scan.needles.filter(function (n) { return n.what === 'line' && n.ref === owed[i]; });
    if (lines.length && lines.every(function (n) { return n.hit; })) return { owed: owed[i], masked: true };
  }
  const entries = scan.entries;
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    if (hits.some(function (n) { return n.what === 'refused' && n.ref === e; })) return { entry: e };
    if (hits.some(function (n) { return n.what === 'masking' && n.ref === e; })) return { masking: e };
  }
  return null;
}

// Carries out what the search found: {refuse} or {} (go as made). Dictated
// words in a request that goes are filed as sent.
function scanActOwn(scan) {
  const out = scanDecideOwn(scan);
  if (!out.refuse) {
    for (let i = 0; i < scan.needles.length; i++) {
      const n = scan.needles[i];
      if (n.hit && n.what === 'dictated') dictationWent(n.ref);
    }
  }
  return out;
}

function scanDecideOwn(scan) {
  const found = scanFound(scan);
  if (scan.unread) unreadWhileOpen(scan.owed, scan.unread);
  if (!found) return {};
  if (found.entry) return refuseEntry(found.entry, scan.inPress(found.entry.text));
  if (found.masking) {
    // A masking no press has written yet: what this body holds cannot be
    // masked in it, so it is stopped.
    const e = found.masking;
    const c = clip(e.text);
    e.done = true;
    note({ kind: 'send', text: c.text, truncated: c.truncated, blocked: true });
    const v = e.verdict || {};
    say('Quorvel could not safely remove what it found, so this was stopped.', 0, { effect: 'block', found: v.found, subtitle: v.subtitle });
    return { refuse: true };
  }
  const o = found.owed;
  if (found.masked) {
    fileOwed(o);
    return {};
  }
  if (o.filed) {
    // The press has its row; this is the site sending the original again,
    // an act of its own, refused and filed.
    const c = clip(o.from);
    note({ kind: 'send', via: o.row.via, text: c.text, truncated: c.truncated, blocked: true });
    return { refuse: true };
  }
  refuseOwed(o);
  return { refuse: true };
}

// A body went within the window that could not be read: the presses whose
// rows are still owed say so; one already filed as stopped is traced.
function unreadWhileOpen(owed, reason) {
  let open = false;
  for (let i = 0; i < owed.length; i++) {
    if (!owed[i].filed && !owed[i].dropped) {
      owed[i].unread = reason;
      open = true;
    }
  }
  if (!open) trace('netgate: ' + reason + ', while a refused message was open');
}


// ---- the window across the site's windows ----

// Windows this page opened (window.open hands them only to the opener).
const POPUPS = [];
// How many windows a request's search walks at most.
const PEER_MAX = 16;

function livePopups() {
  for (let i = POPUPS.length - 1; i >= 0; i--) {
    let gone = true;
    try { gone = !POPUPS[i] || POPUPS[i].closed; } catch (e) { gone = true; }
    if (gone) POPUPS.splice(i, 1);
  }
  return POPUPS.slice();
}

function hookOpen() {
  const orig = W.open;
  if (typeof orig !== 'function') return;
  const open = function open() {
    const w = orig.apply(this, arguments);
    guard(function () {
      if (!w) return;
      livePopups();
      if (POPUPS.indexOf(w) < 0) POPUPS.push(w);
      while (POPUPS.length > PEER_MAX) POPUPS.shift();
    });
    return w;
  };
  W.open = open;
}

// The peer of the copy of the document w shows, when w is of this site (its
// document can be read) and that copy is not this one.
function peerOf(w) {
  try {
    // A window closing still answers for what it opened.
    if (!w) return null;
    const d = w.document;
    if (!d || d === D || !hasOwn.call(d, '__qvPeer')) return null;
    const p = d.__qvPeer;
    return p && typeof p.plan === 'function' ? p : null;
  } catch (e) {
    return null;
  }
}

// The windows next to w: its opener, parent, top and frames, and the popups
// its copy opened.
function nextTo(w, out) {
  const add = function (f) { try { const x = f(); if (x) out.push(x); } catch (e) { /* not ours to reach */ } };
  add(function () { return w.opener; });
  add(function () { return w.parent; });
  add(function () { return w.top; });
  let n = 0;
  try { n = Math.min(Number(w.frames.length) || 0, PEER_MAX); } catch (e) { n = 0; }
  for (let i = 0; i < n; i++) add(function () { return w.frames[i]; });
  if (w === W) {
    const mine = livePopups();
    for (let i = 0; i < mine.length; i++) out.push(mine[i]);
  } else {
    const p = peerOf(w);
    const theirs = p && guard(function () { return p.reach(); }, null);
    if (theirs && typeof theirs.length === 'number') {
      for (let i = 0; i < Math.min(theirs.length, PEER_MAX); i++) if (theirs[i]) out.push(theirs[i]);
    }
  }
}

// The peers of every window of the site this one reaches, nearest first.
function reachablePeers() {
  const seen = [W];
  const queue = [W];
  const out = [];
  while (queue.length && seen.length < PEER_MAX * 2) {
    const w = queue.shift();
    const next = [];
    nextTo(w, next);
    for (let i = 0; i < next.length; i++) {
      const x = next[i];
      if (seen.indexOf(x) >= 0) continue;
      seen.push(x);
      let ours = false;
      try { ours = !!x.document; } catch (e) { ours = false; }
      if (!ours) continue;
      queue.push(x);
      const p = peerOf(x);
      if (p && out.indexOf(p) < 0) out.push(p);
    }
  }
  return out;
}

function peerOpen(p) {
  return guard(function () { return p.open() === true; }, false);
}

// Whether anything is open, here or in a window of the site this one reaches.
function openNow() {
  if (openNowOwn()) return true;
  const peers = reachablePeers();
  for (let i = 0; i < peers.length; i++) if (peerOpen(peers[i])) return true;
  return false;
}

// openPlanOwn, then the peers': {refuse}, {body} (rewritten, or the peer's
// masked copy going as made, filed there) or null.
function openPlan(text, said) {
  const own = openPlanOwn(text, said);
  if (own) return own;
  const peers = reachablePeers();
  for (let i = 0; i < peers.length; i++) {
    const p = peers[i];
    if (!peerOpen(p)) continue;
    const out = guard(function () { return p.plan(text, said); }, null);
    if (!out) continue;
    if (out.refuse === true) return { refuse: true };
    if (typeof out.body === 'string') return { body: out.body };
  }
  return null;
}

// This copy's needles and the open peers'. The peers' are copies, kept in
// groups on the list (list.groups) with the peer's own act for what they find.
function openNeedles() {
  const out = openNeedlesOwn();
  const groups = [];
  const peers = reachablePeers();
  for (let i = 0; i < peers.length; i++) {
    const p = peers[i];
    if (!peerOpen(p)) continue;
    const got = guard(function () { return p.needles(); }, null);
    if (!got || typeof got.act !== 'function' || !got.list || typeof got.list.length !== 'number') continue;
    const g = { act: got.act, needles: [] };
    for (let j = 0; j < Math.min(got.list.length, 256); j++) {
      const n = got.list[j];
      const encs = [];
      if (n && n.encs && typeof n.encs.length === 'number') {
        for (let k = 0; k < n.encs.length; k++) if (typeof n.encs[k] === 'string' && n.encs[k]) encs.push(n.encs[k]);
      }
      const x = { what: String(n && n.what), ref: null, encs: encs, hit: false };
      g.needles.push(x);
      if (encs.length) out.push(x);
    }
    groups.push(g);
  }
  out.groups = groups;
  return out;
}

// What the search found: this copy's outcome first; a peer's refusal otherwise.
// A body that could not be read is told to every peer searched.
function scanAct(scan) {
  const own = scanActOwn(scan);
  if (own.refuse) return own;
  const groups = scan.needles.groups || [];
  for (let i = 0; i < groups.length; i++) {
    const g = groups[i];
    const hits = g.needles.map(function (n) { return n.hit; });
    if (!scan.unread && hits.indexOf(true) < 0) continue;
    const out = guard(function () { return g.act(hits, scan.unread); }, null);
    if (out && out.refuse === true) return { refuse: true };
  }
  return own;
}

// ---- the peer this copy leaves for the others ----
// It hands out only texts and plain answers, never this copy's own records,
// so a page that calls it can make it act on a body but not change what is
// open.

// A string body another window sends: the outcomes open here it carries.
function planForPeer(text, said) {
  if (!openNowOwn()) return null;
  const open = openPlanOwn(text, said);
  if (open) return open.refuse ? { refuse: true } : { body: open.body };
  // The masked copy a press wrote here: it goes, and its row is filed here.
  if (said && maskedCopy(said)) return { body: text };
  const done = decide(text, pendingHit(text, said));
  if (done) return done.refuse ? { refuse: true } : { body: done.body };
  // A text refused here, or one the probe masked and no press wrote yet,
  // anywhere in the body.
  const needles = openNeedlesOwn().filter(function (n) { return n.what === 'refused' || n.what === 'masking'; });
  if (!needles.length) return null;
  const scan = makeScan(needles);
  scanFeed(scan, text);
  return scanActOwn(scan).refuse ? { refuse: true } : null;
}

function needlesForPeer() {
  const list = openNeedlesOwn();
  // The press under way and the outcomes open when the request was made, as
  // for this copy's own.
  const inPress = pressRefusingNow();
  const owed = owedLive();
  const entries = judged.slice();
  return {
    list: list.map(function (n) { return { what: n.what, encs: n.encs.slice() }; }),
    act: function (hits, unread) {
      return guard(function () {
        for (let i = 0; i < list.length; i++) list[i].hit = !!(hits && hits[i] === true);
        const scan = {
          needles: list, unread: typeof unread === 'string' ? unread : '', inPress: inPress,
          owed: owed, entries: entries,
        };
        return scanActOwn(scan).refuse ? { refuse: true } : {};
      }, {});
    },
  };
}

// A note made while this window goes away (closed, or its page hidden for
// good) is handed to the peer of a window that stays; true when one took it.
function relayLeaving(json) {
  let leaving = pageLeaving;
  try { leaving = leaving || W.closed === true; } catch (e) { /* as it is */ }
  if (!leaving) return false;
  const peers = reachablePeers();
  for (let i = 0; i < peers.length; i++) {
    if (guard(function () { return peers[i].relay(json) === true; }, false)) return true;
  }
  return false;
}

installer('gatewindow', true, function () {
  hookOpen();
  pinOn(D, '__qvPeer', Object.freeze({
    open: function () { return guard(openNowOwn, false); },
    plan: function (text, said) {
      if (typeof text !== 'string') return null;
      return guard(function () { return planForPeer(text, typeof said === 'string' ? said : ''); }, null);
    },
    needles: function () { return guard(needlesForPeer, null); },
    reach: function () { return livePopups(); },
    // A note of a window going away, stamped there: filed here while this
    // window stays.
    relay: function (json) {
      if (typeof json !== 'string' || pageLeaving || W.closed || typeof W.__qvAsk !== 'function') return false;
      return guard(function () { W.__qvAsk(json); return true; }, false);
    },
  }));
});
