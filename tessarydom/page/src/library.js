// ---- Library reads: files a send takes from the assistant's own file store ----
// They are already on the assistant's servers; their contents are read back
// from there with the person's own session, so the rule can judge what is in
// them before the message that uses them goes.

// The longest a library file read may hold the send.
const LIB_WAIT = 3000;

// The site's credential: the last "authorization" value the page sent to its
// own origin, kept in memory only and sent nowhere but back to that origin.
let siteAuth = '';

// The library files a send body attaches: [] when it attaches none.
function libraryFiles(body) {
  if (typeof body !== 'string' || body.indexOf('"attachments"') < 0) return [];
  let doc;
  try { doc = JSON.parse(body); } catch (e) { return []; }
  const messages = doc && Array.isArray(doc.messages) ? doc.messages : [];
  const files = [];
  const sources = [];
  let seen = 0;
  for (let i = 0; i < messages.length; i++) {
    const meta = messages[i] && messages[i].metadata;
    const list = meta && Array.isArray(meta.attachments) ? meta.attachments : [];
    for (let j = 0; j < list.length; j++) {
      const a = list[j];
      if (!a || typeof a !== 'object') continue;
      seen++;
      if (sources.indexOf(a.source) < 0) sources.push(a.source);
      if (a.source !== 'library') continue;
      const type = typeof a.mime_type === 'string' ? a.mime_type : '';
      files.push({
        name: typeof a.name === 'string' ? a.name : '',
        type: type,
        size: typeof a.size === 'number' && a.size > 0 ? Math.floor(a.size) : 0,
        role: roleOf(type),
        fid: typeof a.id === 'string' ? a.id : '',
      });
    }
  }
  if (seen > 0 && files.length === 0) {
    trace('library: a send carried ' + sources.length + ' kind(s) of attachment and none was a library file, sources=' + JSON.stringify(sources));
  }
  return files;
}

function within(ms, work, late) {
  return new Promise(function (resolve) {
    const timer = setTimeout(function () { resolve(late); }, ms);
    work.then(function (v) {
      clearTimeout(timer);
      resolve(v);
    });
  });
}

function hostOf(url) {
  try { return new URL(url).host; } catch (e) { return ''; }
}

// One file read back: {text} or {fail: the reason}.
function readLibraryFile(f) {
  if (!f.fid) return Promise.resolve({ fail: 'the assistant did not name the file it attached' });
  if (f.role === 'image') return Promise.resolve({ fail: 'it is a picture; the words in a library picture are not read back here' });
  const work = (async function () {
    const origin = pageLocation().origin;
    let res;
    try {
      res = await pageFetch.call(W, origin + '/backend-api/files/' + encodeURIComponent(f.fid) + '/download', {
        credentials: 'include',
        headers: { authorization: siteAuth, accept: 'application/json' },
      });
    } catch (e) {
      return { fail: 'the request for it did not complete' };
    }
    if (!res.ok) return { fail: 'the assistant refused to hand it back (' + (res.status || 0) + ')' };
    let doc;
    try { doc = await res.json(); } catch (e) { return { fail: 'the assistant answered with something that was not a download' }; }
    const pick = function (k) { return doc && typeof doc[k] === 'string' && doc[k] ? doc[k] : ''; };
    const addr = pick('download_url') || pick('url') || pick('download_link');
    if (!addr) return { fail: 'the assistant answered without an address for the file' };
    const href = new URL(addr, origin).href;
    const host = hostOf(href) || 'the file store';
    // With the page's cookies first; a store that refuses those (or that a
    // credentialed read may not reach) is tried once without them.
    let first = null;
    try { first = await pageFetch.call(W, href, { credentials: 'include' }); } catch (e) { first = null; }
    let got = first && first.ok ? first : null;
    if (!got) {
      let second;
      try {
        second = await pageFetch.call(W, href, { credentials: 'omit' });
      } catch (e) {
        return { fail: host + ' would not let this page read the download' };
      }
      if (!second.ok) return { fail: 'the file store refused the download (' + ((first && first.status) || second.status || 0) + ' from ' + host + ')' };
      got = second;
    }
    const text = await got.text();
    if (!text) return { fail: 'it came back empty' };
    return { text: text };
  })().catch(function () { return { fail: 'it could not be read back' }; });
  return within(LIB_WAIT, work, { fail: 'the assistant did not hand it back in time' });
}

// All files at once: {text, partial} with some text, else {text: '', reason}.
function libraryText(files) {
  if (!files.length) return Promise.resolve({ text: '', reason: 'the assistant named no file' });
  if (!siteAuth) return Promise.resolve({ text: '', reason: 'this page had not yet made a call this could read its own credential from' });
  return Promise.all(files.map(readLibraryFile)).then(function (results) {
    const texts = [];
    const fails = [];
    for (let i = 0; i < results.length; i++) {
      const f = files[i];
      if (results[i].text) {
        texts.push(files.length > 1 ? '--- ' + (f.name || 'file') + ' ---\n' + results[i].text : results[i].text);
      } else {
        fails.push((f.name || 'a file') + ': ' + results[i].fail);
      }
    }
    if (texts.length) return { text: texts.join('\n'), partial: fails.join('; ') };
    return { text: '', reason: fails.length ? fails.join('; ') : 'none of them could be read' };
  });
}

// Asks about the library files of a send; a promise of true (the message goes
// on to be judged) or false (the request is refused).
function askLibrary(files) {
  return libraryText(files).then(function (read) {
    const c = clip(read.text);
    let bytes = 0;
    for (let i = 0; i < files.length; i++) bytes += files[i].size;
    return ask({
      kind: 'upload', via: 'library', files: files, bytes: bytes,
      text: read.text ? c.text : '', truncated: read.text ? c.truncated : false,
      opaque: (read.text ? read.partial : read.reason) || undefined,
    });
  }).then(function (v) {
    if (v.confirm === true) {
      const detail = { effect: 'warn', confirm: true, title: 'Check before you use this file', subtitle: 'It is already on the assistant\'s servers.', found: v.found };
      return say(v.message || 'Check what is in this before it goes.', 0, detail).then(function (go) {
        if (v.hold) note(go === true ? { kind: 'upload', hold: v.hold, confirmed: true } : { kind: 'upload', hold: v.hold, cancelled: true });
        return go === true;
      });
    }
    if (blocked(v)) {
      say(v.message || 'Files already on the assistant\'s servers are not used here.', 0, {
        effect: 'block', title: 'This file was not used here', subtitle: v.subtitle || 'It was already on the assistant\'s servers.', found: v.found,
      });
      return false;
    }
    return true;
  });
}
