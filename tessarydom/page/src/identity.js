// ---- Page identity: hosts, system, browser, conversation, account, position ----

// The assistants this script knows by host; a host matches an entry when it
// equals it or ends with "." and it.
const AI = {
  chatgpt: ['chatgpt.com', 'chat.openai.com'],
  claude: ['claude.ai'],
  gemini: ['gemini.google.com'],
  aistudio: ['aistudio.google.com'],
  copilot: ['copilot.microsoft.com'],
  perplexity: ['perplexity.ai'],
  deepseek: ['chat.deepseek.com'],
};

// The page this document belongs to. A frame with no address of its own
// (srcdoc, about:blank, a document the page writes into one) is the page's
// that made it: the nearest ancestor of the same origin with an address. Its
// composers are watched, and its messages stamped, as that page's. A frame the
// page cannot reach (another origin, a sandbox) stands alone.
const PAGE = (function () {
  let w = W;
  for (let i = 0; i < 50; i++) {
    try {
      if (!/^about:/i.test(String(w.location.href))) return w;
      const up = w.parent;
      if (!up || up === w) return W;
      // Throws for a parent of another origin.
      void up.location.href;
      w = up;
    } catch (e) {
      return W;
    }
  }
  return W;
})();

function pageLocation() {
  try { return PAGE.location; } catch (e) { return W.location; }
}

function pageDocument() {
  try { return PAGE.document || document; } catch (e) { return document; }
}

const HOST = (function () {
  try { return String(pageLocation().hostname || '').toLowerCase(); } catch (e) { return ''; }
})();

// Whether a host equals an entry of the list or ends with "." and one.
function hostMatches(host, list) {
  if (!host || !Array.isArray(list)) return false;
  for (let i = 0; i < list.length; i++) {
    const entry = list[i];
    if (typeof entry !== 'string' || !entry) continue;
    if (host === entry || host.endsWith('.' + entry)) return true;
  }
  return false;
}

function hostIn(list) {
  return hostMatches(HOST, list);
}

const WATCHED = hostIn(CFG.watch);

// Hosts whose microphone is only ever dictation.
const NO_CALL = [AI.gemini[0], AI.aistudio[0]];
const CAN_CALL = !hostIn(NO_CALL);

// Whether a pasted picture is held on this page: null or absent means every
// watched host, an empty list none.
function hostHolds() {
  const list = CFG.holdImages;
  if (list === null || list === undefined) return true;
  if (!Array.isArray(list) || list.length === 0) return false;
  return hostIn(list);
}

const QV_OS = (function () {
  try {
    const nav = W.navigator;
    let p = nav.userAgentData && nav.userAgentData.platform;
    if (!p) p = nav.platform;
    p = String(p || '').toLowerCase();
    if (p.indexOf('win') >= 0) return 'windows';
    if (p.indexOf('mac') >= 0) return 'mac';
    if (p.indexOf('linux') >= 0 || p.indexOf('x11') >= 0) return 'linux';
    return '';
  } catch (e) {
    return '';
  }
})();

let isBrave = false;
(function () {
  try {
    const b = W.navigator.brave;
    if (b && typeof b.isBrave === 'function') {
      Promise.resolve(b.isBrave()).then(function (yes) { if (yes) isBrave = true; }, function () {});
    }
  } catch (e) { /* not Brave */ }
})();

