// A local process crowding the agent's extension socket while the browser's
// native host carries a person's card paste and card file: connections that
// ask and never read, uploads announced from made-up sites and sealed again
// and again without a byte shipped, and new busy connections opened all the
// time so that others must give way. Under a rule that blocks cards, the
// browser's host still gets in, both are refused, and the cloud's records say
// what the page was told.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { agentBin, cleanup, env, fakecloud, root, start, tempDir, until } from './lib.mjs';

after(cleanup);

const extensionOrigin = 'chrome-extension://lhhefndckconebagejelgncgjccbbjna/';
const page = 'https://chat.example.com/c/9';

function frame(obj) {
  const body = Buffer.from(JSON.stringify(obj));
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  return Buffer.concat([head, body]);
}

// Frames read from a byte stream, handed to onFrame one by one.
function reader(onFrame) {
  let buf = Buffer.alloc(0);
  return (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32LE(0)) {
      const n = buf.readUInt32LE(0);
      onFrame(JSON.parse(buf.subarray(4, 4 + n).toString('utf8')));
      buf = buf.subarray(4 + n);
    }
  };
}

// The browser's side of the native host, on its pipes.
function startHost(home) {
  const p = start(agentBin, [extensionOrigin], { env: env(home) });
  p.frames = [];
  p.child.stdout.removeAllListeners('data');
  p.child.stdout.on('data', reader((f) => p.frames.push(f)));
  p.send = (obj) => p.child.stdin.write(frame(obj));
  p.answer = (seq, ms = 30000) => until(() => p.frames.find((f) => f.seq === seq), ms, 20);
  return p;
}

// The crowding local process: every socket it opens, so the test can end them.
function crowd(socketPath) {
  const socks = [];
  const open = ({ read = true, onFrame } = {}) => {
    const s = net.connect({ path: socketPath });
    s.on('error', () => {});
    if (read) s.on('data', reader(onFrame || (() => {})));
    else s.pause();
    socks.push(s);
    return s;
  };
  return { open, end: () => socks.forEach((s) => s.destroy()) };
}

