// ---- Turn reader: which elements are turns and whose they are ----

// The generic reader: sides by position, keys by message id or place.
const TURNS_GENERIC = {
  sel: '[data-message-author-role], [data-message-id], [data-testid*="message"], [data-testid*="turn"], [class*="message-bubble"], [class*="chat-message"], [class*="group/query"], .prose',
  side: function () { return ''; },
  key: function (el, i) { return el.getAttribute('data-message-id') || '#' + i; },
};

// Readers tuned to an assistant's markup, chosen by host.
const TURNS_TUNED = [
  {
    hosts: AI.chatgpt,
    sel: '[data-message-author-role]',
    side: function (el) { return String(el.getAttribute('data-message-author-role') || '').toLowerCase(); },
    key: function (el) { return el.getAttribute('data-message-id') || 'live'; },
  },
  {
    hosts: AI.claude,
    sel: '[data-testid="user-message"], .font-claude-message, .font-claude-response',
    side: function (el) { return el.matches('[data-testid="user-message"]') ? 'user' : 'assistant'; },
    key: TURNS_GENERIC.key,
  },
  {
    hosts: AI.gemini,
    sel: 'user-query, model-response',
    side: function (el) { return el.localName === 'user-query' ? 'user' : 'assistant'; },
    key: TURNS_GENERIC.key,
  },
  {
    hosts: AI.aistudio,
    sel: 'ms-chat-turn',
    side: function (el) {
      const role = el.getAttribute('data-turn-role');
      if (role !== null) return role.toLowerCase().indexOf('user') === 0 ? 'user' : 'assistant';
      return el.querySelector('.user-prompt-container') ? 'user' : 'assistant';
    },
    key: TURNS_GENERIC.key,
  },
  {
    hosts: AI.copilot,
    sel: '[data-content="user-message"], [data-content="ai-message"]',
    side: function (el) { return el.getAttribute('data-content') === 'user-message' ? 'user' : 'assistant'; },
    key: TURNS_GENERIC.key,
  },
  {
    hosts: AI.deepseek,
    sel: '[class*="ds-markdown"], [class*="_message"]',
    side: function (el) { return String(el.getAttribute('class') || '').indexOf('ds-markdown') >= 0 ? 'assistant' : 'user'; },
    key: TURNS_GENERIC.key,
  },
];

const TURNS_FOR_HOST = (function () {
  for (let i = 0; i < TURNS_TUNED.length; i++) {
    if (hostIn(TURNS_TUNED[i].hosts)) return TURNS_TUNED[i];
  }
  return null;
})();

// The generic reader serves until the tuned selector matches something
// (tested at most every 400 ms); then the tuned one serves for good.
let TURNS = TURNS_FOR_HOST ? null : TURNS_GENERIC;
let turnsTriedAt = -Infinity;

function turnReader() {
  if (TURNS) return TURNS;
  const t = now();
  if (t - turnsTriedAt < 400) return TURNS_GENERIC;
  turnsTriedAt = t;
  try {
    if (document.querySelector(TURNS_FOR_HOST.sel)) TURNS = TURNS_FOR_HOST;
  } catch (e) {
    TURNS = TURNS_GENERIC;
  }
  return TURNS || TURNS_GENERIC;
}

// Turn elements in document order, innermost only; empty on any error.
function turnList() {
  try {
    const sel = turnReader().sel;
    const all = document.querySelectorAll(sel);
    const out = [];
    for (let i = 0; i < all.length; i++) {
      if (!all[i].querySelector(sel)) out.push(all[i]);
    }
    return out;
  } catch (e) {
    return [];
  }
}

// "user", "assistant", or by place when the reader has no word for it.
function turnSide(el, index) {
  let word = '';
  try { word = String(turnReader().side(el, index) || ''); } catch (e) { word = ''; }
  word = word.trim().toLowerCase();
  if (word === 'user' || word === 'human') return 'user';
  if (word) return 'assistant';
  if (typeof index !== 'number' || index < 0) return '';
  return index % 2 === 0 ? 'user' : 'assistant';
}
