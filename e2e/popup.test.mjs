// Windows opened by a page while the agent is attached over DevTools: the page
// that opens one keeps running, and the new window (and the frames in it) loads
// and is protected like any other page.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromiumBin, cleanup, onCleanup, root, tempDir, until } from './lib.mjs';
import { attachedAgent, cards, evaluate, installed, load } from './page.mjs';

after(cleanup);

const CHAT = 'chat.example.com';
const EMBED = 'embed.example.org';
const CARD = 'my card is 4111 1111 1111 1111 thanks';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const flat = (s) => String(s).replace(/\u00a0/g, ' ');

// The opener page, the chat page (a watched composer) and a page framing the
// chat page of both sites.
async function site() {
  const dir = path.join(path.dirname(new URL(import.meta.url).pathname), 'fixtures');
  const pages = { '/opener': 'opener.html', '/chat': 'chat.html', '/frames': 'frames.html', '/embed': 'chat.html' };
  const server = http.createServer((req, res) => {
    const file = pages[new URL(req.url, 'http://x').pathname];
    if (!file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(path.join(dir, file)));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  onCleanup(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));
  return server.address().port;
}

function policyFile(dir) {
  const pol = JSON.parse(fs.readFileSync(path.join(root, 'examples', 'policy.json'), 'utf8'));
  for (const s of pol.sites) s.domains.push(EMBED);
  const file = path.join(dir, 'policy.json');
  fs.writeFileSync(file, JSON.stringify(pol));
  return file;
}

// A frozen page answers nothing: wait a bounded time for it.
async function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}
const evaluateWithin = (cdp, session, expression, ms, what) => within(evaluate(cdp, session, expression), ms, what);

// The release is taken by the page only once its click handler returned.
async function click(cdp, session, x, y, what) {
  for (const type of ['mousePressed', 'mouseReleased']) {
    await within(cdp.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 }, session), 10000, what);
  }
}

// A card pasted into the frame is refused with a stop card, the composer left empty.
async function refusesCard(cdp, session, frame, where) {
  await evaluate(cdp, session, `${frame}.pasteText(${JSON.stringify(CARD)})`);
  const card = await until(async () => (await cards(cdp, session)).find((c) => c.url === where && c.text.includes('This was not sent')), 10000)
    .catch(async () => assert.fail(`no stop card in ${where}: ${JSON.stringify(await cards(cdp, session))}`));
  assert.match(card.text, /Payment card number/, card.text);
  assert.equal(flat(await evaluate(cdp, session, `${frame}.composerText()`)), '');
}

test('a page that opens a window keeps running with the agent attached, and the window is protected', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
  timeout: 150000,
}, async (t) => {
  const home = tempDir();
  const port = await site();
  const { agent, cdp } = await attachedAgent(home, policyFile(home), [CHAT, EMBED], port);
  await sleep(300);

  const cases = [
    { name: 'a blank window', url: 'about:blank' },
    // The browser keeps the window's first, blank document's realm for a page
    // of the opener's own origin and runs no script anew for it: the page
    // script's copy in the blank document starts one for the page.
    { name: 'a page of the same site', url: `http://${CHAT}/chat`, watched: 'window' },
    { name: 'a page of another site', url: `http://${EMBED}/embed`, watched: 'window' },
    // The frame of another site is a target of its own, attached under the new window.
    {
      name: 'a page framing both sites', url: `http://${CHAT}/frames`,
      watched: "document.getElementById('same').contentWindow", where: `http://${CHAT}/embed`, frame: `http://${EMBED}/embed`,
    },
  ];
  for (const c of cases) {
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId: tab } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    await cdp.send('Page.enable', {}, tab);
    await load(cdp, tab, `http://${CHAT}/opener`);
    await installed(cdp, tab);
    await evaluate(cdp, tab, `window.next = ${JSON.stringify(c.url)}`);

    // A real click, so the browser lets the page open a window.
    await click(cdp, tab, 120, 50, `${c.name}: the opener froze in its click`);
    const ask = (expr, what) => evaluateWithin(cdp, tab, expr, 5000, `${c.name}: ${what}`);
    assert.equal(await until(async () => {
      const s = await ask('window.opened', 'window.open never returned');
      return s !== 'not yet' && s;
    }, 10000), 'window', c.name);
    const before = await ask('window.ticks', 'the opener froze');
    await until(async () => (await ask('window.ticks', 'the opener froze')) > before + 1, 10000);

    // The new window loads; its opener is our page.
    const popup = await until(async () => (await cdp.send('Target.getTargets')).targetInfos
      .find((t) => t.type === 'page' && t.openerId === targetId && t.url === c.url), 10000)
      .catch(() => assert.fail(`${c.name}: the new window never reached ${c.url}`));
    const { sessionId: win } = await cdp.send('Target.attachToTarget', { targetId: popup.targetId, flatten: true });
    assert.equal(await evaluateWithin(cdp, win, 'document.readyState', 5000, `${c.name}: the window froze`), 'complete', c.name);
    if (c.watched || c.frame) {
      await t.test(`${c.name} is protected`, async () => {
        if (c.watched) {
          await installed(cdp, win, c.watched);
          await refusesCard(cdp, win, c.watched, c.where || c.url);
        }
        if (c.frame) {
          const frame = await until(async () => (await cdp.send('Target.getTargets')).targetInfos
            .find((f) => f.type === 'iframe' && f.url === c.frame), 10000);
          const { sessionId: cross } = await cdp.send('Target.attachToTarget', { targetId: frame.targetId, flatten: true });
          await installed(cdp, cross);
          await refusesCard(cdp, cross, 'window', c.frame);
        }
      });
    }
    await cdp.send('Target.closeTarget', { targetId: popup.targetId });
    await cdp.send('Target.closeTarget', { targetId });
  }

  assert.doesNotMatch(agent.err, /tessarydom: could not/);
  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});
