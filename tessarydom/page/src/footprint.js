// ---- Footprint scan: reading back what is already in the person's history ----
// The queue lives in the tab's session storage so that the walk survives the
// page loads it makes; the heartbeat is how an offer or a call-off arrives.

const FOOT_KEY = 'qv.footprint.v1';
const FOOT_PACE_KEY = 'qv.foot.pace.';
const FOOT_MAX = 400;
const FOOT_LIVE = 60000;
const FOOT_COLD = 300000;
const FOOT_ASK_LIFE = 600000;
const FOOT_BEAT = 8000;
const FOOT_LADDER = [1500, 3000, 6000, 12000, 20000, 30000];
const PACE = { start: 1200, floor: 500, ceiling: 20000, margin: 3, clean: 15 };
const FOOT_RUN_TITLE = 'Quorvel is reading this account';
const FOOT_RUN_LINE = 'Nothing is being copied off this machine. Watch it on the Footprint page in Quorvel.';
const FOOT_OFFER_LINE = 'Quorvel can open each conversation in your history here and report what they contain. Nothing is copied off this machine. It reads one at a time to stay under this assistant\'s own rate limit, so a large history takes several minutes - going faster costs conversations rather than time.';
const CONV_LINK = /^\/(?:c|uc|chat\/s|chat|app|g\/[^/]+\/c)\/([A-Za-z0-9_-]{12,})/;
const MORE_WORDS = /show more|load more|see more|older|previous \d/;

const IS_TOP = (function () { try { return W.top === W; } catch (e) { return false; } })();

const FOOT_ENTRY = (function () {
  const table = [
    { hosts: AI.claude, home: '/recents' },
    { hosts: AI.gemini, open: 'button[data-test-id="side-nav-menu-button"], button[aria-label*="Main menu"]' },
  ];
  for (let i = 0; i < table.length; i++) if (hostIn(table[i].hosts)) return table[i];
  return null;
})();

// This tab's run: the panel, the request in flight, and whether this document
// already works the saved state (the load path and page show both try to take
// it up; only one may).
const FOOT = { panel: null, abort: null, leave: null, navigating: false, resumed: false };

function footLoad() {
  try {
    const v = JSON.parse(W.sessionStorage.getItem(FOOT_KEY) || 'null');
    return v && typeof v === 'object' ? v : null;
  } catch (e) {
    return null;
  }
}
function footSave(state) {
  try {
    state.t = now();
    W.sessionStorage.setItem(FOOT_KEY, JSON.stringify(state));
  } catch (e) { /* the scan simply does not persist */ }
}
function footDiscard() {
  try { W.sessionStorage.removeItem(FOOT_KEY); } catch (e) { /* nothing saved */ }
}
function isQueue(s) { return !!s && Array.isArray(s.q); }

function footSleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

function footNavigate(href) {
  FOOT.navigating = true;
  try { W.location.assign(href); } catch (e) { FOOT.navigating = false; }
}

function footNote(via, fields) {
  note(Object.assign({ kind: 'footprint', via: via }, fields || {}));
}

// ---- The panel ----

function footButtons(list) {
  const row = part('div', 'display:flex;gap:8px;margin-top:10px');
  for (let i = 0; i < list.length; i++) {
    const b = list[i];
    const css = b.strong
      ? 'font-size:12px;padding:5px 10px;border:1px solid ' + TOKEN.strong + ';background:' + TOKEN.chip + ';color:' + TOKEN.text
      : 'font-size:12px;padding:5px 10px;border:1px solid ' + TOKEN.line + ';background:none;color:' + TOKEN.dim;
    const el = button(b.label, css);
    el.addEventListener('click', function (e) {
      e.preventDefault();
      e.stopPropagation();
      guard(b.click);
    });
    row.appendChild(el);
  }
  return row;
}

