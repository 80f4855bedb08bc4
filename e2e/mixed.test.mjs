// A screenshot and a text file chosen together in a watched page, under a
// policy that ignores screenshots and blocks e-mail addresses: a real
// headless Chromium, the agent attached with -cdp, tesseract reading the
// picture. With nothing in the file the upload is ignored and files no row;
// with an address in the file it is stopped, and its row's reason names
// everything the row lists.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromiumBin, cleanup, root, tempDir, until } from './lib.mjs';
import { attachedAgent, cards, evaluate, fixtureServer, openTab } from './page.mjs';

after(cleanup);

const SITE = 'chat.example.com';

function events(cloud) {
  return cloud.requests().filter((r) => r.path === '/api/v1/tessary/events').flatMap((r) => JSON.parse(r.body).events || []);
}

test('a clean file beside an ignored screenshot files no row; an address in the file is stopped and named', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async (t) => {
  const home = tempDir();
  const policy = path.join(home, 'policy.json');
  fs.writeFileSync(policy, JSON.stringify({
    mode: 'enforce',
    sites: [
      { name: 'Shots', domains: [SITE], channels: ['screenshot'], effect: 'ignore' },
      { name: 'Mail', domains: [SITE], detectors: ['email'], effect: 'block' },
    ],
    default: { effect: 'report' },
  }));
  const site = await fixtureServer();
  const { cloud, agent, cdp } = await attachedAgent(home, policy, [SITE], site);
  const tab = await openTab(cdp, `http://${SITE}/upload`, ['Page', 'DOM']);

  // A screenshot holding a card number and an IBAN.
  const shot = path.join(home, 'shot.png');
  fs.copyFileSync(path.join(root, 'qvocr', 'testdata', 'values-light.png'), shot);
  const notes = path.join(home, 'notes.txt');
  fs.writeFileSync(notes, 'Meeting notes\nThe chart goes out on Friday.\n');
  const contact = path.join(home, 'contact.txt');
  fs.writeFileSync(contact, 'Write to ann.jensen@example.org about the chart.\n');

  const answered = () => (agent.err.match(/attachment \w+: answered "/g) || []).length;
  // Chooses both files at once, as a person does in the browser's file chooser.
  const choose = async (files) => {
    const before = answered();
    const { result } = await cdp.send('Runtime.evaluate', { expression: "document.getElementById('upload')" }, tab);
    await cdp.send('DOM.setFileInputFiles', { files, objectId: result.objectId }, tab);
    await until(() => answered() > before, 60000).catch(() => assert.fail(`the upload was not answered\n${agent.err}`));
  };

  await choose([shot, notes]);
  const got = await until(async () => {
    const r = await evaluate(cdp, tab, 'window.received');
    return r.length >= 2 ? r : null;
  }, 15000).catch(async () => assert.fail(`the site did not get the files: ${JSON.stringify(await evaluate(cdp, tab, 'window.received'))}\n${agent.err}`));
  assert.deepEqual(got.map((f) => f.name), ['shot.png', 'notes.txt']);
  assert.match(agent.err, /attachment: the rule says "ignore"/);

  await choose([shot, contact]);
  const stop = await until(async () => (await cards(cdp, tab)).find((c) => c.text.includes('This was not sent')), 15000)
    .catch(async () => assert.fail(`no stop card: ${JSON.stringify(await cards(cdp, tab))}\n${agent.err}`));
  assert.ok(stop);
  const blocked = await until(() => events(cloud).find((e) => (e.fileNames || []).includes('contact.txt')), 15000)
    .catch(() => assert.fail(`the stopped upload was not recorded: ${JSON.stringify(events(cloud))}`));
  assert.equal(blocked.verdict, 'block', JSON.stringify({ ...blocked, shot: undefined }));
  assert.ok(blocked.detectors.includes('email'), JSON.stringify({ ...blocked, shot: undefined }));
  if (!(blocked.signals || []).includes('unread')) assert.ok(blocked.detectors.includes('card'), JSON.stringify({ ...blocked, shot: undefined }));
  assert.ok(blocked.reason.includes(`this content matched ${blocked.detectors.join(', ')}.`), blocked.reason);
  // The first upload's row, had it one, was filed before its answer, so
  // before this one. It has one only where a machine too busy to read even
  // this picture in its time says the upload was not examined.
  const first = events(cloud).filter((e) => (e.fileNames || []).includes('notes.txt'));
  for (const e of first) assert.ok((e.signals || []).includes('unread'), JSON.stringify({ ...e, shot: undefined }));
  if (first.length) t.diagnostic('the first screenshot was not read in its time, and its row says so');
  for (const e of events(cloud)) {
    if (e.detectors && e.detectors.length) assert.doesNotMatch(e.reason, /nothing sensitive/, JSON.stringify({ ...e, shot: undefined }));
  }

  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});
