// A message the agent refused or masked, sent again by the page's own code,
// end to end on the DevTools path: the built agent attached with -cdp to a
// real headless Chromium, a chat page under a watched host name, the fake
// cloud API. And a frame of the site whose window the page reaches before the
// frame's document has loaded.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromiumBin, cleanup, root, tempDir, until } from './lib.mjs';
import { attachedAgent, cards, evaluate, fixtureServer, installed, openTab } from './page.mjs';

after(cleanup);

const CHAT = 'chat.example.com';
const CARD = '4111 1111 1111 1111';
const skip = !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`;

// The agent on the example policy (cards blocked on the chat site), or on a
// copy of it whose card rule redacts; a tab on the chat page that sends by
// request.
async function setUp(effect = 'block') {
  const home = tempDir();
  const posts = [];
  const site = await fixtureServer({ posts });
  let policy = path.join(root, 'examples', 'policy.json');
  if (effect !== 'block') {
    const doc = JSON.parse(fs.readFileSync(policy, 'utf8'));
    doc.sites[0].effect = effect;
    policy = path.join(home, 'policy.json');
    fs.writeFileSync(policy, JSON.stringify(doc));
  }
  const { cloud, agent, cdp } = await attachedAgent(home, policy, [CHAT], site);
  const tab = await openTab(cdp, `http://${CHAT}/n/1`);
  const events = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events').flatMap((r) => JSON.parse(r.body).events);
  const stop = async () => {
    cdp.close();
    agent.child.kill('SIGTERM');
    assert.equal((await agent.done).code, 0);
  };
  return { cdp, tab, posts, events, stop };
}

// The site's own request-object send of a message; resolves with what became of it.
const xhr = (text) => `new Promise((resolve) => {
  const body = JSON.stringify({ action: 'next', messages: [{ author: { role: 'user' }, content: { content_type: 'text', parts: [${JSON.stringify(text)}] } }] });
  const x = new XMLHttpRequest();
  x.open('POST', '/backend-api/conversation');
  x.onload = () => resolve('sent:' + x.status);
  x.onabort = () => resolve('aborted');
  x.onerror = () => resolve('error');
  x.send(body);
})`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a refused message never reaches the site later by the request object, and every refusal is an event', { skip }, async () => {
  const { cdp, tab, posts, events, stop } = await setUp('block');
  const typed = `my card is ${CARD}`;
  // Typed into the composer; Enter is refused once the typing check has answered.
  await evaluate(cdp, tab, "document.getElementById('prompt-textarea').focus()");
  await cdp.send('Input.insertText', { text: typed }, tab);
  await until(() => evaluate(cdp, tab, `(() => {
    const e = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    document.getElementById('prompt-textarea').dispatchEvent(e);
    return e.defaultPrevented;
  })()`), 10000, 250);
  await until(async () => (await cards(cdp, tab)).find((c) => c.text.includes('This was not sent')), 10000);
  // The site sends the same text itself later, from its own state (a send
  // within a moment of the press is that press's own, refused under its row).
  for (const wait of [1500, 3500]) {
    await sleep(wait);
    assert.equal(await evaluate(cdp, tab, xhr(typed)), 'aborted', `after ${wait} ms`);
  }
  // Refused at the request and retried by the site at once and 2 s later.
  const other = `card ${CARD}, second try`;
  assert.equal(await evaluate(cdp, tab, xhr(other)), 'aborted');
  assert.equal(await evaluate(cdp, tab, xhr(other)), 'aborted');
  await sleep(2000);
  assert.equal(await evaluate(cdp, tab, xhr(other)), 'aborted');
  assert.equal(await evaluate(cdp, tab, xhr('the weather in Paris')), 'sent:200');

  assert.deepEqual(posts.map((p) => JSON.parse(p.body).messages[0].content.parts[0]), ['the weather in Paris']);
  const blocked = await until(() => {
    const b = events().filter((e) => e.verdict === 'block' && e.kind === 'send');
    return b.length >= 6 && b;
  }, 20000);
  assert.equal(blocked.length, 6, 'one event for each refusal');
  await stop();
});

test('under a redacting rule the site never receives the original, however often the page sends it', { skip }, async () => {
  const { cdp, tab, posts, stop } = await setUp('redact');
  const msg = `pay with ${CARD} please`;
  assert.equal(await evaluate(cdp, tab, xhr(msg)), 'sent:200');
  // A retry, a regenerate, an edit and resend: the original, from the site's own state.
  await sleep(1000);
  assert.equal(await evaluate(cdp, tab, xhr(msg)), 'sent:200');
  assert.equal(await evaluate(cdp, tab, `window.post(${JSON.stringify(msg)})`), 'sent:200:ok');
  const got = posts.map((p) => JSON.parse(p.body).messages[0].content.parts[0]);
  assert.equal(got.length, 3);
  assert.ok(got.every((t) => t === 'pay with [REDACTED:card] please'), JSON.stringify(got));
  await stop();
});

test('a card pasted into a frame the page reached before its document loaded is refused there', { skip }, async () => {
  const { cdp, tab, posts, stop } = await setUp('block');
  const early = await evaluate(cdp, tab, `new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.id = 'early';
    f.src = '/embed';
    document.body.appendChild(f);
    const w = f.contentWindow;
    const first = w.document.URL;
    f.onload = () => resolve(first + ' ' + (f.contentWindow === w));
  })`);
  assert.equal(early, 'about:blank true', 'the browser kept the first window');
  const frame = "document.getElementById('early').contentWindow";
  assert.equal(await evaluate(cdp, tab, `${frame}.pasteText(${JSON.stringify(`my card ${CARD}`)})`), true, 'the paste was taken');
  const card = await until(async () => (await cards(cdp, tab)).find((c) => c.url.endsWith('/embed')), 10000);
  assert.match(card.text, /This was not sent.*Payment card number/, card.text);
  assert.equal(await evaluate(cdp, tab, `${frame}.composerText()`), '');
  // A harmless paste still lands.
  await evaluate(cdp, tab, `${frame}.pasteText('hello there')`);
  await until(() => evaluate(cdp, tab, `${frame}.composerText() === 'hello there'`), 10000);
  assert.ok(!posts.some((p) => p.body.includes('4111')));
  await stop();
});
