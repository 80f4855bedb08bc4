'use strict';
// The search for a probed text in what the site sends while the answer is
// out, in Chromium. It must stay cheap whatever the page sends meanwhile:
// big Blobs by fetch and XMLHttpRequest go unchanged, without holding the
// page's main thread or filling the renderer with copies. And where it did
// not look (the text sits past the part of a body it reads), a press that
// turns out refused is recorded as found and not confirmed stopped (it may
// have been sent), never as stopped; a file the page chose before the text
// was typed is not counted as carrying it.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { launch, openAssistant } = require('./lib/browser');
const { person } = require('./lib/person');

const flat = (t) => String(t || '').replace(/\s+/g, ' ').trim();
const MB = 1 << 20;

// The 1 MB the page repeats to make its bodies: byte i is i & 255.
const CHUNK = Buffer.alloc(MB, 0).map((_, i) => i & 255);
const hashOf = (mb) => {
  const h = crypto.createHash('sha256');
  for (let i = 0; i < mb; i++) h.update(CHUNK);
  return h.digest('hex');
};

// The site, on a real port: the composer page, and /api/up, which answers
// with the size and hash of the body it got.
async function site() {
  const html = fs.readFileSync(path.join(__dirname, 'fixtures', 'presses.html'));
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    if (u.pathname !== '/api/up') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
      return;
    }
    const h = crypto.createHash('sha256');
    let size = 0;
    req.on('data', (d) => { size += d.length; h.update(d); });
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ size, hash: h.digest('hex') }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, url: `http://127.0.0.1:${server.address().port}/c/fixture-conversation-1?send=wincapclick` };
}