function footPanel(title, line, busy, buttons) {
  if (!IS_TOP) return;
  guard(function () {
    let p = FOOT.panel;
    if (!p || !p.host.isConnected) {
      const host = part('div', 'all:initial;position:fixed;right:16px;bottom:16px;z-index:2147483647;display:block;opacity:0;transform:translateY(8px)');
      const root = ownShadow(host);
      (document.body || document.documentElement).appendChild(host);
      p = FOOT.panel = { host: host, root: root };
      afterFrames(1, function () { glide(host, 1, 0); });
    }
    while (p.root.firstChild) p.root.removeChild(p.root.firstChild);
    const box = part('div', 'box-sizing:border-box;display:block;width:max-content;max-width:min(380px,92vw);padding:14px 16px;border:1px solid ' + TOKEN.line +
      ';border-radius:0;background:' + TOKEN.raised + ';color:' + TOKEN.text + ';font:13px/1.5 ' + FONT +
      ';box-shadow:inset 2px 0 0 ' + TOKEN.accent + ',0 4px 0 rgba(0,0,0,0.55)');
    const head = part('div', 'display:flex;align-items:center;gap:8px');
    if (busy) {
      let slow = false;
      try { slow = W.matchMedia('(prefers-reduced-motion: reduce)').matches; } catch (e) { slow = false; }
      const style = document.createElement('style');
      style.textContent = '@keyframes qv-foot-spin{to{transform:rotate(360deg)}}.qv-foot-ring{animation:qv-foot-spin ' + (slow ? '2.4s' : '700ms') + ' linear infinite}';
      p.root.appendChild(style);
      const ring = part('span', 'box-sizing:border-box;display:inline-block;width:13px;height:13px;border-radius:50%;border:2px solid ' + TOKEN.line + ';border-top-color:' + TOKEN.accent);
      ring.className = 'qv-foot-ring';
      head.appendChild(ring);
    }
    head.appendChild(part('div', 'font-size:13px;font-weight:600;color:' + TOKEN.accent, title));
    box.appendChild(head);
    box.appendChild(part('div', 'font-size:12px;color:' + TOKEN.dim, line));
    if (busy) box.appendChild(part('div', 'font-size:11px;font-weight:600;color:' + TOKEN.stop + ';margin-top:6px', 'Keep this tab open while it reads.'));
    if (buttons && buttons.length) box.appendChild(footButtons(buttons));
    p.root.appendChild(box);
  });
}

function footClose() {
  const p = FOOT.panel;
  FOOT.panel = null;
  if (p) { try { p.host.remove(); } catch (e) { /* gone already */ } }
}

const FOOT_STOP_BUTTON = { label: 'Stop', click: function () { footStop(); } };

function footBusy(line) { footPanel(FOOT_RUN_TITLE, line, true, [FOOT_STOP_BUTTON]); }

// ---- Offer, start, finish, stop ----

function footOffer() {
  if (!IS_TOP) return;
  const s = footLoad();
  if (s) {
    const age = now() - (s.t || 0);
    if (isQueue(s) && age < FOOT_LIVE) return;
    if (s.gather && age < FOOT_COLD) return;
    if (s.asked && now() - (s.at || 0) < FOOT_ASK_LIFE) return;
  }
  footDiscard();
  footSave({ asked: 1, at: now() });
  footPanel('Read what is already in this account?', FOOT_OFFER_LINE, false, [
    { label: 'Start', strong: true, click: footStart },
    {
      label: 'Cancel',
      click: function () {
        footNote('declined');
        footDiscard();
        footClose();
      },
    },
  ]);
}

function footStart() {
  const home = String(W.location.href);
  if (FOOT_ENTRY && FOOT_ENTRY.home && W.location.pathname !== FOOT_ENTRY.home) {
    footSave({ gather: 1, home: home });
    footNavigate(new URL(FOOT_ENTRY.home, W.location.href).href);
    return;
  }
  footBuild(home);
}

function footFinish(s) {
  footLeave(false);
  const total = s && Array.isArray(s.q) ? (s.total || s.q.length) : 0;
  footNote('done', { done: s ? (s.total || s.at || 0) : 0, total: total, turns: s && s.cut > 0 ? s.cut : 0 });
  footDiscard();
  footPanel('The scan has finished', 'The results are on the Footprint page in Quorvel. You can close this tab.', false, [{ label: 'Close', click: footClose }]);
}