// The browser reported in every message.
function qvBrowserLive() {
  const family = ['chrome', 'chromium', 'brave', 'edge', 'opera'];
  if (family.indexOf(QV_BROWSER) < 0) return QV_BROWSER;
  try {
    if (isBrave) return 'brave';
    const ua = String(W.navigator.userAgent || '');
    if (ua.indexOf('Edg/') >= 0 || ua.indexOf('EdgA/') >= 0) return 'edge';
    if (ua.indexOf('OPR/') >= 0) return 'opera';
    const data = W.navigator.userAgentData;
    const brands = data && Array.isArray(data.brands) ? data.brands : [];
    const seen = {};
    const words = ['google chrome', 'chromium', 'edge', 'opera'];
    for (let i = 0; i < brands.length; i++) {
      const b = String((brands[i] && brands[i].brand) || '').toLowerCase();
      for (let j = 0; j < words.length; j++) {
        if (b.indexOf(words[j]) >= 0) { seen[words[j]] = true; break; }
      }
    }
    if (seen.edge) return 'edge';
    if (seen.opera) return 'opera';
    if (seen['google chrome']) return 'chrome';
    if (seen.chromium) return 'chromium';
  } catch (e) { /* the copy's own word below */ }
  return QV_BROWSER;
}

// Conversation ids: from the address, from the page, else minted per path.
const CONV_PATH = /\/(?:c|uc|chat\/s|chat|app|cowork|g\/[^/]+\/c)\/([A-Za-z0-9_-]{12,})/;
let mintedId = '';
let mintedPath = null;

function mintConv() {
  const a = Math.random().toString(36).slice(2).slice(0, 9);
  const b = Math.random().toString(36).slice(2).slice(0, 4);
  mintedId = 'new:' + a + b;
  try { mintedPath = String(pageLocation().pathname); } catch (e) { mintedPath = ''; }
  return mintedId;
}

function convId() {
  let path = '';
  try { path = String(pageLocation().pathname || ''); } catch (e) { path = ''; }
  const m = CONV_PATH.exec(path);
  if (m) return m[1];
  try {
    const el = pageDocument().querySelector('[data-conversation-id]');
    const v = el ? String(el.getAttribute('data-conversation-id') || '') : '';
    if (v && v.slice(0, 4).toLowerCase() !== 'web:') return v;
  } catch (e) { /* fall back to a minted id */ }
  if (!mintedId || mintedPath !== path) mintConv();
  return mintedId;
}

// Account test: only a positive sign is reported.
const ACCOUNT = [
  {
    test: function (h) { return h.indexOf('chatgpt') >= 0 || h.indexOf('openai') >= 0; },
    sel: '[data-testid*="workspace"], [class*="workspace"], [data-testid*="account-menu"] [class*="team"]',
  },
  {
    test: function (h) { return h.indexOf(AI.claude[0]) >= 0; },
    sel: '[data-testid*="organization"], [class*="organization"], [aria-label*="organization" i]',
  },
  {
    test: function (h) { return h.indexOf('gemini.google') >= 0 || h.indexOf('aistudio.google') >= 0; },
    sel: '[data-testid*="workspace"], [aria-label*="workspace" i]',
  },
];

function accountKind() {
  try {
    for (let i = 0; i < ACCOUNT.length; i++) {
      if (ACCOUNT[i].test(HOST)) return pageDocument().querySelector(ACCOUNT[i].sel) ? 'corporate' : '';
    }
  } catch (e) { /* nothing reported */ }
  return '';
}

// Positions: the turn count plus one, memoised briefly because stamping runs
// while a person waits.
let posMemo = { at: -Infinity, value: 0 };

function turnPosition() {
  const t = now();
  if (t - posMemo.at < 250) return posMemo.value;
  let value = 0;
  try { value = turnList().length + 1; } catch (e) { value = 0; }
  posMemo = { at: t, value: value };
  return value;
}

function flatText(s) {
  return String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
}

// For a send: the place of the last user turn when it shows these words.
function actPosition(text) {
  const want = flatText(text).slice(0, 120);
  const fallback = turnPosition();
  if (!want) return fallback;
  try {
    const list = turnList();
    for (let i = list.length - 1; i >= 0; i--) {
      if (turnSide(list[i], i) !== 'user') continue;
      return flatText(renderedText(list[i])).indexOf(want) >= 0 ? i + 1 : fallback;
    }
  } catch (e) { /* the turn position */ }
  return fallback;
}
