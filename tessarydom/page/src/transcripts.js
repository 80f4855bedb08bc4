// ---- Transcripts: turns as they settle, spoken turns, session snapshots ----

const SETTLE = 1200;
const VOICE_SETTLE = 2500;
const VOICE_QUIET = 3;
const KEY_TRIES = 10;
const SNAP_LINES = 300;
const SNAP_BYTES = 400 * 1024;
const CONV_TIMEOUT = 4000;
const SNAP_BEAT = 4000;
const TABLE_MAX = 800;

const ANSWER_BODY = '.markdown, .prose, [data-message-content], [class*="markdown"]';
const SR_ONLY = '.cdk-visually-hidden, .sr-only, .visually-hidden, .visuallyhidden, [class*="visually-hidden"], [class*="visuallyhidden"], [class*="sr-only"], [class*="srOnly"]';
const LINE_ATTACH = 'img,svg[class*="icon"],a[download],[data-testid*="attachment"],[data-testid*="file"],[data-testid*="upload"],[class*="attachment"],[class*="file-card"],[class*="file-"],[class*="filename"],[aria-label*="file" i],[aria-label*="attach" i],table,[role="table"],[role="grid"]';
const SPOKEN_FILE = 'img,a[download],[data-testid*="attachment"],[data-testid*="file"],[class*="attachment"],[class*="file-card"],[class*="filename"],[aria-label*="file" i],[aria-label*="attach" i],table,[role="table"],[role="grid"]';

// A table that forgets its oldest entry past TABLE_MAX: a tab may live for
// days across many conversations.
function boundedSet(map, key, value) {
  if (map.has(key)) map.delete(key);
  map.set(key, value);
  while (map.size > TABLE_MAX) map.delete(map.keys().next().value);
}

function holds(el, sel) {
  try { return !!el.querySelector(sel); } catch (e) { return false; }
}

// The text of one turn: its body's rendered text without screen-reader-only
// labels, with the mask memory applied.
function answerText(el) {
  try {
    const body = el.querySelector(ANSWER_BODY) || el;
    let text = String(renderedText(body) || '');
    const labels = el.querySelectorAll(SR_ONLY);
    for (let i = 0; i < labels.length; i++) {
      const label = String(labels[i].textContent || '').trim();
      if (label) text = text.split(label).join('');
    }
    return applyMasks(text).trim();
  } catch (e) {
    return '';
  }
}

// The consecutive turns of one side around index: a reply drawn in pieces.
function runAt(list, index) {
  const side = turnSide(list[index], index);
  let a = index;
  let b = index;
  while (a > 0 && turnSide(list[a - 1], a - 1) === side) a--;
  while (b < list.length - 1 && turnSide(list[b + 1], b + 1) === side) b++;
  return { first: a, els: list.slice(a, b + 1) };
}

function runText(els) {
  const parts = [];
  for (let i = 0; i < els.length; i++) {
    const t = answerText(els[i]);
    if (t) parts.push(t);
  }
  return parts.join('\n\n');
}

function messageIdOf(el, index) {
  return (el && el.getAttribute('data-message-id')) || '#' + index;
}

// The whole thread as ordered lines, or null.
function threadLines() {
  try {
    const conversation = convId();
    if (!conversation) return null;
    const list = turnList();
    const lines = [];
    for (let i = 0; i < list.length;) {
      const run = runAt(list, i);
      const text = runText(run.els);
      const c = clip(text);
      lines.push({
        role: turnSide(list[i], i),
        text: c.text,
        truncated: c.truncated,
        messageId: messageIdOf(run.els[0], run.first),
        pos: run.first + 1,
        empty: !text,
        attach: run.els.some(function (el) { return holds(el, LINE_ATTACH); }),
      });
      i = run.first + run.els.length;
    }
    return lines.length ? { conversation: conversation, lines: lines } : null;
  } catch (e) {
    return null;
  }
}

// ---- The assistants' own conversation endpoints ----

// A read of this page's own origin with the person's session. A credential
// the script holds goes only here: any other origin is refused.
function ownFetch(path, init) {
  try {
    const url = new URL(path, W.location.href);
    if (url.origin !== W.location.origin) return Promise.resolve(null);
    return QVFETCH(url.href, Object.assign({ credentials: 'same-origin' }, init || {})).catch(function () { return null; });
  } catch (e) {
    return Promise.resolve(null);
  }
}

function readJSON(r) {
  if (!r || !r.ok) return Promise.resolve(null);
  return r.json().catch(function () { return null; });
}