function footStop() {
  const s = footLoad();
  if (isQueue(s)) footNote('off', { done: s.at, total: s.q.length });
  footDiscard();
  if (FOOT.abort) { try { FOOT.abort.abort(); } catch (e) { /* nothing in flight */ } }
  footLeave(false);
  footClose();
}

// While the fast path runs, a leave handler keeps the background tab from
// being discarded; it asks nothing.
function footLeave(on) {
  if (on && !FOOT.leave) {
    FOOT.leave = guarded(function () { footLeft(null); });
    W.addEventListener('beforeunload', FOOT.leave);
  } else if (!on && FOOT.leave) {
    W.removeEventListener('beforeunload', FOOT.leave);
    FOOT.leave = null;
  }
}

function footLeft(e) {
  if (FOOT.navigating) return;
  if (e && e.persisted) return;
  const s = footLoad();
  if (isQueue(s)) footNote('off', { done: s.at, total: s.q.length });
}

// ---- Building the queue ----

async function footBuild(home) {
  FOOT.resumed = true;
  footSave({ gather: 1, home: home });
  footBusy('Finding your conversations...');
  const count = function (n) {
    if (!footLoad()) return false;
    footBusy('Found ' + n + ' conversation' + (n === 1 ? '' : 's') + ' so far...');
    return true;
  };
  let list = null;
  if (FOOTAPI) {
    try { list = await FOOTAPI.list(count); } catch (e) { list = null; }
  }
  if (!list) list = await footGather(count);
  if (!footLoad()) return;
  const q = list.slice(0, FOOT_MAX).map(function (c, i) {
    return { id: c.id, href: c.href, t: String(c.t || '').slice(0, 160), n: i + 1 };
  });
  if (!q.length) {
    footDiscard();
    footNote('done', { done: 0, total: 0 });
    footPanel('Nothing to read here', 'This account has no conversation history on this site, or it is not signed in.', false, [{ label: 'Close', click: footClose }]);
    return;
  }
  const state = { q: q, at: 0, home: home, cut: Math.max(0, list.length - FOOT_MAX), api: !!FOOTAPI, total: q.length, miss: [], got: 0, round: 0, tries: 0 };
  footSave(state);
  footNote('start', { total: q.length });
  if (state.api) footFast();
  else footWalk();
}

// The nearest of up to 14 ancestors that scrolls vertically and has more to show.
function footScroller(el) {
  for (let n = el ? el.parentElement : null, i = 0; n && i < 14; n = n.parentElement, i++) {
    try {
      const oy = W.getComputedStyle(n).overflowY;
      if ((oy === 'auto' || oy === 'scroll') && n.scrollHeight - n.clientHeight > 40) return n;
    } catch (e) { /* the next one */ }
  }
  return null;
}

function footLinks(seen, out) {
  const as = document.querySelectorAll('a[href]');
  let first = null;
  for (let i = 0; i < as.length; i++) {
    let u;
    try { u = new URL(as[i].getAttribute('href'), W.location.href); } catch (e) { continue; }
    if (u.host !== W.location.host) continue;
    const m = CONV_LINK.exec(u.pathname);
    if (!m) continue;
    if (!first) first = as[i];
    if (seen.has(m[1])) continue;
    seen.add(m[1]);
    out.push({ id: m[1], href: u.href, t: String(renderedText(as[i]) || '').trim().slice(0, 160) });
  }
  return first;
}

function footMore(box) {
  const all = box.querySelectorAll('button,[role="button"]');
  for (let i = 0; i < all.length; i++) {
    const words = (String(renderedText(all[i]) || '') + (all[i].getAttribute('aria-label') || '')).toLowerCase();
    if (MORE_WORDS.test(words)) {
      all[i].click();
      return true;
    }
  }
  return false;
}

