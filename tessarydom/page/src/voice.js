// ---- Dictation, the microphone and calls ----
// The microphone is asked about at the door and refused there when the rule
// says so; a microphone is told apart as dictation or a call; a call's length
// is recorded when it ends; the speech recogniser's final words are asked
// about. Audio itself is never delayed, filtered or changed.

const DICTATE_TAIL = 45000;
// How long a new microphone has to turn out to be a call.
const CALL_DECIDE = 2500;
const CALL_CHECK = 2000;

function micOpened(box) {
  MIC.open++;
  guard(function () { watchArrivals(box); });
}
function micClosed() {
  MIC.open = Math.max(0, MIC.open - 1);
  MIC.closedAt = now();
}

// Replaces a constructor of the window with one that builds through the
// browser's own (same prototype) and hands each new object to watch.
const wrappedClasses = new Map();
function wrapClass(name, watch) {
  const Orig = W[name];
  if (typeof Orig !== 'function') return;
  if (wrappedClasses.has(Orig)) {
    W[name] = wrappedClasses.get(Orig);
    return;
  }
  const Wrapped = function () {
    if (!new.target) return Orig.apply(this, arguments);
    const obj = Reflect.construct(Orig, arguments, new.target === Wrapped ? Orig : new.target);
    guard(function () { watch(obj); });
    return obj;
  };
  Wrapped.prototype = Orig.prototype;
  try { Object.setPrototypeOf(Wrapped, Orig); } catch (e) { /* statics stay reachable on the original */ }
  wrappedClasses.set(Orig, Wrapped);
  W[name] = Wrapped;
}

// ---- the speech recogniser ----

// The final words an event brings: the first alternative of each final result.
function finalWords(e) {
  const list = e && e.results;
  if (!list || typeof list.length !== 'number') return '';
  let out = '';
  const from = typeof e.resultIndex === 'number' && e.resultIndex > 0 ? e.resultIndex : 0;
  for (let i = from; i < list.length; i++) {
    const res = list[i];
    if (!res || !res.isFinal) continue;
    const alt = res[0];
    if (alt && typeof alt.transcript === 'string') out += alt.transcript;
  }
  return out;
}

function onSpeech(e) {
  const words = finalWords(e);
  if (words.length < CFG.minBytes) return;
  const c = clip(words);
  ask({ kind: 'send', via: 'dictation', text: c.text, truncated: c.truncated }).then(function (v) {
    // The words have already been spoken to the assistant: a refusal can only say so.
    if (blocked(v)) say(v.message || 'That was recorded.', 0, v);
  });
}

// The script's listeners go on through the recogniser's own add-listener,
// before the page adds any.
function watchRecognizer(r) {
  const add = r.addEventListener;
  if (typeof add !== 'function') return;
  let open = false;
  const close = guarded(function () {
    if (!open) return;
    open = false;
    micClosed();
  });
  add.call(r, 'result', guarded(onSpeech));
  add.call(r, 'start', guarded(function () {
    if (open) return;
    open = true;
    micOpened();
  }));
  add.call(r, 'end', close);
  add.call(r, 'audioend', close);
}

// ---- the dictate button ----

const DICTATE_WORD = /(?:^|[^\p{L}\p{N}])dict/u;
const DICTATE_ANY = ['dikte', 'diktat', 'dyktuj', 'ditad', 'ditar', 'диктов', '口述', '音声入力', '받아쓰기', '听写', 'إملاء'];
const dictation = { open: false, timer: 0 };

function isDictateButton(el) {
  const b = el && el.closest ? el.closest('button,[role="button"]') : null;
  if (!b) return false;
  const label = String(b.getAttribute('aria-label') || b.getAttribute('title') || '').toLowerCase();
  if (DICTATE_WORD.test(label)) return true;
  return DICTATE_ANY.some(function (w) { return label.indexOf(w) >= 0; });
}

function closeDictation() {
  clearTimeout(dictation.timer);
  if (!dictation.open) return;
  dictation.open = false;
  micClosed();
}

function onDictateClick(e) {
  const el = elementOf(targetOf(e));
  if (!isDictateButton(el)) return;
  closeDictation();
  dictation.open = true;
  micOpened(guard(function () { return boxNear(el.closest('button,[role="button"]')); }, null));
  dictation.timer = setTimeout(guarded(closeDictation), DICTATE_TAIL);
}