test('a local process crowding the extension socket cannot get a card pasted or uploaded through the browser\'s host', async (t) => {
  const home = tempDir();
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'run', 'tessary-agent.sock')],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: the browser extension can reach this agent on /);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));
  const c = crowd(path.join(home, 'run', 'tessary-agent-ext.sock'));
  // A failed check must not leave the crowd going, or the file never ends.
  let churn = null;
  t.after(() => {
    clearInterval(churn);
    c.end();
  });

  // Connections that ask for page scripts and hellos and never read them.
  for (let i = 0; i < 24; i++) {
    const s = c.open({ read: false });
    for (let k = 1; k <= 40; k++) s.write(frame({ v: 1, type: 'script', seq: k }));
    s.write(frame({ v: 1, type: 'hello', seq: 9 }));
  }

  // Made-up sites announce uploads whose bytes never come.
  const xfers = [];
  const announcer = c.open({ onFrame: (f) => f.verdict && f.verdict.xfer && xfers.push(f.verdict.xfer) });
  for (let i = 1; i <= 6; i++) {
    announcer.write(frame({ v: 1, type: 'ask', seq: i, ask: { id: i, kind: 'upload', url: `https://made-up-${i}.example/x`,
      files: [{ name: 'a.txt', type: 'text/plain', size: 100, role: 'doc' }], bytes: 100, holdable: true } }));
  }
  await until(() => xfers.length === 6);

  // New busy connections all the time: each seals one of those transfers
  // (a wait of most of half a minute), over and over, so the connections
  // served must give way.
  let churned = 0;
  churn = setInterval(() => {
    const s = c.open();
    const xfer = xfers[churned % xfers.length];
    for (let k = 1; k <= 8; k++) {
      s.write(frame({ v: 1, type: 'ask', seq: k, ask: { id: k, kind: 'xfer-seal', url: `https://made-up-${k}.example/x`, xfer } }));
    }
    s.write(frame({ v: 1, type: 'hello', seq: 20 }));
    churned++;
  }, 15);
  await until(() => churned >= 40 && /gave way to a new one/.test(agent.err));

  // Through the browser's host meanwhile: a card pasted, twice, and a card file.
  const h = startHost(home);
  const text = 'my card is 4111 1111 1111 1111';
  const pastes = [];
  for (const [seq, id] of [[1000, 1], [1001, 2]]) {
    h.send({ v: 1, type: 'ask', seq, ask: { id, kind: 'paste', url: page, title: 'Chat', text, via: 'paste', holdable: true } });
    const got = await h.answer(seq);
    assert.equal(got.type, 'verdict', JSON.stringify(got));
    assert.equal(got.verdict.effect, 'block');
    pastes.push(got);
  }
  const body = Buffer.from(`order notes\n${text}\n`);
  h.send({ v: 1, type: 'ask', seq: 1002, ask: { id: 3, kind: 'upload', url: page,
    files: [{ name: 'card.txt', type: 'text/plain', size: body.length, role: 'doc' }], bytes: body.length, holdable: true } });
  const opened = await h.answer(1002);
  assert.ok(opened.verdict && opened.verdict.xfer, JSON.stringify(opened));
  h.send({ v: 1, type: 'ask', seq: 1003, ask: { id: 0, kind: 'chunk', url: page, xfer: opened.verdict.xfer, index: 0, seq: 0, last: true, data: body.toString('base64') } });
  h.send({ v: 1, type: 'ask', seq: 1004, ask: { id: 4, kind: 'xfer-seal', url: page, xfer: opened.verdict.xfer } });
  const sealed = await h.answer(1004);
  assert.equal(sealed.type, 'verdict', JSON.stringify(sealed));
  assert.equal(sealed.verdict.effect, 'block');

  // The connections that never read are cut off once their answers have
  // waited out the write limit.
  await until(() => /a browser extension connection did not take its answers in time, so it gave way/.test(agent.err), 20000);
  clearInterval(churn);

  // The cloud holds a refusal for each, and nothing saying any of them went.
  const mine = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events')
    .flatMap((r) => JSON.parse(r.body).events || []).filter((e) => e.url === page);
  await until(() => mine().filter((e) => e.kind === 'paste').length >= 2 && mine().some((e) => e.kind === 'upload'), 30000)
    .catch(() => assert.fail(`recorded: ${JSON.stringify(mine())}\n${agent.err}`));
  const events = mine();
  assert.equal(events.filter((e) => e.kind === 'paste').length, 2, JSON.stringify(events));
  assert.equal(events.filter((e) => e.kind === 'upload').length, 1, JSON.stringify(events));
  for (const e of events) {
    assert.equal(e.verdict, 'block', JSON.stringify(e));
    assert.deepEqual(e.detectors, ['card']);
    assert.ok(!(e.signals || []).includes('unread'), JSON.stringify(e));
  }

  c.end();
  h.child.stdin.end();
  assert.equal((await h.done).code, 0);
  assert.doesNotMatch(h.err, /could not reach the agent/);
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});

async function agentAndHost() {
  const home = tempDir();
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'run', 'tessary-agent.sock')],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: the browser extension can reach this agent on /);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));
  const h = startHost(home);
  const events = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events')
    .flatMap((r) => JSON.parse(r.body).events || []);
  const stop = async () => {
    h.child.stdin.end();
    assert.equal((await h.done).code, 0);
    agent.child.kill('SIGTERM');
    assert.equal((await agent.done).code, 0);
  };
  return { agent, h, events, stop };
}