async function footGather(count) {
  if (FOOT_ENTRY && FOOT_ENTRY.open) {
    try {
      const b = document.querySelector(FOOT_ENTRY.open);
      if (b) b.click();
    } catch (e) { /* the page as it is */ }
  }
  const seen = new Set();
  const out = [];
  footLinks(seen, out);
  if (!count(out.length)) return out;
  for (let round = 0, idle = 0; round < 300 && idle < 4; round++) {
    const before = out.length;
    let moved = false;
    const links = document.querySelectorAll('a[href]');
    for (let i = 0; i < links.length; i++) {
      const box = footScroller(links[i]);
      if (!box) continue;
      const top = box.scrollTop;
      box.scrollTop = box.scrollHeight;
      moved = box.scrollTop !== top;
      if (!moved) footMore(box);
      break;
    }
    await footSleep(moved ? 400 : 250);
    footLinks(seen, out);
    if (!count(out.length)) return out;
    idle = out.length > before ? 0 : idle + 1;
  }
  return out;
}

// ---- Sending one conversation ----

function footLeftCount(s) {
  return Math.max(0, s.q.length - s.at - 1) + (Array.isArray(s.miss) ? s.miss.length : 0);
}

function footSend(item, got, s) {
  const size = Math.max(4096, CFG.maxAsk);
  const words = got.words || '';
  const pieces = [];
  for (let i = 0; i < words.length; i += size) pieces.push(words.slice(i, i + size));
  if (!pieces.length) pieces.push('');
  const base = {
    kind: 'footprint', conversation: item.id, title: got.title || item.t || String(document.title || ''),
    url: item.href || String(W.location.href), turns: got.turns || 0, done: item.n, total: s.total || s.q.length,
    left: footLeftCount(s), unread: !!got.unread, code: got.code || 0,
  };
  for (let i = 0; i < pieces.length - 1; i++) note(Object.assign({}, base, { text: pieces[i], seq: i, last: false }));
  return ask(Object.assign({}, base, { text: pieces[pieces.length - 1], seq: pieces.length - 1, last: true }), 15000).then(function (v) {
    return v && typeof v === 'object' ? v : {};
  });
}

// ---- The page walk: one conversation per page load ----

async function footReadPage() {
  let last = -1;
  let same = 0;
  for (let i = 0; i < 80; i++) {
    const n = turnList().length;
    same = n > 0 && n === last ? same + 1 : n > 0 ? 1 : 0;
    last = n;
    if (same >= 3) break;
    await footSleep(250);
  }
  const list = turnList();
  const box = list.length ? footScroller(list[0]) : null;
  if (box) {
    for (let i = 0; i < 80; i++) {
      const before = turnList().length;
      box.scrollTop = 0;
      await footSleep(350);
      if (turnList().length <= before && box.scrollTop === 0) break;
    }
  }
  const t = threadLines();
  let lines = t ? t.lines : [];
  if (CONVAPI && t) {
    const got = await Promise.race([CONVAPI.read(t.conversation), footSleep(CONV_TIMEOUT).then(function () { return null; })]);
    if (got && got.lines.length >= lines.length) lines = got.lines;
  }
  const words = lines.map(function (l) { return l.text; }).filter(Boolean).join('\n\n');
  return { words: words, turns: lines.length };
}

function sameAddress(href) {
  try { return new URL(href, W.location.href).href.split('#')[0] === String(W.location.href).split('#')[0]; } catch (e) { return true; }
}

async function footWalk() {
  FOOT.resumed = true;
  const s = footLoad();
  if (!isQueue(s)) return;
  if (s.at >= s.q.length) {
    footFinish(s);
    if (s.home && !sameAddress(s.home)) footNavigate(s.home);
    return;
  }
  footBusy(FOOT_RUN_LINE);
  const item = s.q[s.at];
  if (convId() !== item.id) {
    s.tries = (s.tries || 0) + 1;
    if (s.tries > 2) {
      s.at++;
      s.tries = 0;
    }
    footSave(s);
    const next = s.q[s.at];
    footNavigate(next ? next.href : s.home || String(W.location.href));
    return;
  }
  const got = await footReadPage();
  const cur = footLoad();
  if (!isQueue(cur) || cur.at !== s.at) return;  // stopped, or another load moved on
  const v = await footSend(item, got, cur);
  if (v.stopScan) {
    footStop();
    return;
  }
  const after = footLoad();
  if (!isQueue(after) || after.at !== s.at) return;
  after.at++;
  after.tries = 0;
  footSave(after);
  if (after.at < after.q.length) footNavigate(after.q[after.at].href);
  else footWalk();
}

