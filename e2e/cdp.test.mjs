// The DevTools path end to end: a real headless Chromium on a remote-debugging
// port, fixture pages under watched host names, the agent attached with -cdp and
// a fake cloud API. Pages are driven from here over a second debugging client.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  agentBin, chromium, chromiumBin, cleanup, debuggerURL, devtools, env, fakecloud, root, start, tempDir, until,
} from './lib.mjs';
import { attachedAgent, cards, evaluate, fixtureServer, installed, load, openTab, person } from './page.mjs';

after(cleanup);

const CHAT = 'chat.example.com';
const EMBED = 'embed.example.org';
const CARD = 'my card is 4111 1111 1111 1111 thanks';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const flat = (s) => String(s).replace(/\u00a0/g, ' ');

// The example policy with the embedding site watched by the same rules.
function policyFile(dir) {
  const pol = JSON.parse(fs.readFileSync(path.join(root, 'examples', 'policy.json'), 'utf8'));
  for (const site of pol.sites) site.domains.push(EMBED);
  const file = path.join(dir, 'policy.json');
  fs.writeFileSync(file, JSON.stringify(pol));
  return file;
}

// Pastes a card number in the frame and checks the page refused it: its stop
// card names the finding, the composer stays empty. A harmless paste then goes in.
async function refusesCard(cdp, session, frame, where) {
  await evaluate(cdp, session, `${frame}.pasteText(${JSON.stringify(CARD)})`);
  const card = await until(async () => (await cards(cdp, session)).find((c) => c.url === where && c.text.includes('This was not sent')), 10000)
    .catch(async () => assert.fail(`no stop card in ${where}: ${JSON.stringify(await cards(cdp, session))}`));
  assert.match(card.text, /Payment card number/, card.text);
  assert.equal(flat(await evaluate(cdp, session, `${frame}.composerText()`)), '');
  await evaluate(cdp, session, `${frame}.pasteText('the weather in Paris')`);
  await until(async () => flat(await evaluate(cdp, session, `${frame}.composerText()`)).includes('the weather in Paris'), 5000);
}

test('the DevTools path protects a page through reloads, navigations and frames, and follows the browser', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async () => {
  const home = tempDir();
  const site = await fixtureServer();
  const cloud = await fakecloud(policyFile(home), home);
  const rules = `--host-resolver-rules=MAP ${CHAT} 127.0.0.1:${site}, MAP ${EMBED} 127.0.0.1:${site}`;
  let browser = await chromium(path.join(home, 'b1'), { args: [rules] });
  const port = browser.port;

  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock'), '-cdp', String(port)],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: watching \S*Chrome\/[\d.]+ in the page/);
  assert.match(agent.err, /tessary: screenshots will be read with tesseract\n/);
  // Pages made from here on get the script built with the fetched policy.
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));
  await sleep(300);

  let cdp = await devtools(await debuggerURL(port));
  const openTab = async () => {
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    await cdp.send('Page.enable', {}, sessionId);
    // The agent has set the new tab up once its script runs in the blank page.
    await installed(cdp, sessionId);
    return sessionId;
  };
  const tab = await openTab();

  await load(cdp, tab, `http://${CHAT}/c/1`);
  await installed(cdp, tab);
  await refusesCard(cdp, tab, 'window', `http://${CHAT}/c/1`);

  // The event reaches the cloud.
  const post = await until(() => cloud.requests().find((r) => r.path === '/api/v1/tessary/events' && r.body.includes('"verdict":"block"')));
  const ev = JSON.parse(post.body).events.find((e) => e.verdict === 'block');
  assert.equal(ev.site, CHAT);
  assert.deepEqual(ev.detectors, ['card']);

  // A reload and a navigation to another page of the site keep the protection.
  const reloaded = cdp.waitEvent((m) => m.method === 'Page.loadEventFired' && m.sessionId === tab);
  await cdp.send('Page.reload', {}, tab);
  await reloaded;
  await installed(cdp, tab);
  assert.deepEqual(await cards(cdp, tab), []);
  await refusesCard(cdp, tab, 'window', `http://${CHAT}/c/1`);

  await load(cdp, tab, `http://${CHAT}/c/2`);
  await installed(cdp, tab);
  await refusesCard(cdp, tab, 'window', `http://${CHAT}/c/2`);

  // A frame of the same site runs in the page's own target, under its own
  // execution context; a frame of another site is a target of its own.
  await load(cdp, tab, `http://${CHAT}/frames`);
  const same = "document.getElementById('same').contentWindow";
  await installed(cdp, tab, same);
  await refusesCard(cdp, tab, same, `http://${CHAT}/embed`);

  const frame = await until(async () => (await cdp.send('Target.getTargets')).targetInfos
    .find((t) => t.type === 'iframe' && t.url === `http://${EMBED}/embed`));
  const { sessionId: cross } = await cdp.send('Target.attachToTarget', { targetId: frame.targetId, flatten: true });
  await installed(cdp, cross);
  await refusesCard(cdp, cross, 'window', `http://${EMBED}/embed`);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/events' && r.body.includes(`"site":"${EMBED}"`)));

  // The browser goes: one "gone" line, however long it stays away.
  cdp.close();
  await browser.kill();
  const gone = `tessary: the browser on 127.0.0.1:${port} is gone, waiting for it to come back`;
  await agent.waitFor(new RegExp(gone.replace(/\./g, '\\.')));
  await sleep(6000);
  // It comes back on the same port: watched again, and pages protected again.
  browser = await chromium(path.join(home, 'b2'), { port, args: [rules] });
  await until(() => (agent.err.match(/tessary: watching .* in the page/g) || []).length === 2, 15000);
  assert.equal(agent.err.split(gone).length - 1, 1, agent.err);

  cdp = await devtools(await debuggerURL(port));
  const again = await openTab();
  await load(cdp, again, `http://${CHAT}/c/3`);
  await installed(cdp, again);
  await refusesCard(cdp, again, 'window', `http://${CHAT}/c/3`);

  // Every page and frame took the binding and the script. (A verdict for a
  // page that navigated away meanwhile is rightly logged as not delivered.)
  assert.doesNotMatch(agent.err, /tessarydom: could not/);
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});

