'use strict';
// Large uploads through the page script's network gate, in headless Chromium:
// the time of a 20 MB and a 50 MB upload and the longest stall of the page's
// main thread while it goes, on a page where nothing is refused (the gate reads
// no body) and inside the window a refused press opens (the gate searches the
// whole body for the refused text).
//
// Run by hand, from the repository root, after the page tests' npm install:
//   node bench/netgate_upload_bench.cjs            (taskset -c 0,1 for two cores)
// Optional: QV_BENCH_RUNS (default 5) uploads per case; the median is printed,
// with the fastest and slowest. QV_BENCH_PAGE: another copy of the page
// script's directory to measure (to compare two versions).

const http = require('node:http');
const path = require('node:path');
const { createRequire } = require('node:module');

const PAGE_DIR = process.env.QV_BENCH_PAGE || path.join(__dirname, '..', 'tessarydom', 'page');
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

async function open(browser, url, window) {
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
  // The first upload of a page pays for setting up the browser's blob store;
  // it is left out so the first case is not charged for it.
  await page.evaluate(() => window.upload('blob', 1));
  return { context, page };
}

async function main() {
  const server = await serve();
  const url = `http://127.0.0.1:${server.address().port}/c/bench`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  const windows = ['unwatched', 'refused'];
  const rows = [];
  for (const mb of [20, 50]) {
    // (A byte buffer body is left out: Chromium itself holds the page for
    // seconds sending one this large, watched or not.)
    for (const shape of ['blob', 'form']) {
      // Fresh pages per case: the refused press's window stays open for two
      // minutes, well past a case's uploads on a busy machine.
      const pages = {};
      for (const w of windows) pages[w] = await open(browser, url, w);
      const got = { unwatched: [], refused: [] };
      // The two windows take turns, so a machine that gets busier or quieter
      // meanwhile weighs on both alike.
      for (let i = 0; i < RUNS; i++) {
        for (const w of windows) {
          if (process.env.QV_BENCH_TRACE) console.error(w, mb, shape, i);
          got[w].push(await pages[w].page.evaluate(([s, m]) => window.upload(s, m), [shape, mb]));
        }
      }
      for (const w of windows) {
        const g = got[w];
        if (g.some((x) => x.status !== 200)) throw new Error('an upload failed: ' + JSON.stringify(g));
        const ms = g.map((x) => x.ms);
        rows.push({ window: w, mb, shape, ms: median(ms), lo: Math.min(...ms), hi: Math.max(...ms), stall: median(g.map((x) => x.stall)), worstStall: Math.max(...g.map((x) => x.stall)) });
      }
      for (const w of windows) await pages[w].context.close();
    }
  }
  await browser.close();
  server.close();
  console.log('window     MB  shape  request_ms  (min-max)    stall_ms(median)  stall_ms(worst)  request_vs_unwatched');
  for (const r of rows) {
    const base = rows.find((b) => b.window === 'unwatched' && b.mb === r.mb && b.shape === r.shape);
    const spread = `(${r.lo.toFixed(0)}-${r.hi.toFixed(0)})`;
    console.log(`${r.window.padEnd(10)} ${String(r.mb).padStart(3)}  ${r.shape.padEnd(5)}  ${r.ms.toFixed(0).padStart(10)}  ${spread.padEnd(11)}  ${r.stall.toFixed(0).padStart(16)}  ${r.worstStall.toFixed(0).padStart(15)}  ${(r.ms / base.ms).toFixed(2).padStart(20)}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
