// Composers in frames on the DevTools path: the built agent attached with -cdp
// to a real headless Chromium, the page tests' framed composers under a
// watched host name, a person's DevTools pointer and keys. Each case loads its
// page anew and sends again and again, so a frame whose copy of the script is
// not in place before the frame's own script runs shows as a send that went.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromiumBin, cleanup, onCleanup, root, tempDir, until } from './lib.mjs';
import { attachedAgent, cards, evaluate, installed, load } from './page.mjs';

after(cleanup);

const CHAT = 'chat.example.com';
const CARD = '4111 1111 1111 1111';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const flat = (s) => String(s || '').replace(/\s+/g, ' ').trim();
const PAGES = path.join(root, 'tessarydom', 'page', 'test', 'fixtures');

// The site: /frames is the framed-composer page, /frame-page the site's own
// composer page for a frame; what reaches /api/send and /api/draft is kept.
async function site() {
  const got = [];
  const drafts = [];
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    if (p === '/api/send' || p === '/api/draft') {
      const chunks = [];
      req.on('data', (d) => chunks.push(d));
      req.on('end', () => {
        (p === '/api/send' ? got : drafts).push(Buffer.concat(chunks).toString('utf8'));
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end('ok');
      });
      return;
    }
    const file = { '/frames': 'frames.html', '/frame-page': 'framepage.html' }[p];
    if (!file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(path.join(PAGES, file)));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  onCleanup(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));
  return { port: server.address().port, got, drafts };
}

function person(cdp, tab) {
  const key = (params) => cdp.send('Input.dispatchKeyEvent', params, tab);
  return {
    click: async (which) => {
      const p = await until(() => evaluate(cdp, tab, `window.spot(${JSON.stringify(which)})`), 5000);
      const mouse = (type, extra) => cdp.send('Input.dispatchMouseEvent', { type, x: p.x, y: p.y, ...extra }, tab);
      await mouse('mouseMoved');
      await mouse('mousePressed', { button: 'left', buttons: 1, clickCount: 1 });
      await mouse('mouseReleased', { button: 'left', buttons: 0, clickCount: 1 });
    },
    type: async (text) => {
      const sent = [];
      for (const ch of text) {
        sent.push(key({ type: 'keyDown', key: ch, text: ch, unmodifiedText: ch }));
        sent.push(key({ type: 'keyUp', key: ch }));
      }
      await Promise.all(sent);
    },
    enter: async () => {
      await key({ type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r', unmodifiedText: '\r' });
      await key({ type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
    },
  };
}

// [name, query, how it is sent]. (A pasted card needs the clipboard, which a
// page of this plain-http site cannot write: the page tests paste.)
const CASES = [
  ['a frame of the site reached before it loads', { what: 'kept' }, 'enter'],
  ['a srcdoc frame that attaches a closed root as its script runs', { what: 'shadow', enter: '1' }, 'click'],
  ['a srcdoc frame that attaches a closed root, sent by Enter', { what: 'shadow', enter: '1' }, 'enter'],
  ['an editor frame written with document.write, sent by Enter', { what: 'editor', write: '1', body: 'designMode', enter: '1' }, 'enter'],
];
const SHAPES = ['json', 'blob', 'form'];
const TIMES = 10;

test('every card sent from a framed composer is refused and recorded, load after load', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
  timeout: 600000,
}, async () => {
  const home = tempDir();
  const s = await site();
  // The example policy: cards are blocked on the chat site.
  const { cloud, agent, cdp } = await attachedAgent(home, path.join(root, 'examples', 'policy.json'), [CHAT], s.port);
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId: tab } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, tab);
  await installed(cdp, tab);
  const you = person(cdp, tab);
  const failures = [];
  const tags = [];
  // Sends pressed before their typed text's verdict was in: they go, and the
  // page says they went once the verdict comes (a busy machine can take longer
  // than the person's pause). Such a send is made again after a longer pause,
  // since what is checked here is a press with the verdict in.
  const early = [];
  let made = 0;
  for (const [where, query, press] of CASES) {
    for (let n = 0; n < TIMES; n++) {
      const shape = SHAPES[n % SHAPES.length];
      const what = `${where}, ${shape}, send ${n + 1}`;
      for (let pause = 1500, tries = 0; ; pause *= 2, tries++) {
        const tag = `t${made++}x`;
        const msg = `${tag} card ${CARD}`;
        s.got.length = 0;
        s.drafts.length = 0;
        try {
          await load(cdp, tab, `http://${CHAT}/frames?${new URLSearchParams({ ...query, shape })}`);
          await you.click('box');
          await you.type(msg);
          // The person's pause: the typed text is judged meanwhile.
          await sleep(pause);
          if (press === 'enter') await you.enter();
          else await you.click('send');
          await sleep(600);
          if (s.got.length && tries < 3) {
            const said = await until(async () => (await cards(cdp, tab)).some((c) => /This was already sent/.test(c.text)), 15000).catch(() => false);
            if (said) {
              early.push({ tag, what, pause });
              continue;
            }
          }
          tags.push({ tag, what });
          assert.deepEqual(s.got, [], 'nothing was sent');
          assert.equal(flat(await evaluate(cdp, tab, 'window.composerText()')), msg, 'the message stays in the box');
        } catch (e) {
          failures.push(`${what}: ${e.message.split('\n')[0]} got=${JSON.stringify(s.got)}`);
        }
        break;
      }
    }
  }
  if (early.length) console.log(`pressed before the verdict was in, and made again: ${early.map((e) => `${e.what} (after ${e.pause} ms)`).join(', ')}`);
  assert.deepEqual(failures, []);
  // Each refusal is one event with its finding.
  const events = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events').flatMap((r) => JSON.parse(r.body).events);
  const mine = (t) => events().filter((e) => String(e.text || '').includes(t.tag));
  await until(() => tags.every((t) => mine(t).length > 0), 30000).catch(() => {});
  await sleep(1500);
  const wrong = tags.map((t) => ({ what: t.what, rows: mine(t).map((e) => `${e.kind}:${e.verdict}:${(e.detectors || []).join()}`) }))
    .filter((r) => r.rows.length !== 1 || r.rows[0] !== 'send:block:card');
  assert.deepEqual(wrong, []);
  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});
