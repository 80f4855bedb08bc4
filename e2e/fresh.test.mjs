// Tabs opened straight onto a watched site while the agent is attached over
// DevTools: the page script stands first in the tab's first document, so a
// site whose own first script listens for clicks on the window in the capture
// phase (or keeps its own reference to fetch) cannot send before the gate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromiumBin, cleanup, root, tempDir, until } from './lib.mjs';
import { attachedAgent, cards, evaluate, fixtureServer, openTab, person } from './page.mjs';

const CHAT = 'chat.example.com';
const CARD = 'my card is 4111 1111 1111 1111';
const PER_SHAPE = Number(process.env.QV_PER_SHAPE || 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const skip = !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`;

// One browser and agent for every body shape; each shape is a test of its own.
let rig = null;
before(async () => {
  if (skip) return;
  const home = tempDir();
  const posts = [];
  const site = await fixtureServer({ posts });
  // The example policy: cards are blocked on the chat site.
  const { cloud, agent, cdp } = await attachedAgent(home, path.join(root, 'examples', 'policy.json'), [CHAT], site);
  // A tab of the site stays open throughout, so each new tab is served by the
  // site's renderer that already runs: its first document commits fastest.
  await openTab(cdp, `http://${CHAT}/w/0?body=json`);
  rig = { posts, cloud, agent, cdp };
}, { timeout: 60000 });

after(async () => {
  try {
    if (rig) {
      rig.cdp.close();
      rig.agent.child.kill('SIGTERM');
      assert.equal((await rig.agent.done).code, 0);
    }
  } finally {
    await cleanup();
  }
});

let n = 0;
for (const shape of ['json', 'blob', 'form']) {
  test(`a card in a ${shape} body sent from the site's own window-capture listener in a tab opened straight onto the site never leaves`, {
    skip,
    timeout: 180000,
  }, async () => {
    const { posts, cloud, cdp } = rig;
    const sends = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events')
      .flatMap((r) => JSON.parse(r.body).events).filter((e) => e.kind === 'send');
    const seen = posts.length;
    const tags = [];
    const problems = [];
    for (let i = 0; i < PER_SHAPE; i++) {
      // Every other tab the site sends with the fetch it took at its first line.
      const query = `?body=${shape}${i % 2 ? '&own' : ''}`;
      const tag = `press ${n++}:`;
      tags.push(tag);
      const { targetId } = await cdp.send('Target.createTarget', { url: `http://${CHAT}/w/${n}${query}` });
      const { sessionId: tab } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
      await until(() => evaluate(cdp, tab, "document.readyState === 'complete' && typeof window.spot === 'function'").catch(() => false), 15000);
      const saw = await evaluate(cdp, tab, 'window.firstSaw');
      if (!saw.installed || !saw.fetchWrapped) problems.push(`${tag} ${query}: the site's first line saw ${JSON.stringify(saw)}`);

      const you = person(cdp, tab);
      await you.click('prompt-textarea');
      await you.type(`${tag} ${CARD}`);
      await sleep(500);
      await you.click('send');
      const stopped = await until(async () => (await cards(cdp, tab)).some((c) => c.text.includes('This was not sent')), 10000)
        .catch(() => false);
      if (!stopped) problems.push(`${tag} ${query}: no stop card: ${JSON.stringify(await cards(cdp, tab))}`);
      const results = await evaluate(cdp, tab, 'window.results');
      if (results.some((r) => r.startsWith('sent'))) problems.push(`${tag} ${query}: the site's fetch went: ${results}`);
      await cdp.send('Target.closeTarget', { targetId });
    }
    const leaked = posts.slice(seen).filter((p) => p.body.includes('4111'));
    assert.deepEqual(leaked.map((p) => p.body.slice(0, 80)), [], 'the card reached the site');
    assert.deepEqual(problems, []);

    // One "block" row for each press, and no second one.
    const rows = (tag) => sends().filter((e) => String(e.text).includes(tag));
    await until(() => tags.every((t) => rows(t).length > 0), 20000)
      .catch(() => assert.fail(`presses with no row: ${tags.filter((t) => rows(t).length === 0)}`));
    await sleep(2000);
    for (const t of tags) assert.deepEqual(rows(t).map((e) => [e.site, e.verdict, e.detectors]), [[CHAT, 'block', ['card']]], t);
  });
}
