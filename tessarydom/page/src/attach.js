// ---- Attachments ----
// The doors files come through (a paste with files, the file input, the
// browser's file picker, a drop). Files are announced by name, type and size;
// the agent names the ones it wants; those are shipped in pieces and the
// transfer is sealed for the verdict. Where the script holds the files it hands
// them (or their masked copies) back, or keeps them out.

// Bytes of file in one "chunk" note, before base64.
const RAW = 196608;
// The page's wait for a seal and for each piece of a replacement.
const SEAL_WAIT = 30000;

// Events the script itself dispatched when handing files back; a listener that
// meets one lets it through untouched.
const ownPastes = new WeakSet();
const ownEvents = new WeakSet();
function ownPaste(e) {
  return ownPastes.has(e);
}

// What this browser can do to hand a file back: probed at the first file the
// person chooses or drops, not as the page starts (making a file input and a
// DataTransfer costs every watched document a few milliseconds).
let abilities = null;
function probeAbilities() {
  if (abilities) return abilities;
  abilities = { rebuild: false, refill: false };
  if (typeof W.DataTransfer !== 'function' || typeof W.File !== 'function') return abilities;
  abilities.rebuild = guard(function () {
    const dt = new W.DataTransfer();
    dt.items.add(new W.File(['x'], 'x.txt', { type: 'text/plain' }));
    return dt.files.length === 1;
  }, false);
  abilities.refill = abilities.rebuild && guard(function () {
    const input = document.createElement('input');
    input.type = 'file';
    const dt = new W.DataTransfer();
    dt.items.add(new W.File(['x'], 'x.txt', { type: 'text/plain' }));
    input.files = dt.files;
    return !!input.files && input.files.length === 1;
  }, false);
  return abilities;
}

function roleOf(type) {
  const t = String(type || '').toLowerCase();
  return t.indexOf('image/') === 0 && t !== 'image/svg+xml' ? 'image' : 'doc';
}

function isPicture(f) {
  return roleOf(f && f.type) === 'image';
}

// A list of files (a FileList, an array) as an array without empty entries, so
// an announced index is the same index here.
function fileArray(files) {
  const out = [];
  if (!files) return out;
  const n = Number(files.length) || 0;
  for (let i = 0; i < n; i++) {
    const f = files[i];
    if (!f) continue;
    // A file met now cannot hold what is typed from now on.
    meetBlob(f);
    out.push(f);
  }
  return out;
}

// The announced form of the first 20 files.
function describeFiles(files) {
  return fileArray(files).slice(0, 20).map(function (f) {
    return { name: String(f.name || ''), type: String(f.type || ''), size: Number(f.size) || 0, role: roleOf(f.type) };
  });
}

function sizeOf(desc) {
  return desc.reduce(function (n, f) { return n + f.size; }, 0);
}

// The fields of a note about files the page refused before anything was read.
function refusedFiles(kind, files) {
  const desc = describeFiles(files);
  return { kind: kind, via: 'image', files: desc, bytes: sizeOf(desc), blocked: true };
}

// Standard base64 of bytes, built in slices so a large piece does not overflow
// the argument list.
function toBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return W.btoa(bin);
}

