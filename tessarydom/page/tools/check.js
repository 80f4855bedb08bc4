'use strict';
// Syntax and lint of the joined page script: node --check on the joined text
// and on a built copy, ESLint (no-undef, no-redeclare) on the joined text.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { ESLint } = require('eslint');
const globals = require('globals');
const script = require('../lib/script');

// A line of the joined text as fragment:line.
function where(line) {
  for (const f of script.manifest()) {
    let text = fs.readFileSync(path.join(script.ROOT, f), 'utf8');
    if (text.length && !text.endsWith('\n')) text += '\n';
    const n = text.split('\n').length - 1;
    if (line <= n) return f + ':' + line;
    line -= n;
  }
  return 'joined:' + line;
}

async function main() {
  const text = script.joined();
  const count = text.split(script.PLACEHOLDER).length - 1;
  if (count !== 1) throw new Error('page script: ' + script.PLACEHOLDER + ' occurs ' + count + ' times, want once');

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-'));
  try {
    for (const [name, body] of [['joined.js', text], ['built.js', script.build({ watch: ['example.com'] })]]) {
      const file = path.join(dir, name);
      fs.writeFileSync(file, body);
      execFileSync(process.execPath, ['--check', file], { stdio: 'inherit' });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const eslint = new ESLint({
    overrideConfigFile: true,
    overrideConfig: {
      languageOptions: {
        ecmaVersion: 2022,
        sourceType: 'script',
        // The placeholder is the one name the builder fills in.
        globals: { ...globals.browser, __QV_CONFIG__: 'readonly' },
      },
      rules: { 'no-undef': 'error', 'no-redeclare': 'error' },
    },
  });
  const results = await eslint.lintText(text, { filePath: 'page-script.js' });
  const problems = results.reduce((n, r) => n + r.errorCount + r.warningCount, 0);
  if (problems) {
    for (const m of results[0].messages) console.log(where(m.line) + ':' + m.column + ': ' + m.message + ' (' + m.ruleId + ')');
    throw new Error('page script: ESLint found ' + problems + ' problem(s)');
  }
  console.log('page script: ' + script.manifest().length + ' fragments, ' + text.length + ' characters: node --check and ESLint clean');
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
