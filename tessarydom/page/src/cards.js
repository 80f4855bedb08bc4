// ---- Cards: the script's only interface inside the page ----
// One card at a time, in a closed shadow root, every style inline (set through
// the style object, which a page's style policy allows), animations through the
// element's own animate(); nothing is written into the page's stylesheets.

const TOKEN = {
  raised: '#1a1a1a', chip: '#202020', line: '#383838', strong: '#525252', text: '#f2f2f2',
  dim: '#8c8c8c', ground: '#141414', accent: '#3ba9ee', stop: '#ff8389',
};
const FONT = "'IBM Plex Mono',ui-monospace,SFMono-Regular,Menlo,monospace";

let openCard = null;

// Cards are drawn in the page's document: a frame that belongs to the page may
// be too small to show one. Escape is heard in both documents.
function keyDocs() {
  const page = pageDocument();
  return page === document ? [document] : [page, document];
}

// An element with inline style; text always goes in as text, never as markup.
function part(tag, css, text) {
  const el = pageDocument().createElement(tag);
  el.style.cssText = css;
  if (text !== undefined) el.textContent = String(text);
  return el;
}

function afterFrames(n, fn) {
  const raf = typeof W.requestAnimationFrame === 'function' ? W.requestAnimationFrame.bind(W) : function (f) { return setTimeout(f, 16); };
  (function step(left) {
    if (left <= 0) { guard(fn); return; }
    raf(function () { step(left - 1); });
  })(n);
}

// Moves the host to an opacity and vertical offset over 160 ms.
function glide(host, opacity, dy) {
  const to = { opacity: String(opacity), transform: 'translateY(' + dy + 'px)' };
  try {
    if (typeof host.animate === 'function') {
      const from = { opacity: host.style.opacity || '1', transform: host.style.transform || 'translateY(0px)' };
      host.animate([from, to], { duration: 160, easing: 'ease' });
    }
  } catch (e) { /* no animation, same end state */ }
  host.style.opacity = to.opacity;
  host.style.transform = to.transform;
}

function cardTitle(detail, eff, redacted) {
  if (detail.title) return String(detail.title);
  if (eff === 'halt') return 'This was already sent';
  if (eff === 'block') return 'This was not sent';
  if (redacted) return 'This was sent without the values';
  return 'Check before you send this';
}

function cardClause(detail, eff, confirming, redacted) {
  if (detail.subtitle) return String(detail.subtitle);
  if (confirming) return 'Nothing has been sent yet.';
  if (eff === 'halt') return 'This already reached the assistant.';
  if (redacted) return 'The values did not leave this machine.';
  return 'Nothing left this machine.';
}

function button(label, css) {
  const b = part('button', 'all:initial;box-sizing:border-box;cursor:pointer;border-radius:0;font-family:' + FONT + ';' + css, label);
  b.type = 'button';
  return b;
}

// Draws a card; a promise of true (carry on) or false (stopped).
function say(message, ms, detail) {
  return new Promise(function (resolve) {
    try {
      drawCard(message, ms, detail || {}, resolve);
    } catch (e) {
      resolve(true);
    }
  });
}