function fromBase64(text) {
  try {
    const bin = W.atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch (e) {
    return null;
  }
}

function readBytes(file) {
  if (typeof file.arrayBuffer === 'function') return file.arrayBuffer();
  return new Promise(function (resolve, reject) {
    const r = new W.FileReader();
    r.onload = function () { resolve(r.result); };
    r.onerror = function () { reject(r.error); };
    r.readAsArrayBuffer(file);
  });
}

// Sends one file as "chunk" notes, one piece per task; always resolves.
function ship(xfer, index, file, limit) {
  return new Promise(function (resolve) {
    function fail() {
      guard(function () { note({ kind: 'chunk', xfer: xfer, index: index, seq: 0, last: true, failed: true }); });
      resolve();
    }
    try {
      if (limit > 0 && Number(file.size) > limit) {
        fail();
        return;
      }
      Promise.resolve(readBytes(file)).then(function (buf) {
        const bytes = new Uint8Array(buf);
        if (!bytes.length) {
          fail();
          return;
        }
        let seq = 0;
        let at = 0;
        (function next() {
          try {
            const end = Math.min(at + RAW, bytes.length);
            note({ kind: 'chunk', xfer: xfer, index: index, seq: seq, last: end >= bytes.length, data: toBase64(bytes.subarray(at, end)) });
            seq++;
            at = end;
            if (at >= bytes.length) {
              resolve();
              return;
            }
            setTimeout(next, 0);
          } catch (e) {
            fail();
          }
        })();
      }).catch(fail);
    } catch (e) {
      fail();
    }
  });
}

// Announces the files, ships the wanted ones and seals the transfer; a promise
// of a verdict that always resolves.
function attached(kind, files, holdable) {
  return new Promise(function (resolve) {
    try {
      const list = fileArray(files);
      const desc = describeFiles(list);
      if (!desc.length) {
        resolve(allow());
        return;
      }
      const via = desc.some(function (f) { return f.role === 'image'; }) ? 'image' : '';
      ask({ kind: kind, files: desc, bytes: sizeOf(desc), via: via, holdable: !!holdable, unstoppable: !holdable }).then(function (v) {
        const verdict = v || allow();
        if (!verdict.xfer || !Array.isArray(verdict.want) || !verdict.want.length) return verdict;
        const limit = Number(verdict.limit) || 0;
        const shipping = [];
        verdict.want.forEach(function (i) {
          const f = list[i];
          if (f) shipping.push(ship(verdict.xfer, i, f, limit));
        });
        if (!shipping.length) return verdict;
        return Promise.all(shipping).then(function () {
          return ask({ kind: 'xfer-seal', xfer: verdict.xfer }, SEAL_WAIT);
        }).then(function (s) {
          // A refusal given at the announce stands whatever the seal says.
          return blocked(verdict) ? verdict : (s || allow());
        });
      }).then(resolve, function () { resolve(allow()); });
    } catch (e) {
      resolve(allow());
    }
  });
}

// The seal's verdict with every replacement announced in parts fetched whole.
function collected(v) {
  const files = v && Array.isArray(v.files) ? v.files : [];
  if (!files.some(function (f) { return f && Number(f.parts) > 0; })) return Promise.resolve(v);
  try {
    return Promise.all(files.map(function (f) {
      const parts = Number(f && f.parts) || 0;
      if (parts <= 0) return Promise.resolve(f);
      let data = '';
      let seq = 0;
      function next() {
        if (seq >= parts) return Promise.resolve({ index: f.index, data: data });
        return ask({ kind: 'xfer-part', xfer: v.xfer, index: f.index, seq: seq }, SEAL_WAIT).then(function (p) {
          if (!p || typeof p.data !== 'string' || !p.data) return { index: f.index, data: '' };
          data += p.data;
          seq++;
          return next();
        });
      }
      return next();
    })).then(function (list) {
      return Object.assign({}, v, { files: list });
    }, function () {
      return v;
    });
  } catch (e) {
    return Promise.resolve(v);
  }
}

// The files with the replacements put in, or null when one cannot be built.
function rebuilt(files, v) {
  const list = fileArray(files);
  if (!v || !Array.isArray(v.files) || !v.files.length) return list;
  const out = list.slice();
  for (let k = 0; k < v.files.length; k++) {
    const r = v.files[k];
    const i = parseInt(r && r.index, 10);
    if (!(i >= 0 && i < out.length) || !r || typeof r.data !== 'string' || !r.data) return null;
    const bytes = fromBase64(r.data);
    if (!bytes) return null;
    const old = out[i];
    out[i] = new W.File([bytes], old.name, { type: old.type, lastModified: old.lastModified });
  }
  return out;
}

function hasReplacements(v) {
  return !!v && Array.isArray(v.files) && v.files.length > 0;
}

// ---- Handing files back ----

function liveTarget(target) {
  if (target && target.isConnected) return target;
  const active = deepActive();
  if (active && active.isConnected) return active;
  return document.body;
}

// Whether a file input would take every one of these files.
function accepts(input, files) {
  if (input.disabled) return false;
  const raw = String(input.accept || '').trim();
  if (!raw) return true;
  const entries = raw.toLowerCase().split(',').map(function (s) { return s.trim(); }).filter(Boolean);
  if (entries.indexOf('*') >= 0 || entries.indexOf('*/*') >= 0) return true;
  return files.every(function (f) {
    const name = String(f.name || '').toLowerCase();
    const type = String(f.type || '').toLowerCase();
    return entries.some(function (en) {
      if (en.charAt(0) === '.') return name.length >= en.length && name.slice(name.length - en.length) === en;
      if (en.slice(-2) === '/*') return type.indexOf(en.slice(0, -1)) === 0;
      return type === en;
    });
  });
}

function lastAccepting(node, files) {
  if (!node || typeof node.querySelectorAll !== 'function') return null;
  const inputs = node.querySelectorAll('input[type=file]');
  for (let k = inputs.length - 1; k >= 0; k--) {
    if (accepts(inputs[k], files)) return inputs[k];
  }
  return null;
}

// The site's file input nearest the target that takes these files.
function inputFor(live, files) {
  let node = live;
  for (let i = 0; node && i <= 12; i++) {
    const found = lastAccepting(node, files);
    if (found) return found;
    node = node.parentNode || node.host || null;
  }
  return lastAccepting(document, files);
}

// Puts files into an input and tells the site; false when the input did not
// keep them (a page that replaced the setter).
function refill(input, files) {
  const dt = new W.DataTransfer();
  files.forEach(function (f) { dt.items.add(f); });
  input.files = dt.files;
  if (!input.files || input.files.length !== files.length) return false;
  const e = new W.Event('change', { bubbles: true });
  ownEvents.add(e);
  input.dispatchEvent(e);
  return true;
}

function inputDoor(live, files) {
  const input = inputFor(live, files);
  return !!input && refill(input, files);
}

function pasteDoor(live, files) {
  const dt = new W.DataTransfer();
  files.forEach(function (f) { dt.items.add(f); });
  const init = { clipboardData: dt, bubbles: true, cancelable: true, composed: true };
  let e;
  try {
    e = new W.ClipboardEvent('paste', init);
  } catch (err) {
    e = new W.Event('paste', init);
  }
  if (!e.clipboardData || e.clipboardData.files.length !== files.length) {
    Object.defineProperty(e, 'clipboardData', { value: dt });
  }
  ownPastes.add(e);
  live.dispatchEvent(e);
  return e.defaultPrevented;
}

function dropDoor(live, files) {
  const at = composerFor(live) || live;
  let taken = false;
  ['dragenter', 'dragover', 'drop'].forEach(function (type) {
    const dt = new W.DataTransfer();
    files.forEach(function (f) { dt.items.add(f); });
    const init = { dataTransfer: dt, bubbles: true, cancelable: true, composed: true };
    let e;
    try {
      e = new W.DragEvent(type, init);
    } catch (err) {
      e = new W.Event(type, init);
    }
    if (!e.dataTransfer) Object.defineProperty(e, 'dataTransfer', { value: dt });
    ownEvents.add(e);
    at.dispatchEvent(e);
    if (type === 'drop') taken = e.defaultPrevented;
  });
  return taken;
}

// Hands held files back to the site through the first door that takes them.
function givePicture(target, files) {
  const live = liveTarget(target);
  if (inputDoor(live, files)) {
    trace('picture: handed back through the site file input');
    return true;
  }
  if (pasteDoor(live, files)) {
    trace('picture: no file input took these, so it was handed back as a paste');
    return true;
  }
  if (dropDoor(live, files)) {
    trace('picture: no file input and no paste took these, so it was handed back as a drop');
    return true;
  }
  trace('picture: neither a file input, a paste nor a drop took it');
  return false;
}

// Tells the site a drag it saw begin is over.
function dragEnded(target) {
  const at = target && typeof target.dispatchEvent === 'function' ? target : document.body;
  ['dragleave', 'dragend'].forEach(function (type) {
    const e = new W.Event(type, { bubbles: true, cancelable: true, composed: true });
    ownEvents.add(e);
    at.dispatchEvent(e);
  });
}

const NOT_TAKEN_OUT_FILE = 'The values could not be taken out of this file here, so it was not sent.';
const NOT_PASTED = 'This picture could not be checked, so it was not pasted. It is still on your clipboard.';

// Carries out a seal verdict for held uploads and drops; give(list) hands the
// files back and reports whether a door took them.
function settle(kind, v, files, give) {
  let refused = false;
  let handed = false;
  function report(landed) {
    if (v.hold && v.confirm !== true) note({ kind: kind, hold: v.hold, confirmed: landed, cancelled: !landed });
  }
  function handBack() {
    if (refused || handed) return Promise.resolve();
    handed = true;
    return collected(v).then(function (cv) {
      const list = rebuilt(files, cv);
      if (!list) {
        say(NOT_TAKEN_OUT_FILE, 0, { effect: 'block', title: 'This was not sent', found: v.found });
        return false;
      }
      try {
        return give(list) !== false;
      } catch (e) {
        return false;
      }
    }).then(report, function () { report(false); });
  }
  try {
    if (blocked(v)) {
      refused = true;
      say(v.message || 'A rule stopped this attachment.', 0, v);
      return Promise.resolve();
    }
    if (v.confirm === true) {
      return say(v.message || 'Check what is in this before it goes.', 0, v).then(function (go) {
        if (go) handBack();
        if (v.hold) note({ kind: kind, hold: v.hold, confirmed: go, cancelled: !go });
      });
    }
    return handBack();
  } catch (e) {
    return handBack();
  }
}

// ---- Held pictures ----

function holdPicture(target, files) {
  guard(function () {
    say('Reading this picture before it goes.', SEAL_WAIT, { title: 'One moment', subtitle: 'Nothing has been sent yet.', working: true });
  });
  const notPasted = function () {
    say(NOT_PASTED, 0, { effect: 'block', title: 'This was not pasted' });
  };
  return attached('paste', files, true).then(function (v) {
    const reps = hasReplacements(v) ? v.files.length : 0;
    trace('picture: verdict ' + (v.effect || 'none') + ', files=' + reps + ', timedOut=' + (v.timedOut === true));
    if (blocked(v)) {
      say(v.message || 'A rule stopped this picture.', 0, v);
      return;
    }
    if (v.timedOut === true) {
      trace('picture: no answer came back inside the wait, so it was not pasted');
      notPasted();
      return;
    }
    if (v.confirm === true) {
      return say(v.message || 'Check what is in this before you send it.', 0, v).then(function (go) {
        if (go) handPictureBack(target, files, v, reps);
        if (v.hold) note({ kind: 'paste', via: 'image', hold: v.hold, confirmed: go, cancelled: !go });
      });
    }
    return handPictureBack(target, files, v, reps);
  }).catch(function () {
    trace('picture: the ask threw, so it was not pasted');
    notPasted();
  });
}

function handPictureBack(target, files, v, reps) {
  return collected(v).then(function (cv) {
    let landed = false;
    const list = rebuilt(files, cv);
    if (!list) {
      trace('picture: the replacement would not build, so it was not pasted');
      say('The values could not be taken out of this picture here, so it was not pasted.', 0, { effect: 'block', title: 'This was not pasted', found: v.found });
    } else if (!guard(function () { return givePicture(target, list); }, false)) {
      trace('picture: the hand-back itself failed');
      say('This picture could not be put back into the box. It is still on your clipboard.', 0, { effect: 'block', title: 'This was not pasted' });
    } else {
      landed = true;
      if (reps > 0) say(v.message || 'The values in this picture were painted over before it went.', 0, v);
      else closeCard();
    }
    if (v.hold && v.confirm !== true) note({ kind: 'paste', via: 'image', hold: v.hold, confirmed: landed, cancelled: !landed });
  });
}

// ---- The doors ----

// A stand-in for a pasted file whose bytes are being read now: the clipboard's
// files die with the event, so the read starts while it lasts and a later
// shipment takes the bytes read here.
function copyNow(f) {
  let bytes;
  try {
    bytes = Promise.resolve(readBytes(f));
  } catch (e) {
    bytes = Promise.reject(e);
  }
  // A failed read is reported by the shipment that needs it, as a failed chunk.
  bytes.catch(function () {});
  return {
    name: f.name, type: f.type, size: f.size, lastModified: f.lastModified,
    arrayBuffer: function () { return bytes; },
  };
}

// Files on a pasted clipboard, on every page. True when their handling took
// over the whole paste (the clipboard's text is then not pasted either).
function pasteFiles(e, cd) {
  const files = fileArray(cd.files);
  if (!files.length) return false;
  const picture = files.some(isPicture);
  if (WATCHED && CFG.blockImages && picture) {
    cancelEvent(e);
    say('Pictures are not allowed into this assistant.', 0, { effect: 'block', rule: 'Pictures' });
    note(refusedFiles('paste', files));
    return true;
  }
  if (WATCHED && picture && hostHolds()) {
    cancelEvent(e);
    holdPicture(elementOf(targetOf(e)), files);
    return true;
  }
  if (WATCHED && picture) {
    const held = CFG.holdImages === undefined ? null : CFG.holdImages;
    trace('picture: pasted and NOT held, so no rule can act on it before it lands (holdImages=' + JSON.stringify(held) + ', host=' + HOST + ')');
  }
  // Only the announced files can be wanted, so only they are copied.
  attached('paste', files.slice(0, 20).map(copyNow), false);
  return false;
}

function isFileInput(el) {
  return !!el && el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'file';
}

// The chosen files as the script's own list, for a hold: only a selection of
// real files can be put back through a data transfer, so a list that holds
// anything else (a page's own stand-in for the input's files) is not taken.
function takeFiles(chosen) {
  const taken = chosen.slice();
  return taken.every(function (f) { return f instanceof W.File; }) ? taken : [];
}

function onFileChange(e) {
  if (ownEvents.has(e)) return;
  const input = elementOf(targetOf(e));
  if (!isFileInput(input)) return;
  const chosen = fileArray(input.files);
  if (CFG.blockImages && chosen.some(isPicture)) {
    const refusedNote = refusedFiles('upload', chosen);
    input.value = '';
    cancelEvent(e);
    say('Pictures are not allowed into this assistant, so what you chose was cleared.', 0, { effect: 'block', rule: 'Pictures' });
    note(refusedNote);
    return;
  }
  if (!chosen.length) return;
  const can = probeAbilities();
  if (!can.rebuild || !can.refill) {
    trace('picker: this browser cannot hand a file back, so nothing can be stopped here (rebuild=' + can.rebuild + ', refill=' + can.refill + ')');
    attached('upload', chosen, false);
    return;
  }
  let taken;
  try {
    taken = takeFiles(chosen);
    if (!taken.length) {
      trace('picker: the selection could not be taken off the input, so nothing can be stopped here');
      attached('upload', chosen, false);
      return;
    }
    // The site never sees the selection until the verdict hands it back.
    input.value = '';
    e.stopImmediatePropagation();
    e.stopPropagation();
  } catch (err) {
    attached('upload', chosen, false);
    return;
  }
  attached('upload', taken, true).then(function (v) {
    return settle('upload', v, taken, function (list) { return refill(input, list); });
  });
}

function abortError() {
  try {
    return new W.DOMException('The user aborted a request.', 'AbortError');
  } catch (e) {
    const err = new Error('The user aborted a request.');
    err.name = 'AbortError';
    return err;
  }
}

function wrapPicker() {
  const original = W.showOpenFilePicker;
  if (typeof original !== 'function' || original.__qv) return;
  const wrapped = function () {
    return Promise.resolve(original.apply(this, arguments)).then(function (handles) {
      return Promise.all(Array.prototype.map.call(handles, function (h) { return h.getFile(); })).then(function (files) {
        if (!files.length) return handles;
        return attached('upload', files, true).then(function (v) {
          if (blocked(v)) {
            say(v.message || 'A rule stopped this attachment.', 0, v);
            throw abortError();
          }
          if (hasReplacements(v)) {
            // A copy cannot be handed back through this door.
            say(NOT_TAKEN_OUT_FILE, 0, { effect: 'block', title: 'This was not sent', found: v.found });
            if (v.hold) note({ kind: 'upload', hold: v.hold, confirmed: false, cancelled: true });
            throw abortError();
          }
          if (v.confirm === true) {
            return say(v.message || 'Check what is in this before it goes.', 0, v).then(function (go) {
              if (v.hold) note({ kind: 'upload', hold: v.hold, confirmed: go, cancelled: !go });
              if (!go) throw abortError();
              return handles;
            });
          }
          return handles;
        });
      }, function () {
        return handles;
      });
    });
  };
  wrapped.__qv = true;
  W.showOpenFilePicker = wrapped;
}

// A drop held until the verdict is handed back through the file input or as a
// drop of its own.
function giveDropped(target, list) {
  const live = liveTarget(target);
  if (inputDoor(live, list)) {
    trace('drop: handed back through the site file input');
    return true;
  }
  if (dropDoor(live, list)) {
    trace('drop: handed back as an armed drop sequence');
    return true;
  }
  trace('drop: neither a file input nor a drop took the held file back');
  return false;
}

function onDrop(e) {
  if (ownEvents.has(e)) return;
  const dt = e.dataTransfer;
  if (!dt) return;
  const files = fileArray(dt.files);
  if (CFG.blockImages && files.some(isPicture)) {
    cancelEvent(e);
    dragEnded(elementOf(targetOf(e)));
    say('Pictures are not allowed into this assistant.', 0, { effect: 'block', rule: 'Pictures' });
    note(refusedFiles('drop', files));
    return;
  }
  if (files.length) {
    if (!probeAbilities().rebuild) {
      trace('drop: this browser cannot hand a file back, so nothing can be stopped here');
      attached('drop', files, false);
      return;
    }
    const target = elementOf(targetOf(e));
    if (!target || typeof target.dispatchEvent !== 'function') {
      trace('drop: nothing to hand back or nowhere to hand it to, so nothing can be stopped here (files=' + files.length + ', target=' + !!target + ')');
      attached('drop', files, false);
      return;
    }
    try {
      cancelEvent(e);
      dragEnded(target);
    } catch (err) {
      attached('drop', files, false);
      return;
    }
    attached('drop', files, true).then(function (v) {
      return settle('drop', v, files, function (list) { return giveDropped(target, list); });
    });
    return;
  }
  const text = dt.getData('text/plain');
  if (text && text.length >= CFG.minBytes) {
    const c = clip(text);
    note({ kind: 'drop', text: c.text, truncated: c.truncated, unstoppable: true });
  }
}

installer('attach', true, function () {
  W.addEventListener('change', onWindow(onFileChange), true);
  W.addEventListener('drop', onWindow(onDrop), true);
  guard(wrapPicker);
});