// Typing in the box means the words are not dictated: the window closes with
// no tail.
function onDictateKey(e) {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (typeof e.key !== 'string' || Array.from(e.key).length !== 1) return;
  const comp = composerFor(targetOf(e));
  if (!comp || !isComposer(comp)) return;
  clearTimeout(dictation.timer);
  if (dictation.open) {
    dictation.open = false;
    MIC.open = Math.max(0, MIC.open - 1);
  }
  MIC.closedAt = 0;
}

// ---- Dictated text the site writes into the box ----
// While a microphone is in use, a site writes the words it heard into the box
// itself, with no typing and often no input event, and may send them at
// once, by itself or at a press that follows in a moment, or the person may
// throw them away (the site's Clear, or deleting them). The boxes the person
// may be dictating into are looked at every 50 ms while the microphone is in
// use: text that came with no edit of the person's is asked about at once,
// so the gates have its answer. The row is filed by the press that sends it
// (the send gate's), or, when the site sends it by itself, by the request
// that carries it (the network gate searches the site's requests for it
// meanwhile), or, for a request the gate does not see, when the site empties
// the box by itself. A box the person empties is no send.
const ARRIVAL_EVERY = 50;
const ARRIVAL_BOXES = 8;
const arrival = { timer: 0, boxes: [] };
// Dictated texts that no press or gate has acted on yet: {box, text, at,
// done, discarded (a control that throws the draft away was pressed while
// they were in the box)}. A request may carry one this long after it came.
const DICTATED_LIFE = 30000;
const dictated = [];

function focusedComposer() {
  const a = frameBodyOf(deepActive()) || deepActive();
  if (!a || !isComposer(a) || sensitive(a)) return null;
  return editableHost(a) || a;
}

function arrivalBox(c) {
  if (!c || !c.isConnected || !isComposer(c) || sensitive(c) || arrival.boxes.indexOf(c) >= 0) return;
  const st = stateOf(c);
  st.seen = textOf(c);
  st.seenEdits = st.edits;
  arrival.boxes.push(c);
  while (arrival.boxes.length > ARRIVAL_BOXES) arrival.boxes.shift();
}

// A microphone was opened: box, when known, is the one it serves.
function watchArrivals(box) {
  arrivalBox(box);
  arrivalBox(focusedComposer());
  arrivalBox(lastComposer);
  if (!arrival.timer) arrival.timer = setInterval(guarded(lookForArrivals), ARRIVAL_EVERY);
}

function lookForArrivals() {
  if (!micUsed()) {
    clearInterval(arrival.timer);
    arrival.timer = 0;
    arrival.boxes = [];
    return;
  }
  arrivalBox(focusedComposer());
  for (let i = 0; i < arrival.boxes.length; i++) {
    const c = arrival.boxes[i];
    const st = stateOf(c);
    const text = textOf(c);
    const person = st.seenEdits !== st.edits || st.editing || st.composing;
    st.seenEdits = st.edits;
    if (text === st.seen) continue;
    st.seen = text;
    if (person) continue;
    if (gaveUp(text)) {
      emptied(c);
      continue;
    }
    probe(c);
    arrived(c, text);
  }
}

// A press of a control that throws the draft away (the site's Clear, Discard
// or Delete), by the person, while dictated words are in their box: those
// words are thrown away, however late the site then empties the box. What
// could send them instead ends that: a press of Send takes them, and new
// words the site writes replace them. A request that carries them still
// files them: they went.
function onDiscardPress(e) {
  if (e.isTrusted === false) return;
  if (e.type === 'keydown' && e.key !== 'Enter' && e.key !== ' ') return;
  const el = elementOf(targetOf(e));
  const ctrl = el && el.closest ? el.closest('button,[role="button"],a[href],input[type="submit"]') : null;
  if (!ctrl || !throwsDraft(ctrl)) return;
  // Words the site wrote since the last look are taken in first.
  if (arrival.timer) lookForArrivals();
  for (let i = 0; i < dictated.length; i++) {
    const d = dictated[i];
    if (!d.done && d.box.isConnected && textOf(d.box).indexOf(d.text) >= 0) d.discarded = true;
  }
}

// A request that carries the words may still be made, or read, in a moment
// after the box gives them up.
const EMPTIED_GRACE = 500;

// The site emptied a box holding dictated words, with no press of Send, no
// edit of the person's and no press of a control that threw them away: it
// sent them by itself. A request the gate saw files them (once); one it
// does not see (a WebSocket, a streamed body, a form post) is filed here,
// as not stoppable.
function emptied(box) {
  let d = null;
  for (let i = dictated.length - 1; i >= 0 && !d; i--) if (dictated[i].box === box) d = dictated[i];
  if (!d || d.done || now() - d.at > DICTATED_LIFE) return;
  if (d.discarded) return;
  setTimeout(guarded(function () {
    afterGateReads(function () {
      if (d.done) return;
      d.done = true;
      if (wasSpent(d.text, d.at)) return;
      const c = clip(d.text);
      spend(d.text);
      note({ kind: 'send', via: 'dictation', text: c.text, truncated: c.truncated, unstoppable: true });
    });
  }), EMPTIED_GRACE);
}

