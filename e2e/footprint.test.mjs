// A conversation and a footprint scan end to end over the DevTools path: the
// dashboard's scan directive from the fake cloud reaches a page through the
// agent, the person starts it, the page walks the fixture history, and the
// scan's progress, its findings and the conversations' transcripts reach the
// fake cloud.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  agentBin, chromium, chromiumBin, cleanup, debuggerURL, devtools, env, fakecloud, root, start, tempDir, until,
} from './lib.mjs';
import { cards, fixtureServer, installed, load } from './page.mjs';

after(cleanup);

const CHAT = 'chat.example.com';

// Presses a button of the page script's closed panel by its label.
// Waits, and on failure shows what the agent said.
const waitOr = (agent, what) => (e) => { throw new Error(`${what}: ${e.message}\nagent:\n${agent.err.slice(-4000)}`); };

async function press(cdp, session, label) {
  const { root: doc } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true }, session);
  let found = null;
  const walk = (n) => {
    if (found) return;
    if (n.nodeName === 'BUTTON' && (n.children || []).some((c) => c.nodeType === 3 && c.nodeValue === label)) found = n;
    for (const s of n.shadowRoots || []) walk(s);
    for (const c of n.children || []) walk(c);
  };
  walk(doc);
  if (!found) return false;
  const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: found.backendNodeId }, session);
  await cdp.send('Runtime.callFunctionOn', { objectId: object.objectId, functionDeclaration: 'function () { this.click(); }' }, session);
  return true;
}

test('a scan asked for by the dashboard is offered, walks the history and is reported; turns reach the transcript', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async () => {
  const home = tempDir();
  const site = await fixtureServer();
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home, ['-scan', CHAT]);
  const browser = await chromium(path.join(home, 'b'), { args: [`--host-resolver-rules=MAP ${CHAT} 127.0.0.1:${site}`] });
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock'), '-cdp', String(browser.port)],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: a footprint scan was asked for on chat\.example\.com/);
  await agent.waitFor(/tessary: watching \S*Chrome\/[\d.]+ in the page/);

  const cdp = await devtools(await debuggerURL(browser.port));
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId: tab } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, tab);
  await installed(cdp, tab);
  await load(cdp, tab, `http://${CHAT}/history`);
  await installed(cdp, tab);

  // The next heartbeat carries the offer; the person presses Start.
  await until(async () => (await cards(cdp, tab)).some((c) => c.text.includes('Read what is already in this account?')), 20000).catch(waitOr(agent, 'the offer'));
  assert.ok(await press(cdp, tab, 'Start'));

  // The walk opens both conversations and comes back home.
  const scans = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/scan').map((r) => JSON.parse(r.body));
  const last = await until(() => scans().find((s) => s.ended && s.done === 2), 60000).catch(waitOr(agent, 'the scan: ' + JSON.stringify(scans())));
  assert.equal(last.host, CHAT);
  assert.equal(last.total, 2);
  assert.equal(last.found, 1);
  assert.equal(last.places, 1);
  assert.deepEqual(last.seen.map((s) => [s.title, s.found || []]), [['Card question', ['card']], ['Weather', []]]);

  const events = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events').flatMap((r) => JSON.parse(r.body).events);
  // The scan's start, its card and its end may reach the cloud in different posts.
  const seen = (signal) => events().some((e) => e.kind === 'footprint' && (e.signals || []).includes(signal));
  await until(() => events().some((e) => e.kind === 'footprint' && (e.detectors || []).includes('card')) && seen('scan_began') && seen('scan_ended'), 30000).catch(waitOr(agent, 'the events: ' + JSON.stringify(events().map((e) => [e.kind, e.verdict, e.detectors, e.signals]))));
  const foot = events().filter((e) => e.kind === 'footprint');
  assert.ok(foot.some((e) => (e.signals || []).includes('scan_began')));
  assert.ok(foot.some((e) => (e.signals || []).includes('scan_ended')));
  assert.ok(foot.every((e) => !e.text || !e.text.includes('4111')), 'a footprint event never carries the history it read');

  // A conversation the person stays on: its settled turns and a snapshot of
  // the thread reach the transcript.
  await load(cdp, tab, `http://${CHAT}/c/convbbbbbbbbbbbb`);
  const posted = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/messages').map((r) => JSON.parse(r.body));
  const lines = () => posted().flatMap((b) => b.messages || []).filter((m) => m.conversation_id === 'convbbbbbbbbbbbb');
  await until(() => lines().length >= 2 && posted().some((b) => (b.sessions || []).some((s) => s.conversation_id === 'convbbbbbbbbbbbb')), 30000)
    .catch(waitOr(agent, 'the transcript: ' + JSON.stringify(posted())));
  assert.deepEqual(lines().map((m) => [m.role, m.text]).sort(), [
    ['assistant', 'I can\'t keep card numbers, but here is how payments work.'],
    ['user', 'what is the weather in Paris'],
  ]);

  cdp.close();
});
