'use strict';
// The page script as the tests see it: joined from manifest.txt exactly as the
// build embeds it, with the same body variants and configuration placement as
// the agent's builder.

const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const PLACEHOLDER = '__QV_CONFIG__';

function manifest() {
  return fs.readFileSync(path.join(ROOT, 'manifest.txt'), 'utf8')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#'));
}

function joinFiles(files) {
  let out = '';
  for (const f of files) {
    let text = fs.readFileSync(path.join(ROOT, f), 'utf8');
    if (text.length && !text.endsWith('\n')) text += '\n';
    out += text;
  }
  return out;
}

// The joined text, as written (the "mac/chromium" body).
function joined() {
  return joinFiles(manifest());
}

// extra: fragments (paths relative to this package) put before the last one,
// which closes the outer function; tests use it to reach inside.
function joinedWith(extra) {
  const list = manifest();
  const last = list.pop();
  return joinFiles([...list, ...extra, last]);
}

const ENGINE_LINE = '// engines/chromium:';
const BROWSER_LINE = 'const QV_BROWSER = "chromium";';
const OS_LINE = 'const QV_OS_BUILD = "mac";';

function replaceOnce(text, from, to) {
  const i = text.indexOf(from);
  if (i < 0) throw new Error('page script: missing ' + JSON.stringify(from));
  return text.slice(0, i) + to + text.slice(i + from.length);
}

function bodyOf(text, system, browser) {
  text = replaceOnce(text, ENGINE_LINE, '// engines/' + browser + ':');
  text = replaceOnce(text, BROWSER_LINE, 'const QV_BROWSER = "' + browser + '";');
  return replaceOnce(text, OS_LINE, 'const QV_OS_BUILD = "' + system + '";');
}

const DEFAULTS = {
  watch: [], minBytes: 8, maxAsk: 65536, askTimeout: 1500, probeIdle: 400,
  clearWait: 2500, aliveEvery: 20000, blockImages: false, holdImages: null,
};

// A ready script: cfg over the defaults, put in place of the first placeholder
// by plain text replacement (never a pattern, so "$" in a value stays itself).
// opts: system, browser, extra (fragments, see joinedWith).
function build(cfg, opts = {}) {
  const config = { ...DEFAULTS, ...cfg };
  const text = opts.extra ? joinedWith(opts.extra) : joined();
  const body = bodyOf(text, opts.system || 'mac', opts.browser || 'chromium');
  return replaceOnce(body, PLACEHOLDER, JSON.stringify(config));
}

module.exports = { ROOT, PLACEHOLDER, DEFAULTS, manifest, joined, joinedWith, bodyOf, build };