test('a card typed and sent with a real click on an ordinary Send button is refused and recorded', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async () => {
  const home = tempDir();
  const posts = [];
  const site = await fixtureServer({ posts });
  // The example policy: cards are blocked on the chat site.
  const { cloud, agent, cdp } = await attachedAgent(home, path.join(root, 'examples', 'policy.json'), [CHAT], site);
  const tab = await openTab(cdp, `http://${CHAT}/b/1`);
  const you = person(cdp, tab);

  await you.click('prompt-textarea');
  await you.type(CARD);
  // The person's pause before sending: the typed text is judged meanwhile.
  await sleep(2500);
  // The site's own click handler posts a Blob, a body the network gate does not
  // read; only the send gate stands between the card and the site.
  await you.click('send');
  const card = await until(async () => (await cards(cdp, tab)).find((c) => c.text.includes('This was not sent')), 10000)
    .catch(async () => assert.fail(`no stop card: ${JSON.stringify(await cards(cdp, tab))}`));
  assert.match(card.text, /Payment card number/, card.text);
  await sleep(500);
  assert.deepEqual(posts, [], 'nothing reached the site');
  assert.equal(flat(await evaluate(cdp, tab, 'window.composerText()')), CARD);

  const post = await until(() => cloud.requests().find((r) => r.path === '/api/v1/tessary/events' && r.body.includes('"verdict":"block"')), 20000);
  const ev = JSON.parse(post.body).events.find((e) => e.verdict === 'block');
  assert.deepEqual([ev.site, ev.kind, ev.detectors], [CHAT, 'send', ['card']]);

  // The same button still sends what is harmless.
  await you.click('prompt-textarea');
  await you.clear();
  await you.type('the weather in Paris');
  await sleep(1500);
  await you.click('send');
  await until(() => posts.length === 1, 10000);
  assert.equal(JSON.parse(posts[0].body).prompt, 'the weather in Paris');

  // A classic rich-text editor: the body of a frame the page writes, sent by
  // the page's own button, is refused and recorded the same way.
  const framed = await openTab(cdp, `http://${CHAT}/b/2?frame=editor`);
  const them = person(cdp, framed);
  await them.click('prompt-textarea');
  await them.type(CARD);
  await sleep(2500);
  await them.click('send');
  await until(async () => (await cards(cdp, framed)).find((c) => c.text.includes('This was not sent')), 10000)
    .catch(async () => assert.fail(`no stop card in the editor frame: ${JSON.stringify(await cards(cdp, framed))}, posts ${JSON.stringify(posts)}`));
  await sleep(500);
  assert.equal(posts.length, 1, 'nothing more reached the site');
  const blocks = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events')
    .flatMap((r) => JSON.parse(r.body).events).filter((e) => e.kind === 'send' && e.verdict === 'block');
  await until(() => blocks().length === 2, 20000);
  await sleep(1500);
  assert.equal(blocks().length, 2, 'one row for the press');

  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});