// ---- The fast path: the assistant's own endpoints, paced ----

// The pace saved by an earlier run on this site, read when a run first needs
// it: opening the site's storage is a cost every document would pay at its
// start, and only a run uses it.
const pace = { gap: PACE.start, hard: 0, rem: -1, resetAt: 0, cap: -1, next: 0, clean: 0 };
let paceRead = false;

function paceLoad() {
  if (paceRead) return;
  paceRead = true;
  try {
    const j = JSON.parse(W.localStorage.getItem(FOOT_PACE_KEY + HOST) || 'null');
    if (j && typeof j === 'object') {
      if (typeof j.gap === 'number' && j.gap > 0) pace.gap = Math.min(PACE.ceiling, Math.max(PACE.floor, j.gap));
      if (typeof j.hard === 'number' && j.hard > 0) pace.hard = j.hard;
      if (typeof j.cap === 'number') pace.cap = j.cap;
      if (typeof j.resetAt === 'number' && j.resetAt > now()) {
        pace.resetAt = j.resetAt;
        if (typeof j.rem === 'number') pace.rem = j.rem;
      }
    }
  } catch (e) { /* defaults */ }
}

function paceSave() {
  try {
    W.localStorage.setItem(FOOT_PACE_KEY + HOST, JSON.stringify({ gap: pace.gap, hard: pace.hard, rem: pace.rem, resetAt: pace.resetAt, cap: pace.cap }));
  } catch (e) { /* kept in memory only */ }
}

// Rests for ms, checking every 200 ms; false when the saved state went away
// or the run was aborted. Notes "wait" every FOOT_BEAT while it lasts.
function footRest(ms, signal) {
  return new Promise(function (resolve) {
    const end = now() + ms;
    let beat = now();
    const tick = guarded(function () {
      if (!footLoad() || (signal && signal.aborted)) return resolve(false);
      if (now() - beat >= FOOT_BEAT) {
        beat = now();
        const s = footLoad();
        if (isQueue(s)) footNote('wait', { done: s.at, total: s.q.length });
      }
      if (now() >= end) return resolve(true);
      setTimeout(tick, Math.min(200, end - now()));
    });
    tick();
  });
}

async function paceGate(signal) {
  paceLoad();
  if (pace.resetAt > now() && pace.rem >= 0 && pace.rem <= PACE.margin) {
    if (!(await footRest(pace.resetAt + 250 - now(), signal))) return false;
    pace.rem = pace.cap;
    pace.resetAt = 0;
  }
  const wait = pace.next - now();
  if (wait > 0 && !(await footRest(wait, signal))) return false;
  pace.next = now() + pace.gap;
  if (pace.rem > 0) pace.rem--;
  return true;
}

function paceRefused(retryMs) {
  paceLoad();
  pace.hard = pace.gap;
  pace.gap = Math.min(PACE.ceiling, Math.max(3000, pace.gap * 3));
  pace.clean = 0;
  pace.rem = 0;
  pace.resetAt = now() + (retryMs > 0 ? Math.min(retryMs, 120000) : 60000);
  paceSave();
}

function header(r, name) {
  try { return r && r.headers && typeof r.headers.get === 'function' ? r.headers.get(name) : null; } catch (e) { return null; }
}

