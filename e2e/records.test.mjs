// What went is what is recorded, end to end on the DevTools path: the built
// agent attached with -cdp to a real headless Chromium, the fake cloud API,
// a chat page whose way of sending the network gate does not read.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromiumBin, cleanup, root, tempDir, until } from './lib.mjs';
import { attachedAgent, evaluate, fixtureServer, openTab } from './page.mjs';

after(cleanup);

const CHAT = 'chat.example.com';
const CARD = '4111 1111 1111 1111';
const skip = !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`;

test('a long paste whose card the box could not mask is an event with the card, not only the paste\'s masking row', { skip }, async () => {
  const home = tempDir();
  const site = await fixtureServer();
  // The example policy with its card rule masking.
  const doc = JSON.parse(fs.readFileSync(path.join(root, 'examples', 'policy.json'), 'utf8'));
  doc.sites[0].effect = 'redact';
  const policy = path.join(home, 'policy.json');
  fs.writeFileSync(policy, JSON.stringify(doc));
  const { cloud, agent, cdp } = await attachedAgent(home, policy, [CHAT], site);
  const tab = await openTab(cdp, `http://${CHAT}/c/long-paste-1`);
  const events = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events').flatMap((r) => JSON.parse(r.body).events);

  // The site sends on Enter by its own means and empties the box.
  await evaluate(cdp, tab, `(() => {
    const box = document.getElementById('prompt-textarea');
    window.sent = [];
    box.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.shiftKey) return;
      e.preventDefault();
      window.sent.push(box.innerText);
      box.textContent = '';
    });
  })()`);
  // A log far longer than the page asks about, a card 200 characters in,
  // pasted from the clipboard with the keys.
  const line = '2026-12-15T07:00:00Z worker-7 INFO request served in 12 ms from cache shard 3\n';
  const log = 'x'.repeat(185) + ' card ' + CARD + '\n' + line.repeat(1500);
  // Copied with Ctrl+C from another tab's text box, pasted with Ctrl+V.
  const ctrl = async (session, letter) => {
    for (const type of ['rawKeyDown', 'keyUp']) {
      await cdp.send('Input.dispatchKeyEvent', { type, modifiers: 2, key: letter, code: 'Key' + letter.toUpperCase(), windowsVirtualKeyCode: letter.toUpperCase().charCodeAt(0) }, session);
    }
  };
  const source = await openTab(cdp, 'about:blank');
  await evaluate(cdp, source, `(() => {
    const t = document.createElement('textarea');
    t.value = ${JSON.stringify(log)};
    document.body.appendChild(t);
    t.focus();
    t.select();
  })()`);
  await ctrl(source, 'c');
  await cdp.send('Page.bringToFront', {}, tab);
  await evaluate(cdp, tab, "document.getElementById('prompt-textarea').focus()");
  await ctrl(tab, 'v');
  await until(() => evaluate(cdp, tab, `document.getElementById('prompt-textarea').innerText.length > ${log.length - 100}`), 20000, 100);
  // The typing check of the pasted text has answered before the press.
  await new Promise((r) => setTimeout(r, 1500));
  const enter = (type) => cdp.send('Input.dispatchKeyEvent', { type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: type === 'keyDown' ? '\r' : undefined }, tab);
  await enter('keyDown');
  await enter('keyUp');
  const sent = await evaluate(cdp, tab, 'window.sent');
  assert.equal(sent.length, 1);
  assert.ok(sent[0].includes(CARD), 'the card went: the box could not be masked');

  const send = await until(() => events().find((e) => e.kind === 'send'), 20000);
  assert.equal(send.verdict, 'report');
  assert.ok(send.text.includes(CARD), 'the event carries the value that went');
  assert.ok(send.signals.includes('not_stoppable') && send.signals.includes('pasted'), JSON.stringify(send.signals));
  assert.ok(send.detectors.includes('card'), JSON.stringify(send.detectors));
  // The paste's row: its masking, or, when its answer came after the page's
  // wait (a busy machine), the paste let through and recorded as such.
  const paste = events().find((e) => e.kind === 'paste');
  assert.ok(paste && (paste.verdict === 'redact' || (paste.verdict === 'report' && /did not reach the page in time/.test(paste.reason))),
    JSON.stringify(paste));

  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});
