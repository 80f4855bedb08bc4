// A message a page's own script sends by request, end to end on the DevTools
// path: the built agent attached with -cdp to a real headless Chromium, a
// fixture chat page under a watched host name, and the fake cloud API.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  agentBin, chromium, chromiumBin, cleanup, debuggerURL, devtools, env, fakecloud, root, start, tempDir, until,
} from './lib.mjs';
import { cards, evaluate, fixtureServer, installed, load } from './page.mjs';

after(cleanup);

const CHAT = 'chat.example.com';
const CARD = '4111 1111 1111 1111';

test('a card number the page sends by fetch never reaches the site under a blocking rule, and the event reaches the cloud', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async () => {
  const home = tempDir();
  const posts = [];
  const site = await fixtureServer({ posts });
  // The example policy: cards are blocked on the chat site.
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  const browser = await chromium(path.join(home, 'b'), { args: [`--host-resolver-rules=MAP ${CHAT} 127.0.0.1:${site}`] });

  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock'), '-cdp', String(browser.port)],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: watching \S*Chrome\/[\d.]+ in the page/);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));

  const cdp = await devtools(await debuggerURL(browser.port));
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId: tab } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, tab);
  await installed(cdp, tab);
  await load(cdp, tab, `http://${CHAT}/n/1`);
  await installed(cdp, tab);

  const refused = await evaluate(cdp, tab, `window.post(${JSON.stringify(`my card is ${CARD}, charge it`)})`);
  assert.equal(refused, 'failed:AbortError:The user aborted a request.');
  const card = await until(async () => (await cards(cdp, tab)).find((c) => c.text.includes('This was not sent')), 10000);
  assert.match(card.text, /Payment card number/, card.text);
  // The page still talks to its site: a harmless message goes through.
  assert.equal(await evaluate(cdp, tab, "window.post('the weather in Paris')"), 'sent:200:ok');
  assert.deepEqual(posts.map((p) => JSON.parse(p.body).messages[0].content.parts[0]), ['the weather in Paris']);
  assert.ok(!posts.some((p) => p.body.includes('4111')));

  const post = await until(() => cloud.requests().find((r) => r.path === '/api/v1/tessary/events' && r.body.includes('"verdict":"block"')), 20000);
  const ev = JSON.parse(post.body).events.find((e) => e.verdict === 'block');
  assert.equal(ev.site, CHAT);
  assert.equal(ev.kind, 'send');
  assert.deepEqual(ev.detectors, ['card']);

  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});

test('the page\'s own same-origin frames cannot carry a card number around the gate, by fetch or by request object', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async () => {
  const home = tempDir();
  const posts = [];
  const site = await fixtureServer({ posts });
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  const browser = await chromium(path.join(home, 'b'), { args: [`--host-resolver-rules=MAP ${CHAT} 127.0.0.1:${site}`] });
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock'), '-cdp', String(browser.port)],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: watching \S*Chrome\/[\d.]+ in the page/);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));

  const cdp = await devtools(await debuggerURL(browser.port));
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId: tab } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, tab);
  await installed(cdp, tab);
  await load(cdp, tab, `http://${CHAT}/n/1`);
  await installed(cdp, tab);

  // The message sent with a frame's own fetch or request object: a hidden
  // about:blank frame the page made, or a srcdoc frame's later document whose
  // own script sends as it starts.
  const sender = (how, text) => `(win) => {
    const body = JSON.stringify({ action: 'next', messages: [{ author: { role: 'user' }, content: { content_type: 'text', parts: [${JSON.stringify(text)}] } }] });
    if (${JSON.stringify(how)} === 'fetch') {
      return win.fetch('/backend-api/conversation', { method: 'POST', body }).then((r) => 'sent:' + r.status, (e) => 'failed:' + e.name);
    }
    return new Promise((resolve) => {
      const x = new win.XMLHttpRequest();
      x.open('POST', '/backend-api/conversation');
      x.onload = () => resolve('sent:' + x.status);
      x.onabort = () => resolve('aborted');
      x.onerror = () => resolve('error');
      x.send(body);
    });
  }`;
  const frames = {
    blank: (how, text) => `(() => {
      const f = document.createElement('iframe');
      f.style.display = 'none';
      document.body.appendChild(f);
      return (${sender(how, text)})(f.contentWindow);
    })()`,
    srcdoc: (how, text) => `new Promise((resolve) => {
      window.__frameDone = resolve;
      const f = document.createElement('iframe');
      f.srcdoc = '<p>first</p>';
      f.onload = () => {
        f.onload = null;
        f.srcdoc = '<script>(' + ${JSON.stringify(sender(how, text))} + ')(window).then(parent.__frameDone)<\/script>';
      };
      document.body.appendChild(f);
    })`,
  };
  const sent = [];
  for (const [frame, make] of Object.entries(frames)) {
    assert.equal(await evaluate(cdp, tab, make('fetch', `my card is ${CARD}, charge it (${frame})`)), 'failed:AbortError', frame);
    assert.equal(await evaluate(cdp, tab, make('xhr', `card ${CARD} again (${frame})`)), 'aborted', frame);
    for (const how of ['fetch', 'xhr']) {
      sent.push(`the weather, ${frame} ${how}`);
      assert.equal(await evaluate(cdp, tab, make(how, sent.at(-1))), 'sent:200', frame);
    }
  }
  const card = await until(async () => (await cards(cdp, tab)).find((c) => c.text.includes('This was not sent')), 10000);
  assert.equal(card.url, `http://${CHAT}/n/1`, 'the card is the page\'s own');
  assert.deepEqual(posts.map((p) => JSON.parse(p.body).messages[0].content.parts[0]), sent);

  const blocked = await until(() => {
    const evs = cloud.requests().filter((r) => r.path === '/api/v1/tessary/events').flatMap((r) => JSON.parse(r.body).events);
    const b = evs.filter((e) => e.verdict === 'block' && e.kind === 'send');
    return b.length === 4 && b;
  }, 20000);
  assert.ok(blocked.every((e) => e.site === CHAT && e.detectors.join() === 'card'), JSON.stringify(blocked));

  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});