// Raw lines ({role, messageId, text, attach}) to a reader's result.
function convResult(raw) {
  const lines = [];
  for (let i = 0; i < raw.length; i++) {
    const l = raw[i];
    if (!l.text && !l.attach) continue;
    const c = clip(l.text);
    lines.push({ role: l.role, messageId: l.messageId, pos: lines.length + 1, text: c.text, truncated: c.truncated, empty: !l.text, attach: !!l.attach });
  }
  return lines.length ? { lines: lines, complete: true } : null;
}

// The access token of the assistant's own session, kept in memory.
let gptToken = '';
function gptSessionToken() {
  if (gptToken) return Promise.resolve(gptToken);
  return ownFetch('/api/auth/session').then(readJSON).then(function (j) {
    gptToken = j && typeof j.accessToken === 'string' ? j.accessToken : '';
    return gptToken;
  });
}

function gptThread(j) {
  const out = [];
  const mapping = j && j.mapping;
  if (!mapping || typeof mapping !== 'object') return out;
  const chain = [];
  const seen = new Set();
  let id = j.current_node;
  while (id && !seen.has(id) && mapping[id]) {
    seen.add(id);
    chain.push(mapping[id]);
    id = mapping[id].parent;
  }
  chain.reverse();
  for (let i = 0; i < chain.length; i++) {
    const node = chain[i];
    const m = node && node.message;
    if (!m) continue;
    const role = m.author && m.author.role;
    if (role !== 'user' && role !== 'assistant') continue;
    const content = m.content || {};
    if (content.content_type === 'user_editable_context') continue;
    const parts = Array.isArray(content.parts) ? content.parts : [];
    const texts = [];
    let attach = false;
    for (let k = 0; k < parts.length; k++) {
      if (typeof parts[k] === 'string') {
        if (parts[k].trim()) texts.push(parts[k]);
      } else {
        attach = true;
      }
    }
    const meta = m.metadata;
    if (meta && Array.isArray(meta.attachments) && meta.attachments.length) attach = true;
    out.push({ role: role, messageId: String(node.id || ''), text: texts.join('\n').trim(), attach: attach });
  }
  return out;
}

function gptConversation(id) {
  const once = function (retry) {
    return gptSessionToken().then(function (token) {
      if (!token) return null;
      return ownFetch('/backend-api/conversation/' + encodeURIComponent(id), {
        headers: { Authorization: 'Bearer ' + token, Accept: 'application/json' },
      }).then(function (r) {
        if (r && r.status === 401 && retry) {
          gptToken = '';
          return once(false);
        }
        return readJSON(r).then(function (j) { return j ? convResult(gptThread(j)) : null; });
      });
    });
  };
  return once(true);
}

let claudeOrgs = null;
let claudeLast = '';
function claudeOrganisations() {
  if (claudeOrgs) return Promise.resolve(claudeOrgs);
  return ownFetch('/api/organizations', { headers: { Accept: 'application/json' } }).then(readJSON).then(function (j) {
    claudeOrgs = [];
    if (Array.isArray(j)) {
      for (let i = 0; i < j.length; i++) {
        const id = j[i] && (j[i].uuid || j[i].id);
        if (id) claudeOrgs.push(String(id));
      }
    }
    return claudeOrgs;
  });
}

function claudeThread(j) {
  const out = [];
  const msgs = j && Array.isArray(j.chat_messages) ? j.chat_messages : [];
  for (let i = 0; i < msgs.length; i++) {
    const m = msgs[i] || {};
    const role = m.sender === 'human' ? 'user' : m.sender === 'assistant' ? 'assistant' : '';
    if (!role) continue;
    const blocks = Array.isArray(m.content) ? m.content : [];
    const texts = [];
    for (let k = 0; k < blocks.length; k++) {
      const b = blocks[k];
      if (b && b.type === 'text' && typeof b.text === 'string' && b.text.trim()) texts.push(b.text);
    }
    const text = texts.length ? texts.join('\n') : typeof m.text === 'string' ? m.text : '';
    const some = function (v) { return Array.isArray(v) && v.length > 0; };
    out.push({ role: role, messageId: String(m.uuid || ''), text: text.trim(), attach: some(m.attachments) || some(m.files) || some(m.files_v2) });
  }
  return out;
}

function claudeConversation(id) {
  return claudeOrganisations().then(function (orgs) {
    const order = claudeLast ? [claudeLast].concat(orgs.filter(function (o) { return o !== claudeLast; })) : orgs.slice();
    const next = function (i) {
      if (i >= order.length) return null;
      const org = order[i];
      return ownFetch('/api/organizations/' + encodeURIComponent(org) + '/chat_conversations/' + encodeURIComponent(id) + '?tree=True', {
        headers: { Accept: 'application/json' },
      }).then(function (r) {
        if (!r || !r.ok) return next(i + 1);
        claudeLast = org;
        return readJSON(r).then(function (j) { return j ? convResult(claudeThread(j)) : null; });
      });
    };
    return next(0);
  });
}