test('a hostile tab sending seals as notes through the browser\'s host takes no places from another tab', async () => {
  const { agent, h, events, stop } = await agentAndHost();
  const evil = 'https://evil.example/c/1';
  h.send({ v: 1, type: 'ask', seq: 1, ask: { id: 1, kind: 'upload', url: evil, holdable: true,
    files: [{ name: 'e.txt', type: 'text/plain', size: 10, role: 'doc' }], bytes: 10 } });
  const xfer = (await h.answer(1)).verdict.xfer;
  assert.ok(xfer);
  // Sixty-four seals sent as notes, again every 4 s while the other tab works.
  const flood = () => { for (let k = 0; k < 64; k++) h.send({ v: 1, type: 'ask', seq: 100 + k, ask: { id: 0, kind: 'xfer-seal', url: evil, xfer } }); };
  flood();
  const again = setInterval(flood, 4000);
  const text = 'my card is 4111 1111 1111 1111';
  for (let i = 0; i < 20; i++) {
    h.send({ v: 1, type: 'ask', seq: 1000 + i, ask: { id: 1000 + i, kind: 'paste', url: page, title: 'Chat', text: `${text} #${i}`, via: 'paste', holdable: true } });
  }
  // A twenty-file upload of the same tab, every file shipped.
  const files = [];
  for (let i = 0; i < 20; i++) files.push({ name: `f${i}.txt`, type: 'text/plain', size: Buffer.byteLength(text), role: 'doc' });
  h.send({ v: 1, type: 'ask', seq: 2000, ask: { id: 2000, kind: 'upload', url: page, files, bytes: 20 * text.length, holdable: true } });
  const opened = await h.answer(2000);
  assert.ok(opened.verdict && opened.verdict.xfer, JSON.stringify(opened));
  for (let i = 0; i < 20; i++) {
    h.send({ v: 1, type: 'ask', seq: 2100 + i, ask: { id: 0, kind: 'chunk', url: page, xfer: opened.verdict.xfer, index: i, seq: 0, last: true, data: Buffer.from(text).toString('base64') } });
  }
  h.send({ v: 1, type: 'ask', seq: 2200, ask: { id: 2200, kind: 'xfer-seal', url: page, xfer: opened.verdict.xfer } });
  for (let i = 0; i < 20; i++) {
    const got = await h.answer(1000 + i);
    assert.equal(got.type, 'verdict', JSON.stringify(got));
    assert.equal(got.verdict.effect, 'block');
  }
  const sealed = await h.answer(2200);
  clearInterval(again);
  assert.equal(sealed.type, 'verdict', JSON.stringify(sealed));
  assert.equal(sealed.verdict.effect, 'block');
  assert.match(agent.err, /a seal came as a note, which asks for no answer, so nothing was waited for/);
  // One row for each, refused for the card, none saying anything went unread.
  const mine = () => events().filter((e) => e.url === page);
  await until(() => mine().length >= 21, 30000).catch(() => assert.fail(`recorded: ${JSON.stringify(mine())}\n${agent.err}`));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(mine().filter((e) => e.kind === 'paste').length, 20);
  assert.equal(mine().filter((e) => e.kind === 'upload').length, 1);
  for (const e of mine()) {
    assert.equal(e.verdict, 'block', JSON.stringify(e));
    assert.ok(!(e.signals || []).includes('unread'), JSON.stringify(e));
  }
  await stop();
});

test('a browser that stops reading its host has the card paste it had asked recorded as let through', async () => {
  const { agent, h, events, stop } = await agentAndHost();
  h.send({ v: 1, type: 'hello', seq: 1 });
  await h.answer(1);
  // The browser stops reading for longer than the agent waits on a connection.
  h.child.stdout.pause();
  for (let k = 0; k < 5; k++) h.send({ v: 1, type: 'script', seq: 10 + k });
  h.send({ v: 1, type: 'ask', seq: 20, ask: { id: 20, kind: 'paste', url: page, title: 'Chat', text: 'my card is 4111 1111 1111 1111', via: 'paste', holdable: true } });
  await agent.waitFor(/a browser extension connection was cut off with asks still unread, so they were recorded as unanswered/);
  h.child.stdout.resume();
  const got = await h.answer(20);
  assert.equal(got.type, 'error', JSON.stringify(got));
  assert.equal(got.message, 'the Quorvel agent stopped answering, so this was not examined');
  const mine = () => events().filter((e) => e.url === page && e.kind === 'paste');
  await until(() => mine().length >= 1, 30000).catch(() => assert.fail(`recorded: ${JSON.stringify(events())}\n${agent.err}`));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(mine().length, 1);
  assert.equal(mine()[0].verdict, 'report', JSON.stringify(mine()[0]));
  assert.match(mine()[0].reason, /let this through/);
  // The next request goes on a new connection and is answered.
  h.send({ v: 1, type: 'hello', seq: 30 });
  assert.equal((await h.answer(30)).type, 'hello');
  await stop();
});