// The box's newest dictated text replaces what came before it there (a
// site writes a sentence, then the sentence with more).
function arrived(box, text) {
  for (let i = dictated.length - 1; i >= 0; i--) {
    if (dictated[i].box === box && !dictated[i].done) dictated.splice(i, 1);
  }
  dictated.push({ box: box, text: text, at: orderedNow(), done: false });
  while (dictated.length > ARRIVAL_BOXES) dictated.shift();
}

// The dictated texts a request may still carry unfiled.
function dictatedOpen() {
  const t = now();
  const out = [];
  for (let i = 0; i < dictated.length; i++) {
    const d = dictated[i];
    if (d.done || t - d.at > DICTATED_LIFE) continue;
    // A gate acted on it (refused, masked or asked about it) and filed that.
    if (wasSpent(d.text, d.at)) continue;
    out.push(d);
  }
  return out;
}

// A press in the box, or of a text holding the dictated words, sends them:
// its row is the press's own.
function pressTakesDictation(comp, text) {
  for (let i = 0; i < dictated.length; i++) {
    const d = dictated[i];
    if (d.box === comp || String(text).indexOf(d.text) >= 0) d.done = true;
  }
}

// A request carried dictated words out, with no press: filed once. The
// probe's answer counts only when there was nothing in it to carry out;
// otherwise (no answer yet, or one no gate carried out) the words went
// unstopped.
function dictationWent(d) {
  if (d.done) return;
  d.done = true;
  if (wasSpent(d.text, d.at)) return;
  const e = judgedEntry(d.text);
  const v = e && e.verdict;
  const c = clip(d.text);
  const row = { kind: 'send', via: 'dictation', text: c.text, truncated: c.truncated };
  const plain = !!v && !blocked(v) && !halting(v) && v.confirm !== true && v.effect !== 'warn' && replacement(v, c.text) === undefined;
  if (!plain) row.unstoppable = true;
  spend(d.text);
  note(row);
}

// The box a control beside it serves (a dictate button's).
function boxNear(ctrl) {
  if (!ctrl) return null;
  const found = pressedComposer(ctrl);
  if (found) return found;
  const list = document.querySelectorAll('textarea,input,[contenteditable]');
  for (let i = 0; i < list.length && i < 50; i++) {
    const c = editableHost(list[i]) || list[i];
    if (isComposer(c) && !sensitive(c) && sendish(ctrl, c)) return c;
  }
  return null;
}

// ---- peer connections and the microphone ----

const PEER = { madeAt: 0 };
// Audio tracks that joined a peer connection, and the microphones still
// waiting to learn whether they are calls.
const callTracks = new WeakSet();
const trackWaiters = new Set();

function callInFlight() {
  return CAN_CALL && PEER.madeAt > 0 && now() - PEER.madeAt < CALL_DECIDE;
}

function joinedPeer(track) {
  if (!track || typeof track !== 'object' || track.kind !== 'audio') return;
  callTracks.add(track);
  trackWaiters.forEach(function (w) { guard(function () { w(track); }); });
}

function watchPeer(pc) {
  PEER.madeAt = now();
  const addTrack = pc.addTrack;
  const addTransceiver = pc.addTransceiver;
  if (typeof addTrack === 'function') {
    pc.addTrack = function (track) {
      const out = addTrack.apply(this, arguments);
      guard(function () { joinedPeer(track); });
      return out;
    };
  }
  if (typeof addTransceiver === 'function') {
    pc.addTransceiver = function (trackOrKind) {
      const out = addTransceiver.apply(this, arguments);
      // A kind word brings no microphone of the page's.
      if (typeof trackOrKind === 'object') guard(function () { joinedPeer(trackOrKind); });
      return out;
    };
  }
}

function notAllowed() {
  try {
    return new W.DOMException('Permission denied', 'NotAllowedError');
  } catch (e) {
    const err = new Error('Permission denied');
    err.name = 'NotAllowedError';
    return err;
  }
}

function wantsAudio(constraints) {
  return !!constraints && typeof constraints === 'object' && !!constraints.audio;
}

