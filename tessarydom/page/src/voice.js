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
});
