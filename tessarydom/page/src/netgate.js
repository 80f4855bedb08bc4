// ---- Network gate: the requests that carry a message ----
// The send gate acts on key presses and clicks; whatever way a message leaves,
// the site makes a request for it. The page's fetch and the request object's
// send are replaced, and a body that carries a message is judged before it goes.

// How long a verdict in the judged-text memory answers for a request.
const JUDGED_TTL = 120000;

// The page's fetch as it was when the gate was installed, for the library
// reads. Every request the gate lets through goes through the function it
// replaced in that realm.
let pageFetch = null;

// The refusals the gate made itself, so its own failure handling passes them on.
const ownAborts = new WeakSet();

// The refusal, made in the realm whose request it refuses, so the page's own
// checks of it (instanceof DOMException) hold there.
function gateAbort(R) {
  const realm = R || W;
  let e;
  try {
    e = new realm.DOMException('The user aborted a request.', 'AbortError');
  } catch (err) {
    e = new Error('The user aborted a request.');
    e.name = 'AbortError';
  }
  try { ownAborts.add(e); } catch (err) { /* a primitive: cannot happen */ }
  return e;
}

// The ways a body may carry a text, each with its wrap (which writes another
// text the same way). Sites that write a form body put "+" for a space.
// Form bodies come in two spellings: the URL component encoding with "+" for
// a space, and the form serialiser's, which also encodes ! ' ( ) ~.
function jsonInner(t) { return JSON.stringify(t).slice(1, -1); }
function plusForm(t) { return encodeURIComponent(t).replace(/%20/g, '+'); }
function formEncoded(t) {
  return plusForm(t).replace(/[!'()~]/g, function (ch) { return '%' + ch.charCodeAt(0).toString(16).toUpperCase(); });
}
const ENCODINGS = [
  function (t) { return t; },
  jsonInner,
  encodeURIComponent,
  function (t) { return encodeURIComponent(jsonInner(t)); },
  plusForm,
  function (t) { return plusForm(jsonInner(t)); },
  formEncoded,
  function (t) { return formEncoded(jsonInner(t)); },
];

function encodingsOf(text) {
  const out = [];
  for (let i = 0; i < ENCODINGS.length; i++) {
    let enc;
    // A lone surrogate has no URL encoding.
    try { enc = ENCODINGS[i](text); } catch (e) { continue; }
    if (!enc || out.some(function (o) { return o.enc === enc; })) continue;
    out.push({ enc: enc, wrap: ENCODINGS[i] });
  }
  return out;
}

// The message a body carries: the JSON "messages" form or the batch "f.req"
// form; "" for anything else.
function sentText(body) {
  if (typeof body !== 'string' || !body) return '';
  if (body.indexOf('"messages"') >= 0) {
    let doc;
    try { doc = JSON.parse(body); } catch (e) { return ''; }
    const list = doc && Array.isArray(doc.messages) ? doc.messages : [];
    const out = [];
    for (let i = 0; i < list.length; i++) {
      const m = list[i];
      if (!m || typeof m !== 'object') continue;
      const role = (m.author && typeof m.author.role === 'string' && m.author.role) || (typeof m.role === 'string' && m.role) || 'user';
      if (role !== 'user') continue;
      const parts = m.content && Array.isArray(m.content.parts) ? m.content.parts : [];
      for (let j = 0; j < parts.length; j++) {
        if (typeof parts[j] === 'string' && parts[j]) out.push(parts[j]);
      }
    }
    return out.join('\n');
  }
  if (body.indexOf('f.req=') >= 0) {
    try {
      const pairs = body.split('&');
      for (let i = 0; i < pairs.length; i++) {
        const eq = pairs[i].indexOf('=');
        if (eq < 0 || pairs[i].slice(0, eq) !== 'f.req') continue;
        const outer = JSON.parse(decodeURIComponent(pairs[i].slice(eq + 1).replace(/\+/g, ' ')));
        if (!Array.isArray(outer) || typeof outer[1] !== 'string') return '';
        const inner = JSON.parse(outer[1]);
        if (!Array.isArray(inner) || !Array.isArray(inner[0])) return '';
        return typeof inner[0][0] === 'string' ? inner[0][0] : '';
      }
    } catch (e) {
      return '';
    }
  }
  return '';
}

// The newest live verdict whose text the body carries; with the message known,
// only an entry for exactly that message counts. A text that went is not
// carried out again; a refused or masked one is, on every request.
function pendingHit(body, said) {
  const t = now();
  for (let i = judged.length - 1; i >= 0; i--) {
    const e = judged[i];
    if (e.went || !e.verdict || t - e.at > JUDGED_TTL) continue;
    if (said && e.text !== said) continue;
    const encs = encodingsOf(e.text);
    for (let j = 0; j < encs.length; j++) {
      if (body.indexOf(encs[j].enc) >= 0) return { entry: e, enc: encs[j].enc, wrap: encs[j].wrap };
    }
  }
  return null;
}

// A verdict's replacement for a text that may have been asked about cut: the
// redacted part stands for the part asked about, the rest goes on after it.
function fullReplacement(v, text) {
  const c = clip(text);
  const r = replacement(v, c.text);
  if (r === undefined) return undefined;
  return c.truncated ? r + text.slice(c.text.length) : r;
}

function replaceAll(s, from, to) {
  return s.split(from).join(to);
}

// Carries out a verdict already given for the body's text: {refuse}, {body},
// or null (nothing to do; a halt is carried out and the request goes).
function decide(body, hit) {
  if (!hit) return null;
  const e = hit.entry;
  const v = e.verdict;
  const c = clip(e.text);
  if (blocked(v)) {
    // The site's own request for a press the send gate refused is part of
    // that press, whose row is filed.
    if (pressRefusingNow()(e.text)) {
      e.done = true;
      return { refuse: true };
    }
    e.done = true;
    note({ kind: 'send', text: c.text, truncated: c.truncated, blocked: true });
    say(v.message || 'A rule stopped this message.', 0, v);
    return { refuse: true };
  }
  if (halting(v)) {
    e.done = true;
    e.went = true;
    say(v.message || 'This was sent, and Quorvel stopped the assistant reply.', 0, v);
    pressStop().then(function (pressed) {
      note({ kind: 'send', text: c.text, truncated: c.truncated, blocked: pressed, unstoppable: !pressed });
    });
    return null;
  }
  const red = fullReplacement(v, e.text);
  if (red !== undefined) {
    e.done = true;
    spend(red);
    note({ kind: 'send', text: c.text, truncated: c.truncated, masked: true });
    say(v.message || 'The values below were taken out before this was sent.', 0, v);
    rememberMask(e.text, red);
    return { body: replaceAll(body, hit.enc, hit.wrap(red)) };
  }
  return null;
}

// ---- what a press let go or refused, in any body the site sends ----
// A body the gate does not judge (a Blob, FormData, a prompt field) is still
// searched while a press's outcome is open: a masking whose row waits to see
// what went, a refusal the site may send regardless, and a text the probe
// already refused or masked, which a site's own listener may send before the
// press reaches the send gate. What is searched is taken at the call, so the
// request that leaves is the one the page made then, whatever the page does
// with its objects afterwards.

function kindOf(v) {
  return Object.prototype.toString.call(v).slice(8, -1);
}

// What the window is (which outcomes are open, in which of the site's windows,
// and what each finds in a body) is in gatewindow.js: openNow, openPlan,
// openNeedles, scanAct.

// ---- searching a body as it is read ----
// What is searched for: each needle is one text in its encodings, found once
// in any piece. A piece is searched with the end of the one before it, so a
// text cut between two reads is found.

// Whether finding this needle decides the request on its own (a value that
// must not go); the others are only noted.
function decides(n) {
  return n.what !== 'line' && n.what !== 'dictated';
}

function makeScan(needles) {
  let longest = 1;
  for (let i = 0; i < needles.length; i++) {
    for (let j = 0; j < needles[i].encs.length; j++) longest = Math.max(longest, needles[i].encs[j].length);
  }
  // A body read from a Blob or bytes is searched as bytes: the needles in
  // UTF-8, the way such a body carries text.
  let enc = null;
  try { enc = new TextEncoder(); } catch (e) { enc = null; }
  for (let i = 0; i < needles.length; i++) {
    const bytes = needles[i].encs.map(function (x) { return enc ? enc.encode(x) : null; }).filter(function (b) { return b && b.length; });
    needles[i].bytes = bytes.map(bytePattern);
    for (let j = 0; j < bytes.length; j++) longest = Math.max(longest, bytes[j].length);
  }
  // The refused press under way when the request was made, if any.
  const inPress = pressRefusingNow();
  // The outcomes open when the request was made answer for it however long
  // its body takes to read: a window that closes meanwhile lets nothing out.
  return {
    needles: needles, overlap: longest - 1, unread: '', stopped: false,
    owed: owedLive(), entries: judged.slice(), piece: READ_PIECE,
    inPress: function (text) { return inPress(text); },
  };
}

// Searches one piece; true once something decides the request on its own
// (a value that must not go), so reading can stop.
function scanFeed(scan, text) {
  let decided = false;
  for (let i = 0; i < scan.needles.length; i++) {
    const n = scan.needles[i];
    if (!n.hit) {
      for (let j = 0; j < n.encs.length; j++) {
        if (text.indexOf(n.encs[j]) >= 0) {
          n.hit = true;
          break;
        }
      }
    }
    if (n.hit && decides(n)) decided = true;
  }
  return decided;
}
const UNREAD_STREAM = 'a request with a streamed body went meanwhile, and streams are not read here';
const UNREAD_SYNC = 'a synchronous request went meanwhile with a file in its body, which cannot be read without holding it';
const UNREAD_LATE = 'a request went meanwhile whose body could not be read in time';

// Pieces of a body are read this large; a request object's body is read
// while it keeps coming, for at most a while (a stream made by a constructor
// the gate does not see must not hold the request for good).
const READ_PIECE = 64 << 20;
const REQUEST_READ_WAIT = 5000;
const REQUEST_READ_MAX = 60000;
// Constructors as the page had them, for the copies taken at the call.
const NATIVE = { FormData: W.FormData, URLSearchParams: W.URLSearchParams, stream: W.Blob && W.Blob.prototype.stream };

// What a body gives the gate, taken at the call: {send (what goes: the body,
// or a copy of what can change), texts (read now), parts (Blobs and byte
// copies, read later), unread (why it cannot be read)}.
function takeBody(R, body) {
  const out = { send: body, texts: [], parts: [], unread: '' };
  if (body == null) return out;
  if (typeof body !== 'object') {
    out.texts.push(String(body));
    return out;
  }
  const k = kindOf(body);
  if (k === 'URLSearchParams') {
    const s = String(body);
    out.texts.push(s);
    out.send = new ((R && R.URLSearchParams) || NATIVE.URLSearchParams)(s);
  } else if (k === 'Blob' || k === 'File') {
    out.parts.push(body);
  } else if (k === 'ArrayBuffer' || k === 'SharedArrayBuffer' || ArrayBuffer.isView(body)) {
    const view = ArrayBuffer.isView(body) ? new Uint8Array(body.buffer, body.byteOffset, body.byteLength) : new Uint8Array(body);
    const copy = view.slice();
    out.send = copy;
    out.parts.push(copy);
  } else if (k === 'FormData') {
    const copy = new ((R && R.FormData) || NATIVE.FormData)();
    for (const pair of body.entries()) {
      const v = pair[1];
      if (typeof v === 'string') {
        copy.append(pair[0], v);
        out.texts.push(pair[0] + '=' + v);
      } else {
        copy.append(pair[0], v, v.name);
        out.parts.push(v);
      }
    }
    out.send = copy;
  } else if (k === 'ReadableStream') {
    out.unread = UNREAD_STREAM;
  } else {
    // Anything else is made text by the browser, as here.
    out.texts.push(String(body));
  }
  return out;
}

// Yields to the event loop: a message comes back in a task of its own,
// without the clamping nested timers get.
function yieldTask() {
  return new Promise(function (resolve) {
    try {
      const ch = new MessageChannel();
      ch.port1.onmessage = function () {
        ch.port1.close();
        resolve();
      };
      ch.port2.postMessage(0);
    } catch (e) {
      setTimeout(resolve, 0);
    }
  });
}

// A needle's bytes with how far a window may move on from the byte at its
// end (Horspool): a body is mostly bytes no needle holds, and the search then
// moves the needle's length at a step instead of one byte.
function bytePattern(b) {
  const m = b.length;
  const shift = new Int32Array(256).fill(m);
  for (let i = 0; i < m - 1; i++) shift[b[i]] = m - 1 - i;
  return { b: b, shift: shift };
}

// Whether the needle occurs in hay starting at an index in [from, to).
function bytesAt(hay, p, from, to) {
  const b = p.b;
  const shift = p.shift;
  const m = b.length;
  const last = b[m - 1];
  const first = b[0];
  const end = Math.min(hay.length, to + m - 1);
  for (let e = from + m - 1; e < end; e += shift[hay[e]]) {
    if (hay[e] !== last || hay[e - m + 1] !== first) continue;
    let k = m - 2;
    while (k > 0 && hay[e - m + 1 + k] === b[k]) k--;
    if (k <= 0) return true;
  }
  return false;
}

// scanFeed for bytes: matches starting in [from, to) of hay.
function scanFeedBytes(scan, hay, from, to) {
  let decided = false;
  for (let i = 0; i < scan.needles.length; i++) {
    const n = scan.needles[i];
    if (!n.hit) {
      for (let j = 0; j < n.bytes.length; j++) {
        if (bytesAt(hay, n.bytes[j], from, to)) {
          n.hit = true;
          break;
        }
      }
    }
    if (n.hit && decides(n)) decided = true;
  }
  return decided;
}

// Searches bytes a stretch at a time, handing the page its turn after a few
// milliseconds of searching; a promise of whether something decided.
const SEARCH_STRETCH = 1 << 20;
const SEARCH_TURN_MS = 8;
function searchBytes(scan, hay) {
  let at = 0;
  const step = function () {
    // A request the page gave up on is searched no further.
    if (scan.stopped) return true;
    const began = now();
    while (at < hay.length) {
      const to = Math.min(hay.length, at + SEARCH_STRETCH);
      if (scanFeedBytes(scan, hay, at, to)) return true;
      at = to;
      if (now() - began >= SEARCH_TURN_MS) break;
    }
    if (at >= hay.length) return false;
    return yieldTask().then(step);
  };
  return Promise.resolve().then(step);
}

// Searches the next piece of a body together with the seam (the end of the
// piece before it and the start of this one), so a text cut between two
// pieces is found. A promise of the tail to keep for the next seam, or null
// once something decided.
function searchPiece(scan, tail, hay) {
  const seam = new Uint8Array(tail.length + Math.min(hay.length, scan.overlap));
  seam.set(tail, 0);
  seam.set(hay.subarray(0, seam.length - tail.length), tail.length);
  if (tail.length && scanFeedBytes(scan, seam, 0, tail.length)) return Promise.resolve(null);
  return searchBytes(scan, hay).then(function (decided) {
    return decided ? null : keepEnd(tail, hay, scan.overlap);
  });
}

// The last n bytes read so far: a piece shorter than n keeps part of the tail
// before it, so a text cut across several short pieces is still found.
function keepEnd(tail, hay, n) {
  if (hay.length >= n) return hay.slice(hay.length - n);
  const keep = Math.min(tail.length, n - hay.length);
  const out = new Uint8Array(keep + hay.length);
  out.set(tail.subarray(tail.length - keep), 0);
  out.set(hay, keep);
  return out;
}

// Reads the parts a piece at a time, searching as it goes and yielding so the
// page runs on; stops once something decides. A piece is searched with the
// end of the one before it, so a text cut between two pieces is found. Pieces
// are large because each read of a Blob costs a round trip to where the
// browser keeps it, and the search is quick next to the read; the next piece
// is read once this one is searched, so at most one is held. A promise.
function scanParts(scan, parts) {
  let i = 0;
  const part = function () {
    if (i >= parts.length || scan.stopped) return Promise.resolve();
    const p = parts[i++];
    const bytes = kindOf(p) === 'Uint8Array';
    const size = bytes ? p.byteLength : p.size;
    const read = function (at) {
      const end = Math.min(size, at + scan.piece);
      if (bytes) return Promise.resolve(p.subarray(at, end));
      return p.slice(at, end).arrayBuffer().then(function (b) { return new Uint8Array(b); });
    };
    let tail = new Uint8Array(0);
    const piece = function (at) {
      if (scan.stopped) return Promise.resolve();
      if (at >= size) return part();
      return read(at).then(function (hay) {
        return searchPiece(scan, tail, hay).then(function (rest) {
          if (!rest) return undefined;
          tail = rest;
          return piece(at + scan.piece);
        });
      });
    };
    return piece(0);
  };
  return part();
}

// A request object's body, read from a copy piece by piece. One made with a
// body the gate saw is read to its end however long that takes; another may
// be a stream that never ends, so it is read within its time.
function scanRequest(scan, req) {
  let reader;
  try {
    reader = req.clone().body.getReader();
  } catch (e) {
    scan.unread = UNREAD_LATE;
    return Promise.resolve();
  }
  let tail = new Uint8Array(0);
  let over = false;
  let timer = 0;
  const started = now();
  let moved = started;
  const read = function () {
    return reader.read().then(function (r) {
      if (over || r.done || scan.stopped) return undefined;
      moved = now();
      const hay = r.value instanceof Uint8Array ? r.value : new Uint8Array(r.value);
      return searchPiece(scan, tail, hay).then(function (rest) {
        if (!rest) return undefined;
        tail = rest;
        return read();
      });
    });
  };
  // Given up when nothing came for a while, or at the latest after a
  // long while: a stream the gate did not see made may never end.
  const late = finiteRequests.has(req) ? new Promise(function () {}) : new Promise(function (resolve) {
    const check = function () {
      const t = now();
      if (scan.stopped) {
        over = true;
        resolve();
        return;
      }
      if (t - moved < REQUEST_READ_WAIT && t - started < REQUEST_READ_MAX) {
        timer = setTimeout(check, 250);
        return;
      }
      over = true;
      scan.unread = UNREAD_LATE;
      resolve();
    };
    timer = setTimeout(check, 250);
  });
  return Promise.race([read(), late]).then(function () {
    clearTimeout(timer);
    try { reader.cancel().catch(function () {}); } catch (e) { /* already done */ }
  });
}

// Requests made with a streamed body, so they are never read or waited on,
// and those made with a body that ends (text, bytes, a Blob, a form).
const streamRequests = new WeakSet();
const finiteRequests = new WeakSet();

// Hooks the request constructor of realm R to note the ones with a stream.
function noteStreamRequests(R) {
  const Native = R.Request;
  if (typeof Native !== 'function' || typeof Proxy !== 'function' || gateFns.has(Native)) return;
  const Hooked = new Proxy(Native, {
    construct: function (target, args, newTarget) {
      const r = Reflect.construct(target, args, newTarget);
      guard(function () {
        const init = args[1];
        const body = init && init.body;
        // A body made from a Blob the script met holds only its bytes.
        bornFrom(r, body != null ? body : args[0]);
        if (body != null) {
          if (kindOf(body) === 'ReadableStream') streamRequests.add(r);
          else finiteRequests.add(r);
        } else if (streamRequests.has(args[0])) {
          streamRequests.add(r);
        } else if (finiteRequests.has(args[0])) {
          finiteRequests.add(r);
        }
      });
      return r;
    },
  });
  const nativeClone = Native.prototype.clone;
  if (typeof nativeClone === 'function') {
    const cloned = function clone() {
      const r = nativeClone.apply(this, arguments);
      if (streamRequests.has(this)) streamRequests.add(r);
      if (finiteRequests.has(this)) finiteRequests.add(r);
      guard(function () { bornFrom(r, this); }.bind(this));
      return r;
    };
    gateFns.add(cloned);
    Object.defineProperty(Native.prototype, 'clone', { value: cloned, writable: true, enumerable: true, configurable: true });
  }
  gateFns.add(Hooked);
  R.Request = Hooked;
}

// ---- when a body's bytes were fixed ----
// A Blob never changes once made (a file that changes on disk can no longer
// be read), so one that existed before a text was in the box cannot hold
// that text. Each Blob the script meets is stamped with the first time it was
// known to exist: a file the person chose, dropped or pasted, a body the
// site sent, and what is cut from one (a slice, its stream, a form entry
// made from it) carries the stamp of what it was cut from. A Blob met for
// the first time after the text was typed is not known to be older, and
// counts as it did before.
const bornAt = new WeakMap();

function isBlob(v) {
  const k = v && typeof v === 'object' ? kindOf(v) : '';
  return k === 'Blob' || k === 'File';
}

// The stamp of v (a Blob, or a stream or request object made from one);
// undefined when unknown.
function bornOf(v) {
  return v && typeof v === 'object' ? bornAt.get(v) : undefined;
}

// Stamps a Blob met now, unless it is known from before.
function meetBlob(b) {
  if (isBlob(b) && !bornAt.has(b)) bornAt.set(b, now());
}

// What was made from `from` holds only its bytes.
function bornFrom(made, from) {
  if (!made || typeof made !== 'object') return;
  meetBlob(from);
  const t = bornOf(from);
  if (t !== undefined && !bornAt.has(made)) bornAt.set(made, t);
}

// The Blobs of a body the site sends, met now.
function meetBody(body) {
  if (body == null || typeof body !== 'object') return;
  if (isBlob(body)) meetBlob(body);
  else if (kindOf(body) === 'FormData') {
    for (const pair of body.entries()) if (typeof pair[1] !== 'string') meetBlob(pair[1]);
  }
}

// Slices, streams and form entries of the page's Blobs keep their stamp.
function noteBlobBirths(R) {
  const bp = R.Blob && R.Blob.prototype;
  const wrap = function (proto, name, after) {
    const orig = proto && proto[name];
    if (typeof orig !== 'function' || gateFns.has(orig)) return;
    const fn = { [name]: function () {
      const out = orig.apply(this, arguments);
      const self = this;
      const args = arguments;
      guard(function () { after(self, out, args); });
      return out;
    } }[name];
    gateFns.add(fn);
    Object.defineProperty(proto, name, { value: fn, writable: true, enumerable: true, configurable: true });
  };
  wrap(bp, 'slice', function (b, out) { bornFrom(out, b); });
  wrap(bp, 'stream', function (b, out) { bornFrom(out, b); });
  // A form keeps its own File for a Blob given with a name (or not a File):
  // the entry just added is the last of its name.
  const entry = function (fd, out, args) {
    if (args.length < 2 || !isBlob(args[1])) return;
    const all = fd.getAll(args[0]);
    bornFrom(all[all.length - 1], args[1]);
  };
  const fp = R.FormData && R.FormData.prototype;
  wrap(fp, 'append', entry);
  wrap(fp, 'set', entry);
}

// ---- texts that left while a probe's answer was out ----
// While the answer to a probe of the box can still come, the site may send
// the text itself (a listener of its own that runs before the gates, or a
// press the gate let go for want of an answer), and nothing can stop it then.
// So each request the gate lets go unread meanwhile is searched, as it was
// made at the call, for the texts being asked about: an answer that comes
// afterwards is never filed or shown as stopping what already left.
// Every request passes here, so the search is kept cheap and never delays or
// changes a request: during the probe's own wait the first LEFT_HEAD bytes
// of each body are searched (text at once; Blobs and byte copies later, one
// body after another, a piece at a time as it is read), within LEFT_BUDGET
// bytes for each probe; after that wait, while a late answer may still come,
// only what is searched at no cost (the address, text and form fields) is.
// Whatever is not searched (a stream, the rest of a big body, a body past
// the budget, a file after the wait) may carry the text, and counts so,
// unless its bytes were fixed before the text was in the box (a file chosen
// earlier, or cut from one, which is not read at all).

// Probes: {text, at, from (a time the text was not yet in the box), waitEnds
// (its ask's own wait), answered, found (a request carried the text), unseen
// (one went that could hold it and was not wholly searched), reads (searches
// of bodies still under way)}.
const probesOut = [];
const PROBES_KEPT = 32;
const LEFT_HEAD = 1 << 20;
const LEFT_BUDGET = 4 << 20;
const LEFT_SLICE = 256 << 10;
// What is left of the budget of the newest probe, and which budget it is.
let leftBudget = 0;
let leftEpoch = 0;
// The reads of Blobs and byte copies, one after another.
let leftChain = Promise.resolve();

// Counts a probe out; the function returned is called when its answer came.
// from: a time the text was not yet in the box (0 when not known).
function probeOut(text, from) {
  const t = now();
  for (let i = probesOut.length - 1; i >= 0; i--) {
    // Kept while a press let go before a late answer may still ask.
    if (t - probesOut[i].waitEnds > 2 * LATE_LIFE) probesOut.splice(i, 1);
  }
  const p = { text: text, at: t, from: Number(from) || 0, waitEnds: t + CFG.askTimeout, answered: false, found: false, unseen: false, reads: [] };
  probesOut.push(p);
  while (probesOut.length > PROBES_KEPT) probesOut.shift();
  leftBudget = LEFT_BUDGET;
  leftEpoch++;
  return function () { p.answered = true; };
}

// Takes up to n bytes of the budget; what it gave.
function leftTake(n) {
  const take = Math.max(0, Math.min(n, LEFT_HEAD, leftBudget));
  leftBudget -= take;
  return take;
}

// A request the network gate let go without reading (nothing was open for
// it): url, and the body as given at the call (input a request object whose
// own body goes, when body is absent).
function noteUnread(url, body, input) {
  guard(function () { meetBody(body); });
  if (!probesOut.length) return;
  const t = now();
  const out = [];
  let reads = false;
  for (let i = 0; i < probesOut.length; i++) {
    const p = probesOut[i];
    if (p.answered || t - p.waitEnds >= LATE_LIFE) continue;
    out.push(p);
    if (t < p.waitEnds) reads = true;
  }
  if (!out.length) return;
  const needles = [];
  for (let i = 0; i < out.length; i++) {
    const x = out[i].text;
    if (needles.some(function (n) { return n.ref === x; })) continue;
    needles.push({ what: 'left', ref: x, encs: encodingsOf(x).map(function (e) { return e.enc; }), hit: false });
  }
  const scan = makeScan(needles);
  // The probes whose text went unsearched in this request.
  const unseen = [];
  const miss = function (list) {
    for (let i = 0; i < list.length; i++) if (unseen.indexOf(list[i]) < 0) unseen.push(list[i]);
  };
  // The probes whose text v can hold: all, unless v's bytes were fixed
  // before the text was in the box.
  const mayHold = function (v) {
    const born = bornOf(v);
    if (born === undefined) return out;
    return out.filter(function (p) { return !(born < p.from); });
  };
  const parts = [];
  let request = null;
  let requestFor = out;
  const text = function (s, free) {
    const take = free ? Math.min(s.length, LEFT_HEAD) : leftTake(s.length);
    if (take < s.length) miss(out);
    if (take > 0) scanFeed(scan, take < s.length ? s.slice(0, take) : s);
  };
  // A Blob or bytes: read later, during a probe's wait only.
  const part = function (p, size) {
    if (!size) return;
    const holds = mayHold(p);
    if (!holds.length) return;
    const take = reads ? leftTake(size) : 0;
    if (take < size) miss(holds);
    if (!take) return;
    // Bytes are copied now: the page may reuse its buffer once the request is made.
    if (isBlob(p)) parts.push({ blob: p, take: take });
    else parts.push({ bytes: p.slice(0, take), take: take });
  };
  text(String(url || ''), true);
  if (body != null) {
    const k = typeof body === 'object' ? kindOf(body) : 'String';
    if (k === 'Blob' || k === 'File') part(body, body.size);
    else if (k === 'ArrayBuffer' || k === 'SharedArrayBuffer' || ArrayBuffer.isView(body)) {
      const view = ArrayBuffer.isView(body) ? new Uint8Array(body.buffer, body.byteOffset, body.byteLength) : new Uint8Array(body);
      part(view, view.byteLength);
    } else if (k === 'FormData') {
      for (const pair of body.entries()) {
        if (typeof pair[1] === 'string') text(pair[0] + '=' + pair[1]);
        else part(pair[1], pair[1].size);
      }
    } else if (k === 'ReadableStream') miss(mayHold(body));
    else text(String(body));
  } else if (input) {
    // A request object's own body: one made with a body the gate saw end is
    // read from a copy; any other may be a stream.
    requestFor = mayHold(input);
    if (requestFor.length) {
      if (finiteRequests.has(input) && reads) request = input;
      else if (streamRequests.has(input) || finiteRequests.has(input) || input.body != null) miss(requestFor);
    }
  }
  const settle = function () {
    for (let i = 0; i < out.length; i++) {
      const p = out[i];
      if (needles.some(function (n) { return n.hit && n.ref === p.text; })) p.found = true;
    }
  };
  settle();
  for (let i = 0; i < unseen.length; i++) unseen[i].unseen = true;
  if (!parts.length && !request) return;
  const ended = function (cut) {
    settle();
    if (cut) for (let i = 0; i < requestFor.length; i++) requestFor[i].unseen = true;
  };
  let reading;
  if (request) {
    reading = leftReadRequest(scan, request).then(ended, function () {
      swallowed++;
      ended(true);
    });
  } else {
    // A part that could not be read may have held any of the texts it was
    // read for.
    requestFor = [];
    for (let i = 0; i < parts.length; i++) {
      const holds = mayHold(parts[i].blob || parts[i].bytes);
      for (let j = 0; j < holds.length; j++) if (requestFor.indexOf(holds[j]) < 0) requestFor.push(holds[j]);
    }
    reading = leftChain.then(function () { return leftReadParts(scan, parts); }).then(function () { ended(false); }, function () {
      swallowed++;
      ended(true);
    });
    leftChain = reading;
  }
  for (let i = 0; i < out.length; i++) out[i].reads.push(reading);
  reading.then(function () {
    for (let i = 0; i < out.length; i++) {
      const at = out[i].reads.indexOf(reading);
      if (at >= 0) out[i].reads.splice(at, 1);
    }
  });
}

// noteUnread for a fetch the network gate let go unread.
function fetchUnread(R, input, init) {
  if (!probesOut.length) return;
  const isRequest = isRequestOf(W, input) || (R !== W && isRequestOf(R, input));
  const body = init && init.body != null ? init.body : null;
  noteUnread(isRequest ? input.url : input, body, body == null && isRequest ? input : null);
}

// Searches one slice of a body with the end of the one before it, so a text
// cut between two slices is found; the tail to keep for the next.
function leftSearch(scan, tail, hay) {
  const seam = new Uint8Array(tail.length + Math.min(hay.length, scan.overlap));
  seam.set(tail, 0);
  seam.set(hay.subarray(0, seam.length - tail.length), tail.length);
  if (tail.length) scanFeedBytes(scan, seam, 0, tail.length);
  scanFeedBytes(scan, hay, 0, hay.length);
  return keepEnd(tail, hay, scan.overlap);
}

function allHit(scan) {
  return scan.needles.every(function (n) { return n.hit; });
}

// The parts' heads, a piece at a time: a promise. A Blob is read from its
// stream, not sliced: each slice is a new Blob the browser must register, and
// while the browser was busy with the very uploads being searched, the slices
// held the page's main thread for tenths of a second.
function leftReadParts(scan, parts) {
  let i = 0;
  const part = function () {
    if (i >= parts.length || allHit(scan)) return undefined;
    const p = parts[i++];
    let tail = new Uint8Array(0);
    if (p.bytes || typeof NATIVE.stream !== 'function') {
      // Bytes copied at the call, or a Blob where Blobs have no stream.
      const slice = function (at) {
        if (at >= p.take || allHit(scan)) return part();
        const end = Math.min(p.take, at + LEFT_SLICE);
        const got = p.bytes ? Promise.resolve(p.bytes.subarray(at, end))
          : p.blob.slice(at, end).arrayBuffer().then(function (b) { return new Uint8Array(b); });
        return got.then(function (hay) {
          tail = leftSearch(scan, tail, hay);
          return yieldTask().then(function () { return slice(end); });
        });
      };
      return slice(0);
    }
    const reader = NATIVE.stream.call(p.blob).getReader();
    let seen = 0;
    const read = function () {
      if (seen >= p.take || allHit(scan)) return undefined;
      return reader.read().then(function (r) {
        if (r.done) return undefined;
        const chunk = r.value instanceof Uint8Array ? r.value : new Uint8Array(r.value);
        const hay = chunk.subarray(0, Math.min(chunk.length, p.take - seen));
        seen += hay.length;
        return search(hay, 0);
      });
    };
    // A chunk as long as the browser cares to hand over, a slice at a turn.
    const search = function (hay, at) {
      if (at >= hay.length) return read();
      const end = Math.min(hay.length, at + LEFT_SLICE);
      tail = leftSearch(scan, tail, hay.subarray(at, end));
      return end < hay.length ? yieldTask().then(function () { return search(hay, end); }) : read();
    };
    const done = function () {
      try { reader.cancel().catch(function () {}); } catch (e) { /* already done */ }
    };
    return read().then(function () {
      done();
      return part();
    }, function (err) {
      done();
      throw err;
    });
  };
  return Promise.resolve().then(part);
}

// A request object's body from a copy, up to the head the budget gives, at
// once (a copy not read holds what the request itself has read); a promise of
// whether some of it went unsearched.
function leftReadRequest(scan, req) {
  const epoch = leftEpoch;
  const take = leftTake(LEFT_HEAD);
  if (!take) return Promise.resolve(true);
  let reader;
  try {
    reader = req.clone().body.getReader();
  } catch (e) {
    return Promise.resolve(true);
  }
  let seen = 0;
  let tail = new Uint8Array(0);
  const read = function () {
    return reader.read().then(function (r) {
      if (r.done) return false;
      const chunk = r.value instanceof Uint8Array ? r.value : new Uint8Array(r.value);
      const hay = chunk.subarray(0, Math.max(0, take - seen));
      seen += hay.length;
      if (hay.length) tail = leftSearch(scan, tail, hay);
      if (hay.length < chunk.length) return true;
      if (allHit(scan)) return false;
      return read();
    });
  };
  return read().then(function (cut) {
    try { reader.cancel().catch(function () {}); } catch (e) { /* already done */ }
    // What the body did not use goes back to the budget it came from.
    if (epoch === leftEpoch) leftBudget += Math.max(0, take - seen);
    return cut;
  });
}

// Whether an unread request since `since` carried the text: "sent" (one was
// seen carrying it), "maybe" (one went that could hold it and was not wholly
// searched) or "" (none that could hold it went), or a promise of one of
// these while a body is still being searched.
function leftSince(since, text) {
  let reading = [];
  let maybe = false;
  for (let i = 0; i < probesOut.length; i++) {
    const p = probesOut[i];
    if (p.text !== text || p.at < since) continue;
    if (p.found) return 'sent';
    if (p.unseen) maybe = true;
    reading = reading.concat(p.reads);
  }
  if (reading.length) return Promise.all(reading).then(function () { return leftSince(since, text); });
  return maybe ? 'maybe' : '';
}

// When the newest probe of the text was made; -1 when none is kept.
function lastProbeAt(text) {
  for (let i = probesOut.length - 1; i >= 0; i--) if (probesOut[i].text === text) return probesOut[i].at;
  return -1;
}

// leftSince for the newest probe of the text.
function leftBeforeAnswer(text) {
  const at = lastProbeAt(text);
  return at < 0 ? '' : leftSince(at, text);
}

// Why a press found "maybe" is not known to have been stopped.
const LEFT_UNSEARCHED = 'a request that went before the answer was not wholly searched, so it may have carried this';

// Whether an XMLHttpRequest was opened to wait for its answer, and where
// each one goes.
const syncRequests = new WeakSet();
const openedRequests = new WeakMap();

function noteSyncRequests(R) {
  const proto = R.XMLHttpRequest && R.XMLHttpRequest.prototype;
  if (!proto || typeof proto.open !== 'function' || gateFns.has(proto.open)) return;
  guard(function () { hookControls(R, proto); });
  const orig = proto.open;
  const open = function open(method, url, async) {
    guard(function () { reopened(this); }.bind(this));
    const out = orig.apply(this, arguments);
    try {
      openedRequests.set(this, String(url));
      if (arguments.length > 2 && !async) syncRequests.add(this);
      else syncRequests.delete(this);
    } catch (e) { /* not a request object */ }
    return out;
  };
  gateFns.add(open);
  proto.open = open;
}

// The page's controls over a request object, answered by the gate while it
// holds the send: abort, the state it shows and its timeout.
function hookControls(R, proto) {
  const abortFn = proto.abort;
  if (typeof abortFn === 'function' && !gateFns.has(abortFn)) {
    const abort = function abort() {
      const hold = heldSends.get(this);
      if (hold) {
        endHeld(this, hold, 'abort');
        return undefined;
      }
      // A request the gate ended on its timeout is done; abort makes it unsent.
      if (shownState.get(this) === 4) shownState.set(this, 0);
      return abortFn.apply(this, arguments);
    };
    gateFns.add(abort);
    proto.abort = abort;
  }
  const state = Object.getOwnPropertyDescriptor(proto, 'readyState');
  if (state && typeof state.get === 'function' && state.configurable && !gateFns.has(state.get)) {
    const get = state.get;
    const getter = Object.getOwnPropertyDescriptor({
      get readyState() { return shownState.has(this) ? shownState.get(this) : get.call(this); },
    }, 'readyState').get;
    gateFns.add(getter);
    Object.defineProperty(proto, 'readyState', { get: getter, set: state.set, enumerable: state.enumerable, configurable: true });
  }
  const timeout = Object.getOwnPropertyDescriptor(proto, 'timeout');
  if (timeout && typeof timeout.get === 'function' && typeof timeout.set === 'function' && timeout.configurable && !gateFns.has(timeout.get)) {
    if (!realTimeout) realTimeout = { get: timeout.get, set: timeout.set };
    const own = { get: timeout.get, set: timeout.set };
    const acc = Object.getOwnPropertyDescriptor({
      get timeout() {
        const t = shownTimeout.get(this);
        return t ? t.value : own.get.call(this);
      },
      set timeout(v) {
        const t = shownTimeout.get(this);
        if (!t) {
          own.set.call(this, v);
          const hold = heldSends.get(this);
          if (hold) armHeld(this, hold);
          return;
        }
        // Sent after a hold: the real timeout runs from the real send.
        own.set.call(this, v);
        const ms = own.get.call(this);
        t.value = ms;
        own.set.call(this, ms > 0 ? Math.max(1, ms - t.held) : 0);
      },
    }, 'timeout');
    gateFns.add(acc.get);
    Object.defineProperty(proto, 'timeout', { get: acc.get, set: acc.set, enumerable: timeout.enumerable, configurable: true });
  }
}

// For a request none of whose message the gate judges, while an outcome is
// open: null (go as made), {refuse}, or {send, wait} (go with the body taken
// at the call, once the promise wait, if any, has settled: {refuse} or {}).
// body: the body given at the call; request: a request object whose own body
// goes; url: where it goes; hold: whether the request may be held for a read.
function openRead(R, url, body, request, hold) {
  if (!openNow()) return null;
  const scan = makeScan(openNeedles());
  if (!scan.needles.length) return null;
  const taken = takeBody(R, body);
  scan.unread = taken.unread;
  let decided = url ? scanFeed(scan, String(url)) : false;
  for (let i = 0; i < taken.texts.length && !decided; i++) decided = scanFeed(scan, taken.texts[i]);
  let reading = null;
  if (!decided) {
    if (body == null && request) {
      if (streamRequests.has(request)) scan.unread = UNREAD_STREAM;
      else reading = function () { return scanRequest(scan, request); };
    } else if (taken.parts.length) {
      if (hold) reading = function () { return scanParts(scan, taken.parts); };
      else scan.unread = UNREAD_SYNC;
    }
  }
  if (!reading) {
    const out = scanAct(scan);
    return out.refuse ? out : { send: taken.send };
  }
  // The presses still owed a row (as they were when the request was made) wait
  // for this read, and so does a box that gives its text up meanwhile (the
  // read may refuse and file it).
  const waiting = scan.owed;
  for (let i = 0; i < waiting.length; i++) waiting[i].reads++;
  gateReads++;
  let counted = true;
  const done = function () {
    if (!counted) return;
    counted = false;
    for (let i = 0; i < waiting.length; i++) waiting[i].reads--;
    gateReads--;
  };
  // stop: the page gave up on the request before it went; the search ends
  // there and wait settles at once with {stopped}.
  let stop;
  const stopped = new Promise(function (resolve) {
    stop = function () {
      if (scan.stopped) return;
      scan.stopped = true;
      done();
      resolve({ stopped: true });
    };
  });
  const read = reading().then(function () {
    done();
    return scan.stopped ? { stopped: true } : scanAct(scan);
  }, function (err) {
    done();
    throw err;
  });
  return { send: taken.send, wait: Promise.race([read, stopped]), stop: stop };
}

// Request bodies the gate is reading now.
let gateReads = 0;
// How long a row that a read may still decide waits for it.
const READS_WAIT = 30000;

// Calls fn once no body is being read (or after READS_WAIT): what a read
// refuses it files, and the caller then files nothing of its own.
function afterGateReads(fn) {
  const started = now();
  const check = function () {
    if (gateReads > 0 && now() - started < READS_WAIT) {
      setTimeout(check, 50);
      return;
    }
    guard(fn);
  };
  check();
}

// init with another body, every other member read from init as it is.
function withBody(init, body) {
  if (!init || init.body === body) return init;
  const out = Object.create(init);
  Object.defineProperty(out, 'body', { value: body, enumerable: true, configurable: true, writable: true });
  return out;
}

// Texts that went and confirmed texts, for the gate: only the same text counts
// (white space aside, which the composer and the site's body do not write
// alike), so a longer message that merely contains a judged text is still
// asked about.
function sameText(a, b) {
  return a === b || flatText(a) === flatText(b);
}

function wentSame(text) {
  for (let i = 0; i < judged.length; i++) {
    if (judged[i].went && sameText(judged[i].text, text)) return true;
  }
  return false;
}

function confirmedSame(text) {
  const t = now();
  for (let i = 0; i < judged.length; i++) {
    const e = judged[i];
    if (e.confirmed && t - e.confirmedAt <= JUDGED_TTL && sameText(e.text, text)) return true;
  }
  return false;
}

// A masked copy the send gate wrote into the box at a press: the masking's
// row stands for its send, so it is not asked about again (a second request
// for it would file a second row); the row is filed here when it is still
// owed. Only the same text counts: a message with more in it is asked about.
function maskedCopy(text) {
  if (!text) return false;
  const t = now();
  for (let i = judged.length - 1; i >= 0; i--) {
    const e = judged[i];
    if (!e.owed || e.owed.dropped || t - e.maskedAt > JUDGED_TTL || !sameText(e.text, text)) continue;
    fileOwed(e.owed);
    return true;
  }
  return false;
}

// Asks about the message a request carries and holds the request until the
// answer: a promise of {refuse}, {body} or {} (the request goes as made).
function judgeText(body, said) {
  const c = clip(said);
  const via = micUsed() ? 'dictation' : '';
  const base = { kind: 'send', via: via, text: c.text, truncated: c.truncated };
  // Filed from here on, so the composer's clear watcher files no second row;
  // it has not gone until the answer lets it.
  withhold(said);
  return ask(Object.assign({ holdable: true, reports: true }, base)).then(function (v) {
    if (blocked(v)) {
      note(Object.assign({ blocked: true }, base));
      say(v.message || 'A rule stopped this message.', 0, v);
      unspend(said);
      return { refuse: true };
    }
    if (v.confirm === true) {
      return say(v.message || 'Check what is in this before you send it.', 0, v).then(function (go) {
        if (!go) {
          note(Object.assign({ cancelled: true, hold: v.hold }, base));
          unspend(said);
          return { refuse: true };
        }
        note(Object.assign({ confirmed: true, hold: v.hold }, base));
        // A site that sends the same text in a second request does not make
        // the person answer again.
        confirmSent(said);
        spend(said);
        return {};
      });
    }
    const red = fullReplacement(v, said);
    if (red !== undefined) {
      const encs = encodingsOf(said);
      for (let i = 0; i < encs.length; i++) {
        if (body.indexOf(encs[i].enc) < 0) continue;
        note(Object.assign({ masked: true }, base));
        say(v.message || 'The values below were taken out before this was sent.', 0, v);
        rememberMask(said, red);
        // Only the masked text went; the original is masked again if it comes back.
        spend(red);
        return { body: replaceAll(body, encs[i].enc, encs[i].wrap(red)) };
      }
      note(Object.assign({ blocked: true }, base));
      say(v.message || 'Quorvel could not safely remove what it found, so this was stopped.', 0, { effect: 'block', found: v.found, subtitle: v.subtitle });
      return { refuse: true };
    }
    note(base);
    spend(said);
    return {};
  }).catch(function (err) {
    if (ownAborts.has(err)) throw err;
    note(Object.assign({ unstoppable: true, opaque: 'this message could not be judged here: ' + (err && err.message) }, base));
    spend(said);
    return {};
  });
}

// Whether the gate asks about a message a cached verdict did not settle.
function mustJudge(said, hit) {
  if (!said || confirmedSame(said)) return false;
  // A probe cannot be held, so a warning is asked again here where it can;
  // any other cached verdict stands.
  if (hit) return hit.entry.verdict.effect === 'warn' && !wentSame(said);
  return true;
}

// ---- fetch ----

function sameOrigin(url) {
  try {
    // An opaque origin ("null", a sandboxed frame) is nobody's own: data: and
    // blob: addresses would match it.
    // A frame that belongs to the page resolves against the page's address.
    const own = pageLocation().origin;
    return own !== 'null' && new URL(String(url), document.baseURI || W.location.href).origin === own;
  } catch (e) {
    return false;
  }
}

// The "authorization" value among headers of any shape the page may pass.
function authorizationIn(headers) {
  if (!headers || typeof headers !== 'object') return '';
  let found = '';
  if (typeof headers.get === 'function' && typeof headers.forEach === 'function') {
    found = headers.get('authorization') || '';
  } else if (Array.isArray(headers)) {
    for (let i = 0; i < headers.length; i++) {
      const p = headers[i];
      if (p && String(p[0]).toLowerCase() === 'authorization' && p[1]) found = String(p[1]);
    }
  } else {
    const keys = Object.keys(headers);
    for (let i = 0; i < keys.length; i++) {
      if (keys[i].toLowerCase() === 'authorization' && headers[keys[i]]) found = String(headers[keys[i]]);
    }
  }
  return found;
}

function isRequestOf(realm, input) {
  return !!realm && typeof realm.Request === 'function' && input instanceof realm.Request;
}

// The site's credential is read only from calls to the page's own origin, so
// a third party's token is never replayed to the site, nor the site's to anyone.
function takeCredential(R, input, init) {
  const isRequest = isRequestOf(W, input) || (R !== W && isRequestOf(R, input));
  const url = isRequest ? input.url : input;
  if (!sameOrigin(url)) return;
  if (isRequest) {
    const v = authorizationIn(input.headers);
    if (v) siteAuth = v;
  }
  const v = authorizationIn(init && init.headers);
  if (v) siteAuth = v;
}

// What the gate does with a fetch, decided at once: null (let it go as made),
// {refuse}, {body} (go now with this body) or {hold} (read library files back
// and/or ask about the message first).
function planFetch(R, input, init) {
  takeCredential(R, input, init);
  const body = init ? init.body : undefined;
  if (typeof body !== 'string' || !body) return null;
  const said = sentText(body);
  const open = openPlan(body, said);
  if (open) return open;
  const hit = pendingHit(body, said);
  const done = decide(body, hit);
  if (done) return done;
  const files = libraryFiles(body);
  const judge = !maskedCopy(said) && mustJudge(said, hit);
  if (!files.length && !judge) return null;
  return { hold: { files: files, said: judge ? said : '', body: body } };
}

// The library files, then the message; {refuse}, {body} or {}.
function holdFetch(hold) {
  const first = hold.files.length ? askLibrary(hold.files) : Promise.resolve(true);
  return first.then(function (go) {
    if (!go) return { refuse: true };
    return hold.said ? judgeText(hold.body, hold.said) : {};
  });
}

// Only the gate's own steps fail open: its own refusal stands, anything else
// lets the request go as made.
function failOpen(work) {
  return work.catch(function (err) {
    if (ownAborts.has(err)) return { refuse: true };
    swallowed++;
    return {};
  });
}

// openRead for a fetch: init's body, else a request object's own (read from
// a copy; a request object cannot change once made).
function openFetch(R, input, init) {
  const isRequest = isRequestOf(W, input) || (R !== W && isRequestOf(R, input));
  const url = isRequest ? input.url : input;
  const body = init && init.body != null ? init.body : null;
  let request = null;
  if (body == null && isRequest) {
    const m = String(input.method || 'GET').toUpperCase();
    if (m !== 'GET' && m !== 'HEAD' && input.body) request = input;
  }
  return openRead(R, url, body, request, true);
}

// The abort signal a fetch answers to: init's when it names one (null for
// none), else the request object's own.
function signalOf(R, input, init) {
  if (init && init.signal !== undefined) return init.signal || null;
  if (isRequestOf(W, input) || (R !== W && isRequestOf(R, input))) return input.signal || null;
  return null;
}

// A held fetch settles as the browser's does when its signal aborts: at once,
// rejected with the signal's reason; stop ends the gate's work for it, and
// the request is never made. work: a promise of what the gate decided.
function abortable(signal, work, stop) {
  if (!signal || typeof signal.addEventListener !== 'function') return work;
  return new Promise(function (resolve, reject) {
    const onAbort = function () {
      if (stop) guard(stop);
      reject(signal.reason);
    };
    signal.addEventListener('abort', onAbort, { once: true });
    const off = function () { signal.removeEventListener('abort', onAbort); };
    work.then(function (v) {
      off();
      resolve(v);
    }, function (err) {
      off();
      reject(err);
    });
  });
}

// The gate's fetch in realm R (the page, or one of its same-origin frames),
// over that realm's own fetch.
function gateFetch(R, orig, args) {
  const input = args[0];
  const init = args[1];
  let signal = null;
  try {
    signal = signalOf(R, input, init);
  } catch (e) {
    swallowed++;
  }
  // Already aborted: the browser refuses it without making it.
  if (signal && signal.aborted) return orig.apply(R, args);
  let plan;
  try {
    plan = planFetch(R, input, init);
  } catch (e) {
    swallowed++;
    plan = null;
  }
  if (!plan) {
    let held = null;
    try {
      held = openFetch(R, input, init);
    } catch (e) {
      swallowed++;
    }
    if (!held) {
      guard(function () { fetchUnread(R, input, init); });
      return orig.apply(R, args);
    }
    if (held.refuse) return Promise.reject(gateAbort(R));
    const made = withBody(init, held.send);
    const go = function () { return made === init ? orig.apply(R, args) : orig.call(R, input, made); };
    if (!held.wait) return go();
    return abortable(signal, failOpen(held.wait), held.stop).then(function (out) {
      if (out && out.refuse) throw gateAbort(R);
      return go();
    });
  }
  if (plan.refuse) return Promise.reject(gateAbort(R));
  if (plan.body !== undefined) return orig.call(R, input, Object.assign({}, init, { body: plan.body }));
  // The page's fetch is called once, outside the gate's own steps, so its own
  // failure reaches the page as it is.
  return abortable(signal, failOpen(Promise.resolve(plan.hold).then(holdFetch)), null).then(function (out) {
    if (out.refuse) throw gateAbort(R);
    if (out.body !== undefined) return orig.call(R, input, Object.assign({}, init, { body: out.body }));
    return orig.apply(R, args);
  });
}

// ---- the request object ----

// A request object whose send the gate holds has not been sent, so the
// browser's own abort, open and timeout cannot reach it: the gate answers
// them as the browser answers them for a request under way, and the send is
// never made. xhr -> {R, stop (ends the gate's work), at (when the page
// sent), timer, ended}.
const heldSends = new WeakMap();
// The state a request object shows once the gate ended its held send (the
// real one still says "opened"): xhr -> readyState.
const shownState = new WeakMap();
// The timeout the page set on a request sent after a hold, whose real one
// was shortened by the time held: xhr -> {value, held}.
const shownTimeout = new WeakMap();

function progressEvent(R, type) {
  try {
    return new R.ProgressEvent(type, { lengthComputable: false, loaded: 0, total: 0 });
  } catch (e) {
    return new R.Event(type);
  }
}

function fire(R, target, type) {
  guard(function () { target.dispatchEvent(type === 'readystatechange' ? new R.Event(type) : progressEvent(R, type)); });
}

// Holds xhr's send. Its start (loadstart) is told by the browser when the
// request is made, or by endHeld when the page ends it first.
function holdSend(R, xhr, stop) {
  const hold = { R: R, stop: stop || null, at: now(), timer: 0, ended: false };
  heldSends.set(xhr, hold);
  armHeld(xhr, hold);
  return hold;
}

// The page's timeout runs from its send, held or not.
function armHeld(xhr, hold) {
  clearTimeout(hold.timer);
  const ms = guard(function () { return Number(realTimeout.get.call(xhr)) || 0; }, 0);
  if (ms <= 0) return;
  hold.timer = setTimeout(function () {
    if (heldSends.get(xhr) === hold) endHeld(xhr, hold, 'timeout');
  }, Math.max(0, hold.at + ms - now()));
}

// The hold is over: the gate sends or refuses.
function releaseHeld(xhr, hold) {
  if (heldSends.get(xhr) === hold) heldSends.delete(xhr);
  clearTimeout(hold.timer);
}

// The page ended a held send by abort or its timeout: the events a request
// started and then given up gets, and the send never made.
function endHeld(xhr, hold, type) {
  releaseHeld(xhr, hold);
  hold.ended = true;
  if (hold.stop) guard(hold.stop);
  const R = hold.R;
  // The upload is told too: where the page does not listen on it, nobody
  // hears (a listener of the gate's own there would change the request).
  const up = guard(function () { return xhr.upload; }, null);
  fire(R, xhr, 'loadstart');
  if (up) fire(R, up, 'loadstart');
  shownState.set(xhr, 4);
  fire(R, xhr, 'readystatechange');
  if (up) {
    fire(R, up, type);
    fire(R, up, 'loadend');
  }
  fire(R, xhr, type);
  fire(R, xhr, 'loadend');
  if (type === 'abort' && shownState.get(xhr) === 4) shownState.set(xhr, 0);
}

// A page opening the request again ends a held send silently, as it ends one
// under way; what the gate showed of it is over.
function reopened(xhr) {
  const hold = heldSends.get(xhr);
  if (hold) {
    releaseHeld(xhr, hold);
    hold.ended = true;
    if (hold.stop) guard(hold.stop);
  }
  shownState.delete(xhr);
  const t = shownTimeout.get(xhr);
  if (t) {
    shownTimeout.delete(xhr);
    guard(function () { realTimeout.set.call(xhr, t.value); });
  }
}

// Sends a held request; its timeout runs from the page's send.
function sendHeld(xhr, hold, orig, body) {
  releaseHeld(xhr, hold);
  const held = now() - hold.at;
  guard(function () {
    const ms = Number(realTimeout.get.call(xhr)) || 0;
    if (ms > 0 && held > 0) {
      shownTimeout.set(xhr, { value: ms, held: held });
      realTimeout.set.call(xhr, Math.max(1, ms - held));
    }
  });
  orig.call(xhr, body);
}

// The native accessors the gate answers through.
let realTimeout = null;

function abortLater(R, xhr) {
  setTimeout(function () {
    guard(function () {
      const e = typeof R.ProgressEvent === 'function' ? new R.ProgressEvent('abort') : new R.Event('abort');
      xhr.dispatchEvent(e);
    });
  }, 0);
}

// As for fetch, without library files; {ask} holds the send for the answer.
function planSend(body) {
  if (typeof body !== 'string' || !body) return null;
  const said = sentText(body);
  const open = openPlan(body, said);
  if (open) return open;
  const done = decide(body, pendingHit(body, said));
  if (done) return done;
  // Every cached verdict decide did not carry out is asked about again here;
  // a message a gate already let out and filed is left alone. One that was
  // refused, cancelled, masked or is still being asked about is asked again.
  if (!said || maskedCopy(said) || wentSame(said) || confirmedSame(said)) return null;
  return { ask: said };
}

// The gate's send in realm R, over that realm's own send.
function gateSend(R, orig, xhr, args) {
  const body = args[0];
  guard(function () { noteSyncRequests(R); });
  // Sent and held, or ended by the gate as the browser would end it: the
  // browser's send refuses a request in either state.
  if (heldSends.has(xhr) || shownState.has(xhr)) {
    throw new R.DOMException("Failed to execute 'send' on 'XMLHttpRequest': The object's state must be OPENED.", 'InvalidStateError');
  }
  let plan;
  try {
    plan = planSend(body);
  } catch (e) {
    swallowed++;
    plan = null;
  }
  if (!plan) {
    let held = null;
    try {
      // Only a request known to be asynchronous is held; a synchronous one
      // is decided on what can be read at once.
      const hold = openedRequests.has(xhr) && !syncRequests.has(xhr);
      held = openRead(R, openedRequests.get(xhr) || '', body, null, hold);
    } catch (e) {
      swallowed++;
    }
    if (!held) {
      guard(function () { noteUnread(openedRequests.get(xhr), body); });
      return orig.apply(xhr, args);
    }
    if (held.refuse) {
      abortLater(R, xhr);
      return undefined;
    }
    if (!held.wait) return held.send === body ? orig.apply(xhr, args) : orig.call(xhr, held.send);
    const hold = holdSend(R, xhr, held.stop);
    failOpen(held.wait).then(function (out) {
      if (hold.ended) return;
      releaseHeld(xhr, hold);
      if (out && out.refuse) {
        abortLater(R, xhr);
        return;
      }
      guard(function () { sendHeld(xhr, hold, orig, held.send); });
    });
    return undefined;
  }
  if (plan.refuse) {
    abortLater(R, xhr);
    return undefined;
  }
  if (plan.body !== undefined) return orig.call(xhr, plan.body);
  if (syncRequests.has(xhr)) {
    // A synchronous request cannot wait for an answer: it goes, and its row
    // says it could not be judged first.
    guard(function () {
      const c = clip(plan.ask);
      note({ kind: 'send', via: micUsed() ? 'dictation' : '', text: c.text, truncated: c.truncated, unstoppable: true, opaque: 'this message went by a synchronous request, which cannot wait for a verdict' });
      spend(plan.ask);
    });
    return orig.apply(xhr, args);
  }
  const asking = holdSend(R, xhr, null);
  failOpen(Promise.resolve().then(function () { return judgeText(body, plan.ask); })).then(function (out) {
    // The page gave up on the request meanwhile: it is never made.
    if (asking.ended) return;
    releaseHeld(xhr, asking);
    if (out.refuse) {
      abortLater(R, xhr);
      return;
    }
    guard(function () { sendHeld(xhr, asking, orig, out.body !== undefined ? out.body : body); });
  });
  return undefined;
}

installer('netbodies', true, function () {
  noteBlobBirths(W);
  noteStreamRequests(W);
  noteSyncRequests(W);
});

// ---- the gate in the page's own frames ----
// A frame of the page's own origin has its own fetch and request object, which
// the page can reach and send with: a frame made by script (about:blank,
// srcdoc) never loads a document the agent's path sets up in time, or at all.
// Such frames get the page's gate, judged and shown here, from the moment the
// page can reach them: when the frame's element hands out its window, when an
// about:blank frame fires its load while being put in, when a frame loads a
// document, and when the document changes.

// The gate's own functions, so nothing is wrapped twice.
const gateFns = new WeakSet();
// Documents whose frames are watched; frame elements whose document loaded.
const frameDocs = new WeakSet();
const frameLoaded = new WeakSet();
const FRAME_TAGS = ['iframe', 'frame', 'object'];
const FRAME_TYPES = ['HTMLIFrameElement', 'HTMLFrameElement', 'HTMLObjectElement'];

// A hook made on a realm while it showed one document steps aside once the
// realm shows another that has its own copy: the browser keeps a frame's first
// window for the document that loads in it, hooks included, and that
// document's copy hooks it again and judges its requests itself.
function handedOn(R, doc) {
  try {
    return R.document !== doc && ownCopy(R);
  } catch (e) {
    return false;
  }
}

function hookFetch(R) {
  const orig = R.fetch;
  if (typeof orig !== 'function' || gateFns.has(orig)) return;
  const doc = R.document;
  const fetch = function fetch(input, init) {
    if (handedOn(R, doc)) return orig.apply(R, arguments);
    return gateFetch(R, orig, arguments);
  };
  gateFns.add(fetch);
  R.fetch = fetch;
}

function hookSend(R) {
  const proto = R.XMLHttpRequest && R.XMLHttpRequest.prototype;
  if (!proto) return;
  const orig = proto.send;
  if (typeof orig !== 'function' || gateFns.has(orig)) return;
  const doc = R.document;
  const send = function send(body) {
    if (handedOn(R, doc)) return orig.apply(this, arguments);
    return gateSend(R, orig, this, arguments);
  };
  gateFns.add(send);
  proto.send = send;
}

// The frame elements' contentWindow and contentDocument hook the frame before
// they hand it out.
function hookFrameGetters(R) {
  const doc = R.document;
  FRAME_TYPES.forEach(function (type) {
    const proto = R[type] && R[type].prototype;
    if (!proto) return;
    ['contentWindow', 'contentDocument'].forEach(function (prop) {
      const d = Object.getOwnPropertyDescriptor(proto, prop);
      if (!d || typeof d.get !== 'function' || !d.configurable || gateFns.has(d.get)) return;
      const get = d.get;
      const getter = Object.getOwnPropertyDescriptor({
        get [prop]() {
          const v = get.call(this);
          if (v && !handedOn(R, doc)) {
            try { hookFrame(prop === 'contentWindow' ? v : v.defaultView); } catch (e) { /* not ours to reach */ }
          }
          return v;
        },
      }, prop).get;
      gateFns.add(getter);
      Object.defineProperty(proto, prop, { get: getter, set: d.set, enumerable: d.enumerable, configurable: true });
    });
  });
}

// A frame given an address of its own shows a first, empty document until that
// address loads, and the browser keeps the window of that empty document for a
// document of the same origin. Reaching for the window wakes it, and a window
// woken empty does not get the new document's own copy of the script. So such
// a frame is left alone until it has loaded.
function awaitsDocument(el) {
  if (frameLoaded.has(el)) return false;
  if (el.localName === 'iframe' && el.hasAttribute('srcdoc')) return false;
  const src = el.getAttribute(el.localName === 'object' ? 'data' : 'src');
  if (!src || !src.trim()) return false;
  let url;
  try { url = new URL(src.trim(), el.baseURI); } catch (e) { return false; }
  return url.protocol === 'http:' || url.protocol === 'https:';
}

// The frames of R's document that can be reached now.
function sweepFrames(R) {
  const doc = R.document;
  for (let k = 0; k < FRAME_TAGS.length; k++) {
    const list = doc.getElementsByTagName(FRAME_TAGS[k]);
    for (let i = 0; i < list.length; i++) {
      const el = list[i];
      if (!awaitsDocument(el)) hookFrame(el.contentWindow);
    }
  }
}

function watchFrames(R) {
  const doc = R.document;
  if (!doc || frameDocs.has(doc)) return;
  frameDocs.add(doc);
  // Loads do not bubble, but a capture listener on the document meets each
  // one; an about:blank frame's comes while it is being put in.
  doc.addEventListener('load', guarded(function (e) {
    const t = e.target;
    if (!t || FRAME_TAGS.indexOf(t.localName) < 0) return;
    frameLoaded.add(t);
    hookFrame(t.contentWindow);
  }), true);
  if (typeof R.MutationObserver === 'function') {
    new R.MutationObserver(guarded(function () { sweepFrames(R); })).observe(doc, { childList: true, subtree: true });
  }
}

// The gate and the frame watch in realm R.
function gateRealm(R) {
  hookFetch(R);
  hookSend(R);
  hookFrameGetters(R);
  watchFrames(R);
  sweepFrames(R);
}

// A child window gets the gate when the page can reach into it, unless its
// document is of the watched site itself, whose own copy of the script gates it.
function hookFrame(child) {
  if (!child || child === W) return;
  let host;
  let doc;
  try {
    // The browser's own check: a frame of another origin throws here (neither
    // name can be shadowed by a page).
    doc = child.document;
    if (!doc) return;
    host = String(child.location.hostname || '').toLowerCase();
  } catch (e) {
    return;
  }
  guard(function () { watchFrameBody(child, doc); });
  // Already gated for this document.
  if (frameDocs.has(doc) && gateFns.has(child.fetch)) return;
  if (/^about:/i.test(String(child.location.href)) && hasOwn.call(doc, '__qvInstalled')) return;
  if (hostMatches(host, CFG.watch)) {
    if (hasOwn.call(doc, '__qvInstalled')) return;
    // A document of the site still being read in a window kept from the
    // frame's first one: its own copy starts once it is read, and the hooks
    // made on the first one gate it until then.
    if (doc.readyState === 'loading' && gateFns.has(child.fetch)) return;
  }
  gateRealm(child);
}

installer('netgate', true, function () {
  if (typeof W.fetch === 'function') pageFetch = W.fetch;
  gateRealm(W);
});

// A frame of the page's origin with no address of its own (about:blank,
// srcdoc) runs no gate of its own copy. Reading its window through its element
// lets the page's gate, where there is one, hook this document now, before the
// document's own scripts run.
installer('frame', false, function () {
  if (WATCHED) return;
  const el = W.frameElement;
  if (el) return el.contentWindow === W;
});
