// Driving fixture pages over the debugging protocol: the fixture site, the
// cards the page script shows, evaluation in a frame. Shared by the DevTools
// end-to-end test and the demo.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  agentBin, chromium, debuggerURL, devtools, env, fakecloud, onCleanup, start, until,
} from './lib.mjs';

// The fixture site: every conversation is the chat page (those named conv...
// a short stored thread, one with a card number), /embed the chat page for
// frames, /frames a page holding one frame of its own site and one of another,
// /upload a chat page with a file input, /history a list of conversations, /n/
// a chat page that sends by request, /b/ one whose Send is an ordinary button
// posting a Blob, /w/ one whose first script sends from its own window-capture
// click listener. With posts given, what reaches the site's
// /backend-api/ is recorded there ({path, body}).
export async function fixtureServer({ posts } = {}) {
  const dir = path.join(path.dirname(new URL(import.meta.url).pathname), 'fixtures');
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    if (posts && p.startsWith('/backend-api/')) {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        // A GET carries its text in the address.
        posts.push({ path: p, body: body || new URL(req.url, 'http://x').searchParams.get('prompt') || '' });
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end('ok');
      });
      return;
    }
    const pages = { '/embed': 'chat.html', '/frames': 'frames.html', '/upload': 'upload.html', '/history': 'history.html' };
    const file = p.startsWith('/c/conv') ? 'conversation.html' : p.startsWith('/c/') ? 'chat.html' : p.startsWith('/n/') ? 'netchat.html' : p.startsWith('/b/') ? 'sendbutton.html' : p.startsWith('/w/') ? 'capture.html' : pages[p] || null;
    if (!file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(path.join(dir, file)));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  onCleanup(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));
  return server.address().port;
}

// The text of every card the page script shows, by document address. Cards live
// in closed shadow roots, which only the debugging protocol can look into.
export async function cards(cdp, session) {
  const { root: doc } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true }, session);
  const out = [];
  // The card's text pieces, joined with " | " so headings and lines stay apart.
  const pieces = (n) => (n.nodeType === 3 && n.nodeValue.trim() ? [n.nodeValue.trim()] : []).concat(...(n.children || []).map(pieces));
  const text = (n) => pieces(n).join(' | ');
  const walk = (n, url) => {
    if (n.nodeName === '#document') url = n.documentURL;
    for (const s of n.shadowRoots || []) if (s.shadowRootType === 'closed') out.push({ url, text: text(s) });
    for (const c of n.children || []) walk(c, url);
    if (n.contentDocument) walk(n.contentDocument, url);
  };
  walk(doc, '');
  return out.filter((c) => c.text.trim() !== '');
}

export async function evaluate(cdp, session, expression) {
  const r = await cdp.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true }, session);
  if (r.exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(r.exceptionDetails)}`);
  return r.result.value;
}

// A person at the page through DevTools input events: the pointer and the keys
// move the focus as they do for a person (a clicked button takes it).
export function person(cdp, session) {
  const mouse = (type, p, extra) => cdp.send('Input.dispatchMouseEvent', { type, x: p.x, y: p.y, ...extra }, session);
  const key = async (k, modifiers = 0, commands = []) => {
    const vk = { Delete: 46 }[k] || k.toUpperCase().charCodeAt(0);
    await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: k, modifiers, windowsVirtualKeyCode: vk, commands }, session);
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: k, modifiers, windowsVirtualKeyCode: vk }, session);
  };
  return {
    click: async (id) => {
      const p = await evaluate(cdp, session, `window.spot(${JSON.stringify(id)})`);
      await mouse('mouseMoved', p);
      await mouse('mousePressed', p, { button: 'left', buttons: 1, clickCount: 1 });
      await mouse('mouseReleased', p, { button: 'left', buttons: 0, clickCount: 1 });
    },
    type: async (text) => {
      for (const ch of text) {
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, text: ch, unmodifiedText: ch }, session);
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch }, session);
      }
    },
    clear: async () => {
      await key('a', 2, ['selectAll']);
      await key('Delete');
    },
  };
}

// Waits until the agent's script runs in the frame reached by the expression.
export function installed(cdp, session, frame = 'window') {
  return until(() => evaluate(cdp, session, `(() => { try { return ${frame}.__qvInstalled === true; } catch { return false; } })()`)
    .catch(() => false), 15000);
}

export async function load(cdp, session, url) {
  const loaded = cdp.waitEvent((m) => m.method === 'Page.loadEventFired' && m.sessionId === session);
  await cdp.send('Page.navigate', { url }, session);
  await loaded;
}

// The built agent attached with -cdp to a headless Chromium that sends each of
// hosts to the fixture site on port, with the fake cloud API serving policy;
// ready once the agent watches the browser and has fetched its policy. cdp is
// a DevTools connection of the test's own to the same browser.
export async function attachedAgent(home, policy, hosts, port) {
  const cloud = await fakecloud(policy, home);
  const rules = `--host-resolver-rules=${hosts.map((h) => `MAP ${h} 127.0.0.1:${port}`).join(', ')}`;
  const browser = await chromium(path.join(home, 'b'), { args: [rules] });
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock'), '-cdp', String(browser.port)],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: watching \S*Chrome\/[\d.]+ in the page/);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));
  const cdp = await devtools(await debuggerURL(browser.port));
  return { cloud, browser, agent, cdp };
}

// A new tab showing url with the agent's script running in it; domains are
// enabled in the tab first. Returns the tab's session.
export async function openTab(cdp, url, domains = ['Page']) {
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  for (const d of domains) await cdp.send(`${d}.enable`, {}, sessionId);
  await installed(cdp, sessionId);
  await load(cdp, sessionId, url);
  await installed(cdp, sessionId);
  return sessionId;
}