const CONVAPI = (function () {
  if (typeof QVFETCH !== 'function') return undefined;
  const safe = function (fn) {
    return { read: function (id) { try { return fn(id).catch(function () { return null; }); } catch (e) { return Promise.resolve(null); } } };
  };
  if (hostIn(AI.chatgpt)) return safe(gptConversation);
  if (hostIn(AI.claude)) return safe(claudeConversation);
  return undefined;
})();

// ---- Settling turns ----

// Per turn, held weakly: first seen, settle timer, tries waiting for an id.
const turnBook = new WeakMap();
function bookOf(el) {
  let b = turnBook.get(el);
  if (!b) {
    b = { born: 0, timer: 0, tries: 0 };
    turnBook.set(el, b);
  }
  return b;
}

function answering() {
  if (findStop(false)) return true;
  try { return !!document.querySelector('.result-streaming, [data-is-streaming="true"]'); } catch (e) { return false; }
}

function scheduleTurn(el, wait) {
  const b = bookOf(el);
  if (!b.born) b.born = now();
  if (b.timer) clearTimeout(b.timer);
  b.timer = setTimeout(guarded(function () {
    b.timer = 0;
    if (!el.isConnected) return;
    if (answering()) scheduleTurn(el);
    else recordTurn(el);
  }), wait > 0 ? wait : SETTLE);
  scheduleSession();
}

// The longest text filed per conversation and turn key.
const filedLengths = new Map();
let pageGivesIds = false;

function recordTurn(el) {
  const reader = turnReader();
  if (holds(el, reader.sel)) return;
  const list = turnList();
  const index = list.indexOf(el);
  const side = turnSide(el, index >= 0 ? index : undefined);
  if (!side) {
    trace('transcript: a turn whose side the page has not settled yet');
    scheduleTurn(el);
    return;
  }
  if (side !== 'assistant') fileSpoken(el);
  if (index < 0) return;
  const run = runAt(list, index);
  const text = runText(run.els);
  if (!text) return;
  const first = run.els[0];
  const id = first.getAttribute('data-message-id') || '';
  if (!pageGivesIds) pageGivesIds = list.some(function (t) { return !!t.getAttribute('data-message-id'); });
  if (!id && pageGivesIds) {
    const b = bookOf(first);
    if (b.tries < KEY_TRIES) {
      b.tries++;
      trace('transcript: a turn with no id of its own yet');
      scheduleTurn(el);
      return;
    }
  }
  const conversation = convId();
  const key = conversation + '|' + reader.key(first, run.first);
  const filed = filedLengths.get(key);
  if (filed !== undefined && filed >= text.length) return;
  boundedSet(filedLengths, key, text.length);
  const c = clip(text);
  note({
    kind: 'transcript', role: side, text: c.text, truncated: c.truncated, conversation: conversation,
    messageId: id || '#' + run.first, pos: run.first + 1, at: bookOf(first).born || now(), unstoppable: true,
  });
}

// ---- Spoken turns: what the person said in a call or dictated ----

const spokenFiled = new Map();
const spokenGrowing = new Map();

function fileSpoken(el) {
  const live = callWasLive();
  if (!live && !micUsed()) return;
  if (!el.isConnected || holds(el, SPOKEN_FILE)) return;
  const list = turnList();
  const index = list.indexOf(el);
  const key = convId() + '|' + turnReader().key(el, index);
  if (spokenFiled.has(key)) return;
  const text = answerText(el);
  if (!text) {
    trace('call: a spoken turn with no text in it');
    return;
  }
  const again = function () { setTimeout(guarded(function () { fileSpoken(el); }), VOICE_SETTLE); };
  const g = spokenGrowing.get(key);
  if (!g || text.length > g.len) {
    boundedSet(spokenGrowing, key, { len: text.length, quiet: 0 });
    trace('call: a spoken turn is still growing at ' + text.length + ' char(s)');
    again();
    return;
  }
  if (index === list.length - 1) {
    g.quiet++;
    if (g.quiet < VOICE_QUIET) {
      trace('call: a spoken turn has paused at ' + text.length + ' char(s)');
      again();
      return;
    }
  }
  spokenGrowing.delete(key);
  boundedSet(spokenFiled, key, true);
  if (wasSpent(text)) {
    trace('call: a spoken turn the wire gate already filed');
    return;
  }
  const via = live ? 'call' : 'dictation';
  const c = clip(text);
  note({ kind: 'send', via: via, text: c.text, truncated: c.truncated, pos: index >= 0 ? index + 1 : 0, at: bookOf(el).born || now(), unstoppable: true });
  trace(via + ': filing a spoken turn of ' + c.text.length + ' char(s)');
}

