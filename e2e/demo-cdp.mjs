// The DevTools half of scripts/demo: a headless Chromium whose chat.example.com
// is a local fixture page, the agent attached with -cdp, and a paste of a card
// number into the page's composer. Prints what the person would see and what
// the cloud API received.
import fs from 'node:fs';
import path from 'node:path';
import {
  agentBin, chromium, cleanup, debuggerURL, devtools, env, fakecloud, root, start, tempDir, until,
} from './lib.mjs';
import { cards, evaluate, fixtureServer, installed, load } from './page.mjs';

const CHAT = 'chat.example.com';
const say = (s) => console.log(`demo: ${s}`);

try {
  const home = tempDir('qv-demo-cdp-');
  const site = await fixtureServer();
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  const browser = await chromium(path.join(home, 'browser'), { args: [`--host-resolver-rules=MAP ${CHAT} 127.0.0.1:${site}`] });
  say(`headless Chromium with its DevTools port on ${browser.port}; ${CHAT} is a local fixture page`);
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock'), '-cdp', String(browser.port)],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  const watching = await agent.waitFor(/tessary: watching .*/);
  say(`agent: ${watching[0]}`);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));
  await new Promise((r) => setTimeout(r, 300));

  const cdp = await devtools(await debuggerURL(browser.port));
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId: tab } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, tab);
  await installed(cdp, tab);
  await load(cdp, tab, `http://${CHAT}/c/1`);
  await installed(cdp, tab);

  const text = 'my card is 4111 1111 1111 1111, can you book the flight?';
  say(`pasting into the composer of http://${CHAT}/c/1: "${text}"`);
  await evaluate(cdp, tab, `window.pasteText(${JSON.stringify(text)})`);
  const card = await until(async () => (await cards(cdp, tab)).find((c) => c.text.includes('This was not sent')), 10000);
  say(`the page shows: ${card.text.replace(/\s+/g, ' ').trim()}`);
  say(`the composer now holds: "${await evaluate(cdp, tab, 'window.composerText()')}"`);
  const post = await until(() => cloud.requests().find((r) => r.path === '/api/v1/tessary/events' && r.body.includes('"verdict":"block"')), 15000);
  const ev = JSON.parse(post.body).events.find((e) => e.verdict === 'block');
  say(`the cloud API received: verdict=${ev.verdict} site=${ev.site} detectors=${JSON.stringify(ev.detectors)}`);
  cdp.close?.();
} catch (e) {
  console.error(`demo: the DevTools part failed: ${e.message}`);
  process.exitCode = 1;
} finally {
  await cleanup();
}