function drawCard(message, ms, detail, resolve) {
  message = message ? String(message) : '';
  const found = (Array.isArray(detail.found) ? detail.found : []).filter(function (f) {
    return typeof f === 'string' && f !== '';
  }).slice(0, 6);
  if (!message && found.length === 0) {
    resolve(true);
    return;
  }
  const eff = typeof detail.effect === 'string' ? detail.effect : '';
  const confirming = detail.confirm === true;
  const stop = !confirming && (eff === 'block' || eff === 'halt');
  // Redacted: a replacement text, or masked copies of files handed back; the
  // words then say what went, not that nothing did.
  const masked = eff === 'redact' && Array.isArray(detail.files) && detail.files.length > 0;
  const redacted = !confirming && ((typeof detail.text === 'string' && detail.text !== '') || masked);
  // A refusal on screen outlives any notice.
  if (openCard && openCard.sticky && !stop && !confirming) {
    resolve(true);
    return;
  }
  const edge = eff === 'block' || eff === 'halt' ? TOKEN.stop : TOKEN.accent;

  const host = part('div', 'all:initial;position:fixed;top:16px;left:0;right:0;margin:0 auto;width:max-content;max-width:92vw;z-index:2147483647;display:block;opacity:1;transform:translateY(0px)');
  const root = ownShadow(host);
  const card = part('div', 'box-sizing:border-box;display:block;max-width:min(560px,92vw);padding:14px 16px;border:1px solid ' + TOKEN.line +
    ';border-radius:0;background:' + TOKEN.raised + ';color:' + TOKEN.text + ';font:13px/1.5 ' + FONT +
    ';text-align:left;box-shadow:inset 2px 0 0 ' + edge + ',0 4px 0 rgba(0,0,0,0.55)');
  if (confirming) {
    card.setAttribute('role', 'dialog');
    card.setAttribute('aria-label', 'Quorvel found something in this');
  }
  card.appendChild(part('div', 'font-size:13px;font-weight:600;color:' + edge, cardTitle(detail, eff, redacted)));
  if (message) card.appendChild(part('div', 'font-size:13px;color:' + TOKEN.text, message));
  if (!detail.title || detail.subtitle) {
    card.appendChild(part('div', 'font-size:11px;color:' + TOKEN.dim + ';margin-top:4px', cardClause(detail, eff, confirming, redacted)));
  }
  if (found.length) {
    const row = part('div', 'margin-top:8px;display:flex;flex-wrap:wrap;gap:6px');
    found.forEach(function (name) {
      row.appendChild(part('span', 'padding:2px 8px;border:1px solid ' + TOKEN.line + ';background:' + TOKEN.chip + ';font-size:11px;font-weight:500', name));
    });
    card.appendChild(row);
  }
  if (detail.working) {
    const track = part('div', 'margin-top:10px;height:2px;background:' + TOKEN.line + ';position:relative;overflow:hidden');
    const bar = part('div', 'position:absolute;top:0;left:-40%;width:40%;height:100%;background:' + edge);
    track.appendChild(bar);
    card.appendChild(track);
    try {
      if (typeof bar.animate === 'function') {
        bar.animate([{ left: '-40%' }, { left: '100%' }], { duration: 1100, easing: 'linear', iterations: Infinity, id: 'qv-working' });
      }
    } catch (e) { /* a still bar */ }
  }

  let done = false;
  let timer = 0;
  let focusBack = null;
  let cancelButton = null;
  const slot = { sticky: stop, displace: null };

  function remove() {
    try { if (host.parentNode) host.parentNode.removeChild(host); } catch (e) { /* gone already */ }
  }
  function finish(result, displaced) {
    if (done) return;
    done = true;
    keyDocs().forEach(function (d) { d.removeEventListener('keydown', onKey, true); });
    clearTimeout(timer);
    if (openCard === slot) openCard = null;
    if (displaced) {
      remove();
    } else {
      guard(function () { glide(host, 0, -8); });
      setTimeout(remove, 200);
    }
    if (focusBack) guard(function () { focusBack.focus(); });
    resolve(result);
  }
  function onKey(e) {
    if (e.key === 'Escape') guard(function () { finish(!confirming, false); });
  }
  slot.displace = function () { finish(false, true); };

  if (confirming) {
    const row = part('div', 'margin-top:12px;display:flex;justify-content:flex-end;gap:8px');
    const go = button('Send anyway', 'font-size:12px;font-weight:600;padding:6px 12px;border:1px solid ' + TOKEN.strong + ';background:' + TOKEN.chip + ';color:' + TOKEN.text);
    cancelButton = button('Cancel', 'font-size:12px;font-weight:600;padding:6px 12px;border:1px solid ' + TOKEN.text + ';background:' + TOKEN.text + ';color:' + TOKEN.ground);
    go.addEventListener('click', guarded(function () { finish(true, false); }));
    cancelButton.addEventListener('click', guarded(function () { finish(false, false); }));
    row.appendChild(go);
    row.appendChild(cancelButton);
    card.appendChild(row);
  } else if (stop) {
    const row = part('div', 'margin-top:10px');
    const dismiss = button('Dismiss', 'font-size:12px;padding:6px 10px;border:1px solid ' + TOKEN.line + ';background:' + TOKEN.chip + ';color:' + TOKEN.text);
    dismiss.addEventListener('click', guarded(function () { finish(true, false); }));
    row.appendChild(dismiss);
    card.appendChild(row);
  }
  root.appendChild(card);

  // Built; now take the slot.
  const arriving = !openCard;
  if (openCard) openCard.displace();
  openCard = slot;
  if (arriving) {
    host.style.opacity = '0';
    host.style.transform = 'translateY(-8px)';
  }
  try {
    const doc = pageDocument();
    (doc.body || doc.documentElement).appendChild(host);
    if (arriving) afterFrames(2, function () { if (!done) glide(host, 1, 0); });
    if (confirming) {
      try { focusBack = deepActive(); } catch (e) { focusBack = null; }
      guard(function () { cancelButton.focus(); });
    }
    if (confirming || stop) {
      keyDocs().forEach(function (d) { d.addEventListener('keydown', onKey, true); });
    } else {
      timer = setTimeout(function () { finish(true, false); }, ms > 0 ? ms : 3000);
    }
  } catch (e) {
    // Not drawn: free the slot; the caller carries on.
    done = true;
    if (openCard === slot) openCard = null;
    remove();
    throw e;
  }
}

// Takes down a notice; a stop card stays until dismissed.
function closeCard() {
  if (openCard && !openCard.sticky) openCard.displace();
}