// ---- Session snapshots ----

const SNAP = { mark: '', count: 0, timer: 0, beatMark: '' };

// The thread trimmed to SNAP_LINES lines and SNAP_BYTES units, with its mark.
function trimLines(lines) {
  let total = 0;
  for (let i = 0; i < lines.length; i++) total += lines[i].text.length;
  let from = 0;
  while (lines.length - from > SNAP_LINES || (lines.length - from > 1 && total > SNAP_BYTES)) {
    total -= lines[from].text.length;
    from++;
  }
  return { lines: from ? lines.slice(from) : lines, complete: from === 0 };
}

function snapReading() {
  const t = threadLines();
  if (!t) return null;
  const trimmed = trimLines(t.lines);
  const mark = t.conversation + '|' + (trimmed.complete ? 'all' : 'part') + '|' + trimmed.lines.map(function (l) {
    return l.pos + ':' + l.role + ':' + l.messageId + ':' + l.text.length;
  }).join(',');
  return { conversation: t.conversation, lines: trimmed.lines, complete: trimmed.complete, shown: t.lines.length, mark: mark };
}

function sendSession(conversation, reading, source) {
  trace('session: the thread, ' + reading.lines.length + ' line(s)' + (reading.complete ? '' : ', trimmed') + (source ? ' [' + source + ']' : ''));
  note({ kind: 'session', conversation: conversation, lines: reading.lines, complete: reading.complete, at: now(), unstoppable: true });
}

function snapshot() {
  const r = snapReading();
  if (!r || r.mark === SNAP.mark) return;
  SNAP.mark = r.mark;
  const n = ++SNAP.count;
  if (!CONVAPI) {
    sendSession(r.conversation, r, '');
    return;
  }
  let settled = false;
  const fallback = setTimeout(guarded(function () {
    if (settled) return;
    settled = true;
    if (n === SNAP.count) sendSession(r.conversation, r, 'dom');
  }), CONV_TIMEOUT);
  CONVAPI.read(r.conversation).then(guarded(function (got) {
    if (settled) return;
    settled = true;
    clearTimeout(fallback);
    if (n !== SNAP.count) return;
    if (got && got.lines.length >= r.shown) {
      const trimmed = trimLines(got.lines);
      sendSession(r.conversation, { lines: trimmed.lines, complete: got.complete && trimmed.complete }, 'api');
    } else {
      sendSession(r.conversation, r, 'dom');
    }
  }));
}

function scheduleSession() {
  if (SNAP.timer) clearTimeout(SNAP.timer);
  SNAP.timer = setTimeout(guarded(function () {
    SNAP.timer = 0;
    if (answering()) scheduleSession();
    else snapshot();
  }), SETTLE);
}

// A thread unchanged since the last beat is snapshotted (sent only when it
// differs from the last one sent).
function snapBeat() {
  const r = snapReading();
  const mark = r ? r.mark : '';
  if (mark && mark === SNAP.beatMark) snapshot();
  SNAP.beatMark = mark;
}

// A new chat on a page whose address does not change: the turns go to none.
let lastTurnCount = 0;
function clearedCheck() {
  const count = turnList().length;
  if (lastTurnCount > 0 && count === 0) mintConv();
  lastTurnCount = count;
}

function watchTurns() {
  if (typeof W.MutationObserver === 'function') {
    const obs = new W.MutationObserver(guarded(function (records) {
      const sel = turnReader().sel;
      const due = new Set();
      for (let i = 0; i < records.length; i++) {
        const el = elementOf(records[i].target);
        const turn = el && el.closest ? el.closest(sel) : null;
        if (turn) due.add(turn);
        const added = records[i].addedNodes;
        for (let k = 0; k < added.length; k++) {
          const n = added[k];
          if (n.nodeType !== 1) continue;
          if (n.matches(sel)) due.add(n);
          const inner = n.querySelectorAll(sel);
          for (let j = 0; j < inner.length; j++) due.add(inner[j]);
        }
      }
      due.forEach(function (t) { scheduleTurn(t); });
    }));
    obs.observe(document, { childList: true, subtree: true, characterData: true });
  }
  const list = turnList();
  for (let i = 0; i < list.length; i++) scheduleTurn(list[i]);
  lastTurnCount = list.length;
  setInterval(guarded(snapBeat), SNAP_BEAT);
  setInterval(guarded(clearedCheck), 1500);
}
installer('transcripts', true, watchTurns);
