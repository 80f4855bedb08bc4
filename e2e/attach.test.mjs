// A file put into a watched page on the DevTools path: a real headless
// Chromium, the agent attached with -cdp, a text file chosen through the
// page's file input. Under a blocking rule the site never gets it; under a
// redacting rule it gets a copy without the card number.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  agentBin, chromium, chromiumBin, cleanup, debuggerURL, devtools, env, fakecloud, start, tempDir, until,
} from './lib.mjs';
import { cards, evaluate, fixtureServer, installed, load } from './page.mjs';

after(cleanup);

const BLOCKS = 'chat.example.com';
const MASKS = 'mask.example.com';
const CARD = '4111 1111 1111 1111';

function policyFile(dir) {
  const pol = {
    mode: 'enforce',
    sites: [
      { name: 'Cards stay here', domains: [BLOCKS], detectors: ['card'], effect: 'block' },
      { name: 'Cards are masked', domains: [MASKS], detectors: ['card'], effect: 'redact' },
    ],
    default: { effect: 'report' },
  };
  const file = path.join(dir, 'policy.json');
  fs.writeFileSync(file, JSON.stringify(pol));
  return file;
}

// The events the cloud received, flattened.
function events(cloud) {
  return cloud.requests().filter((r) => r.path === '/api/v1/tessary/events').flatMap((r) => JSON.parse(r.body).events || []);
}

test('a text file with a card number is refused under a blocking rule and handed back masked under a redacting one', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async () => {
  const home = tempDir();
  const site = await fixtureServer();
  const cloud = await fakecloud(policyFile(home), home);
  const rules = `--host-resolver-rules=MAP ${BLOCKS} 127.0.0.1:${site}, MAP ${MASKS} 127.0.0.1:${site}`;
  const browser = await chromium(path.join(home, 'b'), { args: [rules] });
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock'), '-cdp', String(browser.port)],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: watching \S*Chrome\/[\d.]+ in the page/);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));

  const file = path.join(home, 'order.txt');
  fs.writeFileSync(file, `Order 1182\nPay with ${CARD} before Friday.\n`);

  const cdp = await devtools(await debuggerURL(browser.port));
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId: tab } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, tab);
  await cdp.send('DOM.enable', {}, tab);
  await installed(cdp, tab);

  // Chooses the file as a person does, through the browser's own file chooser.
  const choose = async () => {
    const { result } = await cdp.send('Runtime.evaluate', { expression: "document.getElementById('upload')" }, tab);
    await cdp.send('DOM.setFileInputFiles', { files: [file], objectId: result.objectId }, tab);
  };

  // Blocking: a stop card, nothing reaches the site, a "block" event.
  await load(cdp, tab, `http://${BLOCKS}/upload`);
  await installed(cdp, tab);
  await choose();
  const stop = await until(async () => (await cards(cdp, tab)).find((c) => c.text.includes('This was not sent')), 15000)
    .catch(async () => assert.fail(`no stop card: ${JSON.stringify(await cards(cdp, tab))}\n${agent.err}`));
  assert.match(stop.text, /Payment card number/, stop.text);
  const blocked = await until(() => events(cloud).find((e) => e.site === BLOCKS && e.verdict === 'block'), 15000);
  assert.deepEqual(blocked.detectors, ['card']);
  assert.deepEqual(await evaluate(cdp, tab, 'window.received'), []);

  // Redacting: the site gets the copy without the number; the event is filed
  // once the page says the copy landed.
  await load(cdp, tab, `http://${MASKS}/upload`);
  await installed(cdp, tab);
  await choose();
  const got = await until(async () => {
    const r = await evaluate(cdp, tab, 'window.received');
    return r.length ? r : null;
  }, 15000).catch(() => assert.fail(`nothing handed back\n${agent.err}`));
  assert.equal(got.length, 1);
  assert.equal(got[0].name, 'order.txt');
  assert.equal(got[0].text, 'Order 1182\nPay with [REDACTED:card] before Friday.\n');
  const masked = await until(() => events(cloud).find((e) => e.site === MASKS && e.verdict === 'redact'), 15000)
    .catch(() => assert.fail(`no redact event: ${JSON.stringify(events(cloud))}`));
  assert.deepEqual(masked.detectors, ['card']);
  assert.match(agent.err, /attachment \w+: every byte is in/);

  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});