function paceSucceeded(r) {
  paceLoad();
  const rem = parseInt(header(r, 'x-ratelimit-remaining-requests'), 10);
  const reset = parseFloat(header(r, 'x-ratelimit-reset-requests'));
  if (rem >= 0) {
    pace.rem = rem;
    pace.cap = Math.max(pace.cap, rem);
  }
  if (reset > 0) pace.resetAt = now() + reset * 1000;
  if (rem >= 0 && reset > 0) {
    const per = (reset * 1000) / Math.max(1, rem);
    if (per > pace.gap) pace.gap = Math.min(PACE.ceiling, per);
  }
  pace.clean++;
  if (pace.clean % PACE.clean === 0) pace.gap = Math.max(PACE.floor, 1.5 * pace.hard, pace.gap * 0.8);
  paceSave();
}

function retryAfterMs(r) {
  const s = parseFloat(header(r, 'retry-after'));
  return s > 0 ? s * 1000 : 0;
}

async function footToken(signal) {
  if (gptToken) return gptToken;
  if (!(await paceGate(signal))) throw new Error('stopped');
  const r = await ownFetch('/api/auth/session', { signal: signal });
  if (!r || !r.ok) throw new Error('session ' + (r ? r.status : 0));
  const j = await readJSON(r);
  if (!j || typeof j.accessToken !== 'string' || !j.accessToken) throw new Error('signed out');
  gptToken = j.accessToken;
  return gptToken;
}

async function footRequest(path, signal) {
  const bare = path.split('?')[0];
  for (let attempt = 0; ; attempt++) {
    const token = await footToken(signal);
    if (!(await paceGate(signal))) throw new Error('stopped');
    const r = await ownFetch(path, { headers: { Authorization: 'Bearer ' + token, Accept: 'application/json' }, signal: signal });
    if (signal && signal.aborted) throw new Error('stopped');
    const status = r ? r.status : 0;
    if (r && r.ok) {
      paceSucceeded(r);
      return r;
    }
    if (status === 429 || status === 403 || status >= 500) paceRefused(retryAfterMs(r));
    if (status === 401 && attempt < 2) {
      gptToken = '';
      continue;
    }
    if (status === 404 || status === 410) throw new Error(bare + ' ' + status);
    if (attempt >= 6) throw new Error(bare + ' ' + status);
    const wait = Math.max(FOOT_LADDER[Math.min(attempt, FOOT_LADDER.length - 1)], Math.min(retryAfterMs(r), 60000));
    if (!(await footRest(wait, signal))) throw new Error('stopped');
  }
}

async function footListAPI(count, signal) {
  const out = [];
  for (let offset = 0; offset < 5000; offset += 100) {
    const r = await footRequest('/backend-api/conversations?offset=' + offset + '&limit=100&order=updated', signal);
    const j = await readJSON(r);
    const items = j && Array.isArray(j.items) ? j.items : [];
    for (let i = 0; i < items.length; i++) {
      if (!items[i] || !items[i].id) continue;
      const id = String(items[i].id);
      out.push({ id: id, href: W.location.origin + '/c/' + id, t: String(items[i].title || '').trim().slice(0, 160) });
    }
    if (!count(out.length) || items.length < 100) break;
  }
  return out;
}

async function footReadAPI(id, signal) {
  const r = await footRequest('/backend-api/conversation/' + encodeURIComponent(id), signal);
  const j = await readJSON(r);
  const turns = [];
  const mapping = j && j.mapping && typeof j.mapping === 'object' ? j.mapping : {};
  const keys = Object.keys(mapping);
  for (let i = 0; i < keys.length; i++) {
    const m = mapping[keys[i]] && mapping[keys[i]].message;
    if (!m || !m.content) continue;
    const parts = Array.isArray(m.content.parts) ? m.content.parts : [];
    const text = parts.filter(function (x) { return typeof x === 'string' && x.trim(); }).join('\n');
    if (text) turns.push(text);
  }
  return { words: turns.join('\n\n'), turns: turns.length, title: String((j && j.title) || '').trim() };
}

const FOOTAPI = hostIn(AI.chatgpt) && typeof QVFETCH === 'function' ? {
  list: function (count) { return footListAPI(count, FOOT.abort ? FOOT.abort.signal : undefined); },
  read: footReadAPI,
} : undefined;

