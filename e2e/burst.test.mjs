// A page that floods the DevTools path: 64 large pastes asked at once keep
// every decision thread of the session busy, and a card number asked and sent
// right after them must still be decided and recorded, not let through unseen.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  agentBin, chromium, chromiumBin, cleanup, debuggerURL, devtools, env, fakecloud, root, start, tempDir, until,
} from './lib.mjs';
import { evaluate, fixtureServer, installed, load } from './page.mjs';

after(cleanup);

const CHAT = 'chat.example.com';

test('a card asked and sent behind a burst of 64 large pastes is decided and recorded', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async () => {
  const home = tempDir();
  const site = await fixtureServer();
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  const browser = await chromium(path.join(home, 'b'), { args: [`--host-resolver-rules=MAP ${CHAT} 127.0.0.1:${site}`] });
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock'), '-cdp', String(browser.port)],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: watching .* in the page/);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));

  const cdp = await devtools(await debuggerURL(browser.port));
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId: tab } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, tab);
  await installed(cdp, tab);
  await load(cdp, tab, `http://${CHAT}/c/burst`);
  await installed(cdp, tab);

  // The page speaks to the binding itself, as a hostile page can: all 66 asks
  // leave in one turn of its event loop, and the page then stays busy for a
  // while, so the 64 pastes' verdicts cannot be handed over and their
  // decision threads wait with them.
  await evaluate(cdp, tab, `(() => {
    const big = 'a quiet paragraph of nothing in particular, '.repeat(800).slice(0, 32768);
    const ask = (m) => window.__qvAsk(JSON.stringify({ url: location.href, title: document.title, ...m }));
    for (let i = 1; i <= 64; i++) ask({ id: 90000 + i, kind: 'paste', text: big + ' #' + i });
    ask({ id: 91000, kind: 'paste', text: 'burst card 4111 1111 1111 1111' });
    ask({ id: 0, kind: 'send', text: 'burst note 5555 5555 5555 4444' });
    const end = Date.now() + 1500;
    while (Date.now() < end) { /* busy */ }
  })()`);

  const events = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events')
    .flatMap((r) => JSON.parse(r.body).events);
  const recorded = await until(() => {
    const evs = events();
    const card = evs.find((e) => (e.text || '').includes('burst card'));
    const note = evs.find((e) => (e.text || '').includes('burst note'));
    return card && note && { card, note, pastes: evs.filter((e) => (e.text || '').startsWith('a quiet paragraph')).length };
  }, 30000).catch(() => assert.fail(`the card or the note never reached the cloud:\n${agent.err}`));

  assert.equal(recorded.card.verdict, 'block');
  assert.deepEqual(recorded.card.detectors, ['card']);
  assert.equal(recorded.note.kind, 'send');
  assert.deepEqual(recorded.note.detectors, ['card']);
  assert.equal(recorded.pastes, 64, 'every paste of the burst was decided and recorded too');
  assert.doesNotMatch(agent.err, /let through without a decision/);

  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});
