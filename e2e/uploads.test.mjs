// A person uploading file after file to one page: twenty card files chosen
// through the page's file input within a minute, under a blocking rule. Every
// one is examined, refused and recorded; none reaches the site unexamined
// because the ones before it were still remembered.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromiumBin, cleanup, tempDir, until } from './lib.mjs';
import { attachedAgent, evaluate, fixtureServer, installed, openTab } from './page.mjs';

after(cleanup);

const SITE = 'chat.example.com';
const FILES = 20;

test('twenty card files uploaded from one page within a minute are all refused and recorded', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async () => {
  const home = tempDir();
  const policy = path.join(home, 'policy.json');
  fs.writeFileSync(policy, JSON.stringify({
    mode: 'enforce',
    sites: [{ name: 'Cards stay here', domains: [SITE], detectors: ['card'], effect: 'block' }],
    default: { effect: 'report' },
  }));
  const site = await fixtureServer();
  const { cloud, agent, cdp } = await attachedAgent(home, policy, [SITE], site);
  const tab = await openTab(cdp, `http://${SITE}/upload`, ['Page', 'DOM']);

  const answered = () => (agent.err.match(/attachment \w+: answered "block"/g) || []).length;
  const started = Date.now();
  for (let i = 1; i <= FILES; i++) {
    const file = path.join(home, `receipt-${i}.txt`);
    fs.writeFileSync(file, `Receipt ${i}\nPaid with 4111 1111 1111 1111 on the ${i}th.\n`);
    const { result } = await cdp.send('Runtime.evaluate', { expression: "document.getElementById('upload')" }, tab);
    await cdp.send('DOM.setFileInputFiles', { files: [file], objectId: result.objectId }, tab);
    // The next file is chosen once this one's seal is answered, as a person
    // choosing one after another would.
    await until(() => answered() >= i, 15000).catch(() => assert.fail(`upload ${i} was not answered\n${agent.err}`));
  }
  assert.ok(Date.now() - started < 60000, 'the twenty uploads took more than a minute');

  const events = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events')
    .flatMap((r) => JSON.parse(r.body).events || []).filter((e) => (e.fileNames || []).some((n) => n.startsWith('receipt-')));
  const got = await until(() => (events().length >= FILES ? events() : null), 30000)
    .catch(() => assert.fail(`only ${events().length} uploads were recorded\n${agent.err}`));
  assert.equal(got.length, FILES);
  for (let i = 1; i <= FILES; i++) {
    const e = got.find((x) => x.fileNames.includes(`receipt-${i}.txt`));
    assert.ok(e, `receipt-${i}.txt was not recorded`);
    assert.equal(e.verdict, 'block', JSON.stringify(e));
    assert.deepEqual(e.detectors, ['card']);
    assert.ok(!(e.signals || []).includes('unread'), JSON.stringify(e));
  }
  assert.deepEqual(await evaluate(cdp, tab, 'window.received'), []);
  assert.doesNotMatch(agent.err, /already reading as many attachments/);

  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});