// A call: live until a track ends or is stopped, the page is hidden, or a
// check finds no live audio track; then its length is noted once.
function startCall(stream, watch) {
  const started = now();
  let over = false;
  let timer = 0;
  CALL.live = true;
  const end = function () {
    if (over) return;
    over = true;
    clearInterval(timer);
    document.removeEventListener('visibilitychange', onHidden, true);
    W.removeEventListener('pagehide', onPageHide, true);
    CALL.live = false;
    CALL.endedAt = now();
    const seconds = Math.max(1, Math.round((now() - started) / 1000));
    note({ kind: 'voice', seconds: seconds, unstoppable: true });
  };
  const onHidden = guarded(function () {
    if (document.visibilityState === 'hidden') end();
  });
  const onPageHide = guarded(end);
  watch.endCall = end;
  document.addEventListener('visibilitychange', onHidden, true);
  W.addEventListener('pagehide', onPageHide, true);
  timer = setInterval(guarded(function () {
    let live = false;
    try {
      live = stream.getAudioTracks().some(function (t) { return t.readyState === 'live'; });
    } catch (e) {
      live = false;
    }
    if (!live) end();
  }), CALL_CHECK);
}

// A microphone the browser handed over: marked open until its track ends or
// is stopped, then told apart as dictation or a call.
function watchMicrophone(stream, callAtDoor) {
  const tracks = stream.getAudioTracks();
  if (!tracks.length) return;
  const watch = { endCall: null, closed: false };
  micOpened();
  const finished = guarded(function () {
    if (!watch.closed) {
      watch.closed = true;
      micClosed();
    }
    if (watch.endCall) watch.endCall();
  });
  tracks.forEach(function (t) {
    t.addEventListener('ended', finished);
    const stop = t.stop;
    if (typeof stop === 'function') {
      t.stop = function () {
        finished();
        return stop.apply(this, arguments);
      };
    }
  });
  // The door asked the call's question: the call starts with no second ask.
  if (callAtDoor) {
    startCall(stream, watch);
    return;
  }
  let timer = 0;
  const waiter = function (track) {
    if (tracks.indexOf(track) < 0) return;
    settle();
    if (!CAN_CALL) return;
    // The door asked about dictation: the call's own rule is asked now.
    ask({ kind: 'voice' }).then(function (v) {
      if (blocked(v)) {
        tracks.forEach(function (t) { guard(function () { t.stop(); }); });
        say(v.message || 'This site was not allowed to use your microphone.', 0, v);
        return;
      }
      if (!watch.closed) startCall(stream, watch);
    });
  };
  const settle = function () {
    clearTimeout(timer);
    trackWaiters.delete(waiter);
  };
  trackWaiters.add(waiter);
  timer = setTimeout(settle, CALL_DECIDE);
}

// The door: ask before the browser is asked for a microphone.
function microphoneDoor(self, orig, args) {
  const callAtDoor = callInFlight();
  return ask(callAtDoor ? { kind: 'voice' } : { kind: 'voice', via: 'dictation' }).then(function (v) {
    if (blocked(v)) {
      const call = guard(callInFlight, false);
      guard(function () {
        say(v.message || (call ? 'This site was not allowed to use your microphone.' : 'Speaking your message is not allowed here.'), 0, v);
      });
      throw notAllowed();
    }
    return orig.apply(self, args).then(function (stream) {
      guard(function () { watchMicrophone(stream, callAtDoor); });
      return stream;
    });
  });
}

function wrapGetUserMedia() {
  const md = W.navigator && W.navigator.mediaDevices;
  if (!md) return;
  const proto = W.MediaDevices && W.MediaDevices.prototype;
  const owner = proto && typeof proto.getUserMedia === 'function' ? proto : md;
  const orig = owner.getUserMedia;
  if (typeof orig !== 'function') return;
  owner.getUserMedia = function getUserMedia(constraints) {
    if (!guard(function () { return wantsAudio(constraints); }, false)) return orig.apply(this, arguments);
    return microphoneDoor(this, orig, arguments);
  };
}

installer('voice', true, function () {
  guard(function () { wrapClass('SpeechRecognition', watchRecognizer); });
  guard(function () { wrapClass('webkitSpeechRecognition', watchRecognizer); });
  guard(function () { wrapClass('RTCPeerConnection', watchPeer); });
  guard(wrapGetUserMedia);
  document.addEventListener('click', guarded(onDictateClick), true);
  document.addEventListener('keydown', guarded(onDictateKey), true);
  // On the window, so a site's own listener there cannot hide the press.
  W.addEventListener('pointerdown', guarded(onDiscardPress), true);
  W.addEventListener('click', guarded(onDiscardPress), true);
  W.addEventListener('keydown', guarded(onDiscardPress), true);
});
