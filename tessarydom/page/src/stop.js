// ---- The assistant's own stop control ----

const STOP_SHARED = '[data-testid="stop-button"],[data-testid="stop-streaming"],[data-testid="stop-generating-button"]';
const STOP_TUNED = [
  [AI.chatgpt, 'button[aria-label="Stop generating"],button[aria-label="Stop streaming"]'],
  [AI.claude, 'button[aria-label="Stop response"],button[aria-label="Stop generating"]'],
  [AI.gemini, 'button.send-button.stop,button.stop,.stop-icon,button[aria-label="Stop response"]'],
  [AI.copilot, 'button[title="Stop"],button[aria-label="Stop"],button[aria-label="Stop responding"]'],
  [AI.perplexity, 'button[aria-label="Stop generating"],button[aria-label="Stop"]'],
];
const STOP_SELECTOR = (function () {
  for (let i = 0; i < STOP_TUNED.length; i++) {
    if (hostIn(STOP_TUNED[i][0])) return STOP_TUNED[i][1] + ',' + STOP_SHARED;
  }
  return STOP_SHARED;
})();
const STOP_WORD = /stop|durdur|anhalten|arr[eê]t/i;
const STOP_NOT = ['record', 'kayıt', 'kayit', 'kayd', 'aufnahme', 'enregistr', 'micro', 'mikrofon', 'share', 'payla', 'screen', 'ekran', 'camera', 'kamera'];

// A control's label: aria-label, else title, else its text; 80 characters.
function controlLabel(el) {
  const v = el.getAttribute('aria-label') || el.getAttribute('title') || renderedText(el) || '';
  return String(v).slice(0, 80);
}

function findStop(deep) {
  try {
    const el = document.querySelector(STOP_SELECTOR);
    if (el) return el;
  } catch (e) { /* the deep search */ }
  if (!deep) return null;
  const all = document.querySelectorAll('button,[role="button"]');
  for (let i = 0; i < all.length; i++) {
    const c = all[i];
    if (c.disabled || c.hasAttribute('disabled')) continue;
    const label = controlLabel(c).toLowerCase();
    if (!STOP_WORD.test(label)) continue;
    if (STOP_NOT.some(function (w) { return label.indexOf(w) >= 0; })) continue;
    const box = c.getBoundingClientRect();
    if (box.width >= 1 && box.height >= 1) return c;
  }
  return null;
}

// Looks for the stop control every 100 ms for 2 s and clicks it: the only
// click the script makes on the site's controls.
function pressStop() {
  return new Promise(function (resolve) {
    const start = now();
    (function look() {
      let el = null;
      try { el = findStop(true); } catch (e) { el = null; }
      if (el) {
        try {
          el.click();
          resolve(true);
        } catch (e) {
          resolve(false);
        }
        return;
      }
      if (now() - start >= 2000) {
        resolve(false);
        return;
      }
      setTimeout(look, 100);
    })();
  });
}
