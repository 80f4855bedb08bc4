'use strict';
// Large uploads through the page script's network gate, in headless Chromium:
// the time of a 20 MB and a 50 MB upload and the longest stall of the page's
// main thread while it goes, on a page where nothing is refused (the gate reads
// no body) and inside the window a refused press opens (the gate searches the
// whole body for the refused text).
//
// Run by hand, from the repository root, after the page tests' npm install:
//   node bench/netgate_upload_bench.cjs            (taskset -c 0,1 for two cores)
// Optional: QV_BENCH_RUNS (default 5) uploads per case; the median is printed.

const http = require('node:http');
const path = require('node:path');
const { createRequire } = require('node:module');

const PAGE_DIR = path.join(__dirname, '..', 'tessarydom', 'page');
const pageRequire = createRequire(path.join(PAGE_DIR, 'package.json'));
const { chromium } = pageRequire('playwright-core');
const script = pageRequire('./lib/script');

const RUNS = Number(process.env.QV_BENCH_RUNS || 5);
const CARD = '4111 1111 1111 1111';

const HTML = `<!doctype html><html><body>
<textarea id="box" rows="3" cols="60"></textarea>
<script>
  // The longest gap between ticks of a 4 ms timer while an upload goes.
  window.upload = async function (shape, mb) {
    const u8 = new Uint8Array(mb * 1024 * 1024);
    u8.fill(120);
    const blob = new Blob([u8]);
    let body = blob;
    if (shape === 'form') { body = new FormData(); body.append('title', 'x'); body.append('file', blob, 'f.bin'); }
    if (shape === 'bytes') body = u8;
    let last = performance.now();
    let worst = 0;
    const tick = setInterval(() => { const t = performance.now(); worst = Math.max(worst, t - last); last = t; }, 4);
    const start = performance.now();
    const r = await fetch('/upload', { method: 'POST', body });
    await r.text();
    const ms = performance.now() - start;
    clearInterval(tick);
    return { status: r.status, ms, stall: worst };
  };
</script></body></html>`;

function serve() {
  const server = http.createServer((req, res) => {
    if (req.method === 'POST') {
      let n = 0;
      req.on('data', (d) => { n += d.length; });
      req.on('end', () => { res.writeHead(200, { 'content-type': 'text/plain' }); res.end(String(n)); });
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(HTML);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const server = await serve();
  const url = `http://127.0.0.1:${server.address().port}/c/bench`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  const rows = [];
  for (const window of ['unwatched', 'refused']) {
    const context = await browser.newContext();
    await context.exposeBinding('__qvAsk', async (source, json) => {
      const m = JSON.parse(json);
      if (m.id > 0) {
        const v = String(m.text || '').includes(CARD) ? { effect: 'block' } : { effect: 'allow' };
        await source.frame.evaluate(([id, verdict]) => window.__qvVerdict(id, verdict), [m.id, v]).catch(() => {});
      }
    });
    await context.addInitScript({ content: script.build({ watch: ['127.0.0.1'], probeIdle: 100 }) });
    const page = await context.newPage();
    await page.goto(url);
    if (window === 'refused') {
      await page.click('#box');
      await page.keyboard.type('my card is ' + CARD);
      await page.waitForTimeout(600);
      await page.keyboard.press('Enter');
      await page.waitForTimeout(200);
    }
    for (const mb of [20, 50]) {
      // (A byte buffer body is left out: Chromium itself holds the page for
      // seconds sending one this large, watched or not.)
      for (const shape of ['blob', 'form']) {
        const got = [];
        for (let i = 0; i < RUNS; i++) {
          if (process.env.QV_BENCH_TRACE) console.error(window, mb, shape, i);
          got.push(await page.evaluate(([s, m]) => window.upload(s, m), [shape, mb]));
        }
        if (got.some((g) => g.status !== 200)) throw new Error('an upload failed: ' + JSON.stringify(got));
        rows.push({ window, mb, shape, ms: median(got.map((g) => g.ms)), stall: median(got.map((g) => g.stall)), worstStall: Math.max(...got.map((g) => g.stall)) });
      }
    }
    await context.close();
  }
  await browser.close();
  server.close();
  console.log('window     MB  shape  request_ms  stall_ms(median)  stall_ms(worst)  request_vs_unwatched');
  for (const r of rows) {
    const base = rows.find((b) => b.window === 'unwatched' && b.mb === r.mb && b.shape === r.shape);
    console.log(`${r.window.padEnd(10)} ${String(r.mb).padStart(3)}  ${r.shape.padEnd(5)}  ${r.ms.toFixed(0).padStart(10)}  ${r.stall.toFixed(0).padStart(16)}  ${r.worstStall.toFixed(0).padStart(15)}  ${(r.ms / base.ms).toFixed(2).padStart(20)}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