// The resident memory of the browser's renderers, in MB.
async function rendererMB(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  let kb = 0;
  for (const p of processInfo.filter((x) => x.type === 'renderer')) {
    try {
      const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p.id}/status`, 'utf8'));
      if (m) kb += Number(m[1]);
    } catch (e) { /* gone */ }
  }
  return kb / 1024;
}

// Sends n bodies of mb MB at once, half by fetch and half by XMLHttpRequest,
// and watches the page's main thread (the longest gap between turns of a
// timer) and the renderers' memory until 1.5 s after the last answer.
async function sendBig(s, cdp, n, mb) {
  const base = await rendererMB(cdp);
  let peak = base;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, await rendererMB(cdp));
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  const got = await s.page.evaluate(async ([n, mb]) => {
    // The bodies are made first: making them is the page's own cost.
    const chunk = new Uint8Array(1 << 20).map((_, i) => i & 255);
    const bodies = [];
    for (let k = 0; k < n; k++) bodies.push(new Blob(new Array(mb).fill(chunk)));
    await new Promise((r) => setTimeout(r, 200));
    const gap = { max: 0, last: performance.now(), on: true };
    const tick = () => {
      const t = performance.now();
      gap.max = Math.max(gap.max, t - gap.last);
      gap.last = t;
      if (gap.on) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    const sends = [];
    // The calls themselves count too: the gate's work at the call.
    let calls = 0;
    for (let k = 0; k < n; k++) {
      const body = bodies[k];
      const at = performance.now();
      if (k % 2 === 0) {
        sends.push(fetch('/api/up', { method: 'POST', body }).then((r) => r.json()));
      } else {
        sends.push(new Promise((resolve, reject) => {
          const x = new XMLHttpRequest();
          x.open('POST', '/api/up');
          x.onload = () => resolve(JSON.parse(x.responseText));
          x.onerror = reject;
          x.send(body);
        }));
      }
      calls = Math.max(calls, performance.now() - at);
    }
    const answers = await Promise.all(sends);
    await new Promise((r) => setTimeout(r, 1500));
    gap.on = false;
    return { answers, stall: Math.max(gap.max, calls) };
  }, [n, mb]);
  sampling = false;
  await sampler;
  return { answers: got.answers, stall: Math.round(got.stall), grew: Math.round(peak - base) };
}

describe('the search for a probed text the site sent before the answer, in Chromium', { timeout: 600000 }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  it('big bodies sent while a probe is out go unchanged, without stalling the page or filling its memory', async () => {
    const srv = await site();
    // The answers to the probes of the box are held while their sends go,
    // then let go, so the next sends go with no probe out.
    let held = Promise.resolve();
    const s = await openAssistant(browser, {
      direct: true, url: srv.url,
      // The probe's own wait spans the sends, so the search runs in full.
      config: { askTimeout: 60000, probeIdle: 50 },
      answer: async (m) => {
        if (m.kind === 'type') await held;
        return { effect: 'allow' };
      },
    });
    const cdp = await browser.newBrowserCDPSession();
    const you = await person(s);
    const seen = [];
    let release = () => {};
    // n bodies of mb MB, with a fresh probe held out or with none.
    const measure = async (n, mb, out) => {
      if (out) {
        held = new Promise((r) => { release = r; });
        const asked = s.asks('type').length;
        await you.type(` then ${n} bodies of ${mb} MB`);
        await s.until(() => s.asks('type').length > asked, 5000, 'the probe');
      }
      const r = await sendBig(s, cdp, n, mb);
      const m = { probe: out, bodies: `${n} x ${mb} MB`, stall: r.stall, grewMB: r.grew };
      seen.push(m);
      assert.deepEqual(r.answers, new Array(n).fill({ size: mb * MB, hash: hashOf(mb) }), 'a body changed on the way');
      if (out) {
        release();
        await s.until(() => s.answered.length === s.asks().length, 10000, 'the held answers');
      }
      return m;
    };
    try {
      // A first send warms the page's request machinery up.
      await sendBig(s, cdp, 2, 1);
      await you.click('box');
      for (const [n, mb] of [[4, 10], [8, 25]]) {
        // Measured on a busy machine: a search that read whole bodies
        // stalled the page 0.6 to 1 s for 8 x 25 MB and held 100 MB more of
        // the renderer than the same sends with no probe out; one that read
        // the heads by slicing the Blobs stalled it 0.3 to 0.7 s; this one
        // stalls it about as long as the page's own sending does and holds
        // what those sends hold. Other work on the machine stretches one
        // measurement or the other, so a pair over the bounds is measured
        // again and the least of each is taken: a search that stalls the
        // page does so every time.
        let without = null;
        let withOut = null;
        for (let round = 0; round < 3; round++) {
          const a = await measure(n, mb, false);
          const b = await measure(n, mb, true);
          without = without ? { stall: Math.min(without.stall, a.stall), grewMB: Math.min(without.grewMB, a.grewMB) } : a;
          withOut = withOut ? { stall: Math.min(withOut.stall, b.stall), grewMB: Math.min(withOut.grewMB, b.grewMB) } : b;
          if (withOut.stall < Math.max(500, without.stall + 300) && withOut.grewMB - without.grewMB < 50) break;
        }
        assert.ok(withOut.stall < Math.max(500, without.stall + 300), `${n} x ${mb} MB: the page's main thread stalled ${withOut.stall} ms, ${without.stall} ms with no probe out`);
        assert.ok(withOut.grewMB - without.grewMB < 50, `${n} x ${mb} MB: the renderer grew ${withOut.grewMB} MB, ${without.grewMB} MB with no probe out`);
      }
      assert.deepEqual(s.notes('send'), [], 'ordinary sends file nothing');
      assert.deepEqual(s.errors.map(String), []);
    } finally {
      console.log('measured: ' + JSON.stringify(seen));
      release();
      await s.close();
      await cdp.detach().catch(() => {});
      srv.server.closeAllConnections();
      srv.server.close();
    }
  });

  // The site's window capture listener, registered before the page script,
  // sends the box at the pointer's press while the probe's answer is held,
  // and empties the box a second later; the text lies past the part of the
  // body the search reads. The refusal comes while Send is held down and the
  // gate acts on it at the click: the press is filed once as found and not
  // confirmed stopped (the text may have been sent), never as stopped.
  it('a refused press whose text went in a body searched only in part is recorded as may have been sent', async () => {
    const card = '4111 1111 1111 1111';
    const failures = [];
    for (const body of ['bigblob', 'bigbytes']) {
      const got = [];
      let release;
      const held = new Promise((r) => { release = r; });
      const s = await openAssistant(browser, {
        fixture: 'presses.html', url: 'https://chatgpt.com/c/fixture-conversation-1?send=early&body=' + body,
        // The site empties its box only once the test says so (after the
        // press's row), so a busy machine cannot make the box empty before
        // the page has the answer (a box that empties first is a send the box
        // itself shows, another case).
        init: `window.addEventListener('pointerdown', (e) => {
          if (e.target.closest && e.target.closest('#send') && window.sendNow) window.sendNow(600000);
        }, true);`,
        config: { probeIdle: 100, clearWait: 600, askTimeout: 60000 },
        route: (route, u) => {
          if (u.pathname !== '/api/send') return undefined;
          got.push(route.request().postDataBuffer().toString('utf8'));
          return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
        },
        answer: async (m) => {
          if (!String(m.text).includes(card)) return { effect: 'allow' };
          if (m.kind === 'type') await held;
          return { effect: 'block', found: ['card'] };
        },
      });
      const msg = `sent in ${body}: my card is ${card} thanks`;
      try {
        const you = await person(s);
        await you.click('box');
        await you.type(msg);
        await s.until(() => s.asks('type').some((a) => flat(a.text) === msg), 5000, 'the probe');
        await you.hold('send', async () => {
          // The site's listener made its request as the pointer went down;
          // the answer comes before the site empties its box.
          release();
          await s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === msg), 5000, 'the verdict');
        });
        await s.until(() => got.length > 0, 10000, 'the site\'s send');
        await s.until(() => s.notes('send').length > 0, 20000, 'the row').catch(() => {});
        // Now the site empties its box, as it does after a send: that files
        // nothing more.
        await s.page.evaluate(() => { document.getElementById('box').value = ''; });
        await s.page.waitForTimeout(1000);
        const rows = s.notes('send');
        const cards = (await s.cards()).map((c) => c.text).join(' | ');
        assert.ok(got[0].includes(card), 'the site got the card');
        assert.equal(rows.length, 1, 'one row: ' + JSON.stringify(rows));
        assert.ok(rows[0].unstoppable && rows[0].opaque && !rows[0].blocked && flat(rows[0].text) === msg, 'found and not confirmed stopped: ' + JSON.stringify(rows[0]));
        assert.ok(cards.includes('This may have been sent') && !cards.includes('This was not sent') && !cards.includes('already sent'), 'the card says ' + cards);
        assert.deepEqual(s.errors.map(String), []);
      } catch (e) {
        failures.push(body + ': ' + e.message.split('\n')[0]);
      } finally {
        release();
        await s.close();
      }
    }
    assert.deepEqual(failures, []);
  });
  // A person chooses a 20 MB file, which the page goes on uploading (in 5 MB
  // slices by fetch, by XMLHttpRequest or in a form, whole, or as its
  // stream), types a card number and holds Send down before the answer; the
  // refusal comes while Send is down. Nothing the page sends carries the
  // text, so the press is stopped: one row and card say so. Where the page
  // sends its own copy of the draft meanwhile, the row and the card the
  // person ends on agree that it was sent (the copy was seen carrying it) or
  // may have been (the text lay past the part searched), however many more
  // copies the page sends after the answer.
  describe('a refused press while the page uploads', () => {
    const card = '4111 1111 1111 1111';
    const msg = 'pay with ' + card;
    let dir;
    let file;
    let server;
    let base;
    const got = [];
    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-upload-'));
      file = path.join(dir, 'site-survey.pdf');
      // A file of its own bytes, nothing like the text.
      const block = crypto.randomBytes(MB);
      fs.writeFileSync(file, Buffer.concat(new Array(20).fill(block)));
      const fixture = fs.readFileSync(path.join(__dirname, 'fixtures', 'uploading.html'));
      server = http.createServer((req, res) => {
        const u = new URL(req.url, 'http://x');
        const body = [];
        req.on('data', (d) => { if (u.pathname === '/api/send') body.push(d); });
        req.on('end', () => {
          if (u.pathname === '/api/send') got.push(Buffer.concat(body).toString('utf8'));
          if (u.pathname === '/api/up' || u.pathname === '/api/send') {
            res.writeHead(200, { 'Content-Type': 'text/plain' });
            res.end('ok');
            return;
          }
          res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
          res.end(fixture);
        });
      });
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      base = `http://127.0.0.1:${server.address().port}/c/fixture-conversation-1?up=`;
    });
    after(() => {
      if (server) {
        server.closeAllConnections();
        server.close();
      }
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    const cases = [
      ['chunksfetch', 'stopped'], ['chunksxhr', 'stopped'], ['form', 'stopped'], ['whole', 'stopped'], ['stream', 'stopped'],
      ['carryhead', 'sent'], ['carrytail', 'maybe'],
    ];
    for (const [up, want] of cases) {
      it(`${up}: ${want}`, async () => {
        got.length = 0;
        let release;
        const held = new Promise((r) => { release = r; });
        const s = await openAssistant(browser, {
          direct: true, url: base + up,
          config: { probeIdle: 100, clearWait: 600, askTimeout: 60000 },
          answer: async (m) => {
            if (!String(m.text || '').includes(card)) return { effect: 'allow' };
            if (m.kind === 'type') await held;
            return { effect: 'block', found: ['card'] };
          },
        });
        try {
          const you = await person(s);
          // The person chooses the file, and the page starts uploading it.
          const cdp = await s.context.newCDPSession(s.page);
          const { root } = await cdp.send('DOM.getDocument');
          const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file' });
          await cdp.send('DOM.setFileInputFiles', { nodeId, files: [file] });
          await s.until(() => s.page.evaluate(() => window.upCalls > 0), 10000, 'the upload');
          await you.click('box');
          await you.type(msg);
          await s.until(() => s.asks('type').some((a) => flat(a.text) === msg), 5000, 'the probe');
          const calls = await s.page.evaluate(() => window.upCalls);
          await you.hold('send', async () => {
            // The page uploads on while the answer is out.
            await s.until(() => s.page.evaluate((n) => window.upCalls > n + 1, calls), 30000, 'an upload while the answer is out');
            release();
            await s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === msg), 5000, 'the verdict');
          });
          await s.until(() => s.notes('send').length > 0, 20000, 'the row');
          // The page goes on sending after the answer, past the press's own
          // moment: what it sends then is the page's, not the press's.
          const after = await s.page.evaluate(() => window.upCalls);
          const past = Date.now() + 1500;
          await s.until(async () => Date.now() > past && await s.page.evaluate((n) => window.upCalls > n + 2, after), 60000, 'uploads after the answer');
          const rows = s.notes('send');
          const cards = (await s.cards()).map((c) => c.text).join(' | ');
          const says = (words) => cards.includes(words);
          assert.equal(rows.length, 1, 'one row: ' + JSON.stringify(rows));
          const r = rows[0];
          assert.equal(flat(r.text), msg);
          if (want === 'stopped') {
            assert.ok(r.blocked && !r.unstoppable, 'stopped: ' + JSON.stringify(r));
            assert.ok(says('This was not sent') && !says('already sent') && !says('may have been sent'), 'the card says ' + cards);
          } else if (want === 'sent') {
            assert.ok(r.unstoppable && !r.opaque && !r.blocked, 'found and not stopped: ' + JSON.stringify(r));
            assert.ok(says('This was already sent') && !says('not sent'), 'the card says ' + cards);
          } else {
            assert.ok(r.unstoppable && r.opaque && !r.blocked, 'found and not confirmed stopped: ' + JSON.stringify(r));
            assert.ok(says('This may have been sent') && !says('not sent') && !says('already sent'), 'the card says ' + cards);
          }
          assert.deepEqual(got, [], 'the press sent nothing');
          assert.deepEqual(s.errors.map(String), []);
        } finally {
          release();
          await s.page.evaluate(() => window.stopUploads()).catch(() => {});
          await s.close();
        }
      });
    }
  });
});