function failureCode(err) {
  const digits = String((err && err.message) || '').replace(/\D/g, '');
  return digits.length >= 3 ? Number(digits.slice(-3)) : 0;
}

async function footFast() {
  FOOT.resumed = true;
  footBusy(FOOT_RUN_LINE);
  const abort = typeof W.AbortController === 'function' ? new W.AbortController() : null;
  FOOT.abort = abort;
  const signal = abort ? abort.signal : undefined;
  footLeave(true);
  try {
    for (;;) {
      let s = footLoad();
      if (!isQueue(s)) return;
      if (s.at >= s.q.length) {
        if (!Array.isArray(s.miss) || !s.miss.length || (s.round > 0 && !s.got)) break;
        s.q = s.miss;
        s.miss = [];
        s.at = 0;
        s.got = 0;
        s.round = (s.round || 0) + 1;
        footSave(s);
        footBusy('Waiting for the assistant, then finishing the last few conversations.');
        if (!(await footRest(60000, signal))) return;
        footBusy(FOOT_RUN_LINE);
        continue;
      }
      const item = s.q[s.at];
      let got;
      let code = 0;
      try {
        got = await footReadAPI(item.id, signal);
      } catch (e) {
        code = failureCode(e);
        got = { words: '', turns: 0, unread: true, code: code };
      }
      if (signal && signal.aborted) return;
      s = footLoad();
      if (!isQueue(s)) return;
      const v = await footSend(item, got, s);
      if (v.stopScan) {
        footStop();
        return;
      }
      s = footLoad();
      if (!isQueue(s)) return;
      if (got.unread) {
        if (code !== 404) s.miss.push(item);
      } else {
        s.got = (s.got || 0) + 1;
      }
      s.at++;
      footSave(s);
    }
    const end = footLoad();
    if (isQueue(end)) footFinish(end);
  } finally {
    if (FOOT.abort === abort) FOOT.abort = null;
    footLeave(false);
  }
}

// ---- Coming back: one run per document for a saved queue ----

function footResume() {
  if (!IS_TOP || FOOT.resumed) return;
  const s = footLoad();
  if (!s) return;
  const age = now() - (s.t || 0);
  if (isQueue(s) && age <= FOOT_COLD) {
    FOOT.resumed = true;
    if (s.api && FOOTAPI) footFast();
    else footWalk();
  } else if (s.gather && age <= FOOT_COLD) {
    FOOT.resumed = true;
    footBuild(s.home || String(W.location.href));
  } else {
    footDiscard();
  }
}

// ---- Heartbeat ----

function heartbeat() {
  const payload = { kind: 'alive', scanning: isQueue(footLoad()) };
  // Only the top frame holds the panel, so only its heartbeat may take an offer.
  if (!IS_TOP) payload.via = 'frame';
  ask(payload, 4000).then(guarded(function (v) {
    if (v && v.stopScan) {
      if (isQueue(footLoad())) footStop();
      return;
    }
    if (v && v.footprint) footOffer();
  }));
}

function startHeartbeat() {
  if (!(CFG.aliveEvery > 0)) return;
  setTimeout(guarded(heartbeat), 500);
  let ticks = 0;
  const early = setInterval(guarded(function () {
    if (++ticks >= 20) clearInterval(early);
    heartbeat();
  }), 1500);
  setInterval(guarded(heartbeat), CFG.aliveEvery);
}

installer('footprint', false, function () {
  if (IS_TOP) {
    W.addEventListener('pagehide', guarded(function (e) {
      footLeft(e);
      // A page kept for going back may be shown again and resume then.
      FOOT.resumed = false;
    }));
    W.addEventListener('pageshow', guarded(function (e) {
      if (e && e.persisted) FOOT.navigating = false;
      footResume();
    }));
  }
  if (!WATCHED) return;
  if (IS_TOP) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', guarded(footResume));
    else footResume();
  }
  startHeartbeat();
});