test('under a redacting rule a card sent with a real click is one event that says what the site got', {
  skip: !fs.existsSync(chromiumBin) && `${chromiumBin} is not installed`,
}, async () => {
  const home = tempDir();
  const posts = [];
  const site = await fixtureServer({ posts });
  // The example policy with its card rule for the chat site redacting.
  const doc = JSON.parse(fs.readFileSync(path.join(root, 'examples', 'policy.json'), 'utf8'));
  doc.sites[0].effect = 'redact';
  const policy = path.join(home, 'policy.json');
  fs.writeFileSync(policy, JSON.stringify(doc));
  const { cloud, agent, cdp } = await attachedAgent(home, policy, [CHAT], site);
  const sends = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events')
    .flatMap((r) => JSON.parse(r.body).events).filter((e) => e.kind === 'send');

  const cases = [
    // The site posts what the box holds as a Blob, a body the network gate
    // does not judge: it is read to see that the masked copy went.
    { query: '', went: 'masked', verdict: 'redact' },
    // The site sends its own copy of what was typed: the original is stopped.
    { query: '?copy', went: 'nothing', verdict: 'block' },
    // Its own copy, in the address of a GET: the address is searched too, so
    // the original is stopped there as well.
    { query: '?copy&get', went: 'nothing', verdict: 'block' },
  ];
  for (const [i, c] of cases.entries()) {
    const tab = await openTab(cdp, `http://${CHAT}/b/${i}${c.query}`);
    const you = person(cdp, tab);
    const tag = `case ${i}:`;
    await you.click('prompt-textarea');
    await you.type(`${tag} ${CARD}`);
    await sleep(2500);
    await you.click('send');
    const mine = () => sends().filter((e) => String(e.text).includes(tag));
    await until(() => mine().length > 0, 20000).catch(() => assert.fail(`${c.query}: no event`));
    // Time for a second event to come, were there one.
    await sleep(3000);
    const got = posts.filter((p) => p.body.includes(tag)).map((p) => flat(p.body));
    const carded = got.filter((b) => b.includes('4111'));
    const went = carded.length ? 'card' : got.length ? 'masked' : 'nothing';
    assert.equal(went, c.went, `${c.query}: ${JSON.stringify(got)}`);
    if (went === 'masked') assert.ok(got.every((b) => b.includes('my card is [REDACTED:card] thanks')), JSON.stringify(got));
    const evs = mine();
    assert.deepEqual(evs.map((e) => [e.site, e.verdict, e.detectors]), [[CHAT, c.verdict, ['card']]], c.query);
    if (c.signal) assert.ok(evs[0].signals.includes(c.signal), JSON.stringify(evs[0].signals));
  }

  cdp.close();
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});

test('-cdp 0 or a negative port starts no DevTools path', async () => {
  const home = tempDir();
  const cloud = await fakecloud(null, home);
  for (const flag of [['-cdp', '0'], ['-cdp=-9222']]) {
    const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock'), ...flag],
      { env: env(home, { QUORVEL_API_KEY: 'demo-key' }) });
    await agent.waitFor(/tessary: the browser extension can reach this agent/);
    await sleep(500);
    // The DevTools path's first line says how it will treat screenshots.
    assert.doesNotMatch(agent.err, /screenshots|watching/, flag.join(' '));
    agent.child.kill('SIGKILL');
    await agent.done;
  }
});
