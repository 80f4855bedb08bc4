// The native-messaging host: the program started as a browser's host relays an
// extension's frames to the running agent and answers for an agent that is
// down, reviving it through the vendor program (a fake one first on the search
// path). First the host alone on pipes, then a real Chromium with a small test
// extension of our own (fixtures/extension) that talks to it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { agentBin, chromium, cleanup, debuggerURL, devtools, env, fakecloud, root, start, tempDir, until } from './lib.mjs';

after(cleanup);

const extensionDir = path.join(root, 'e2e', 'fixtures', 'extension');
// Fixed by the public key in the test extension's manifest.
const extensionID = 'lhhefndckconebagejelgncgjccbbjna';
const hostName = 'com.quorvel.tessary';
const unreachable = 'the Quorvel agent could not be reached, so this was not examined';

// A stand-in for the vendor program that writes down each run.
function fakeVendor(home) {
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const runs = path.join(home, 'vendor-runs');
  fs.writeFileSync(path.join(bin, 'quorvel'), `#!/bin/sh\necho "$* QUORVEL_INTERNAL=$QUORVEL_INTERNAL" >> '${runs}'\n`, { mode: 0o755 });
  return {
    PATH: `${bin}:${process.env.PATH}`,
    runs: () => (fs.existsSync(runs) ? fs.readFileSync(runs, 'utf8') : ''),
  };
}

function frame(obj) {
  const body = Buffer.from(typeof obj === 'string' ? obj : JSON.stringify(obj));
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  return Buffer.concat([head, body]);
}

// The host as a browser starts it, with its frames read from standard output.
function startHost(args, home, extra) {
  const p = start(agentBin, args, { env: env(home, extra) });
  let buf = Buffer.alloc(0);
  const frames = [];
  p.child.stdout.removeAllListeners('data');
  p.child.stdout.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32LE(0)) {
      const n = buf.readUInt32LE(0);
      frames.push(JSON.parse(buf.subarray(4, 4 + n).toString('utf8')));
      buf = buf.subarray(4 + n);
    }
  });
  p.frames = frames;
  p.send = (obj) => p.child.stdin.write(typeof obj === 'number' ? (() => { const b = Buffer.alloc(4); b.writeUInt32LE(obj); return b; })() : frame(obj));
  return p;
}

test('host mode on pipes: started by argument or flag, the agent down, a frame too large, SIGTERM', async () => {
  const home = tempDir();
  const vendor = fakeVendor(home);
  const ask = (seq) => ({ v: 1, type: 'ask', seq, ask: { id: seq, kind: 'paste', url: 'https://chat.example.com/c/1', text: 'x' } });

  // -native-host wins over -version. No endpoint record: the default endpoint.
  const h = startHost(['-native-host', '-version'], home, { PATH: vendor.PATH });
  for (const seq of [5, 6, 7]) h.send(ask(seq));
  await until(() => h.frames.length === 3);
  assert.deepEqual(h.frames, [5, 6, 7].map((seq) => ({ v: 1, type: 'error', seq, message: unreachable })));
  await until(() => vendor.runs() !== '');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(vendor.runs(), 'repair QUORVEL_INTERNAL=1\n');
  h.child.stdin.end();
  assert.equal((await h.done).code, 0);
  const lines = h.err.trim().split('\n');
  assert.ok(lines.every((l) => /^quorvel-tessary-host: \d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d tessary: /.test(l)), h.err);
  assert.ok(lines.includes(lines.find((l) => l.endsWith(`tessary: the native host could not reach the agent: dial unix ${home}/.quorvel/tessary-agent-ext.sock: connect: No such file or directory`))), h.err);
  assert.ok(lines.some((l) => l.endsWith('tessary: the agent was not running; starting it')), h.err);

  // A frame over 8 MiB: refused with seq 0, then status 1.
  const big = startHost([`chrome-extension://${extensionID}/`], home, { PATH: vendor.PATH });
  big.send(9000000);
  assert.equal((await big.done).code, 1);
  assert.deepEqual(big.frames, [{ v: 1, type: 'error', message: 'this frame is larger than the agent accepts' }]);
  assert.match(big.err, /^quorvel-tessary-host: \S+ \S+ the host stopped: the message is larger than this transport accepts: 9000000 bytes were declared and 8388608 is the most this reads\n$/);

  // An idle host ends at once on SIGTERM, with status 0.
  const idle = startHost([`chrome-extension://${extensionID}/`], home, {});
  // Its signal handling is taken up once it blocks SIGTERM for its waiter,
  // which on a busy machine can take a while after it starts.
  const blocksTerm = () => {
    try {
      const m = /^SigBlk:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${idle.child.pid}/status`, 'utf8'));
      return !!m && (BigInt('0x' + m[1]) & (1n << 14n)) !== 0n;
    } catch {
      return false;
    }
  };
  await until(blocksTerm, 15000, 20);
  const t0 = Date.now();
  idle.child.kill('SIGTERM');
  assert.equal((await idle.done).code, 0);
  // At once, not when its input would end: a few seconds at most on a busy machine.
  assert.ok(Date.now() - t0 < 5000, `${Date.now() - t0} ms`);

  // One slash after the colon is not an extension's origin.
  const notHost = start(agentBin, ['-version', 'chrome-extension:/x/'], { env: env(home) });
  assert.equal((await notHost.done).code, 0);
  assert.equal(notHost.out, '0.91.25\n');
});

// The test extension's service worker, reached through the browser's DevTools.
async function serviceWorker(port) {
  const dt = await devtools(await debuggerURL(port));
  const url = `chrome-extension://${extensionID}/sw.js`;
  const target = await until(async () => {
    const { targetInfos } = await dt.send('Target.getTargets');
    return targetInfos.find((t) => t.type === 'service_worker' && t.url === url);
  }, 20000, 200);
  const { sessionId } = await dt.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  // The worker may still be evaluating its script when it is first listed.
  await until(async () => {
    const r = await dt.send('Runtime.evaluate', { expression: 'typeof talk', returnByValue: true }, sessionId);
    return r.result.value === 'function';
  }, 10000, 100);
  return {
    async talk(frames, awaited) {
      const expression = `talk(${JSON.stringify(hostName)}, ${JSON.stringify(frames)}, ${JSON.stringify(awaited)})`;
      const r = await dt.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
      if (r.exceptionDetails) throw new Error(JSON.stringify(r.exceptionDetails));
      return r.result.value;
    },
  };
}

test('a real Chromium reaches the agent through the host; with the agent stopped it gets the error frame and the agent is revived once', async () => {
  const home = tempDir();
  const vendor = fakeVendor(home);
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'run', 'tessary-agent.sock')],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: the browser extension can reach this agent on /);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));

  // The host manifest in the profile's own folder, naming the built program.
  const hosts = path.join(home, 'profile', 'NativeMessagingHosts');
  fs.mkdirSync(hosts, { recursive: true });
  fs.writeFileSync(path.join(hosts, `${hostName}.json`), JSON.stringify({
    name: hostName,
    description: 'quorvel-browser native host (e2e)',
    path: agentBin,
    type: 'stdio',
    allowed_origins: [`chrome-extension://${extensionID}/`],
  }));
  // Plain --headless is the new headless mode in this Chromium, which loads
  // extensions; the host is found in the profile's NativeMessagingHosts folder.
  const browser = await chromium(home, {
    args: [`--load-extension=${extensionDir}`, `--disable-extensions-except=${extensionDir}`],
    env: { PATH: vendor.PATH },
  });
  const sw = await serviceWorker(browser.port);

  const card = { id: 7, kind: 'paste', url: 'https://chat.example.com/c/9', title: 'Chat', text: 'my card is 4111 1111 1111 1111', via: 'paste', holdable: true };
  const up = await sw.talk([{ v: 1, type: 'hello', seq: 1 }, { v: 1, type: 'ask', seq: 2, ask: card }], [1, 2]);
  assert.equal(up.closed, null, JSON.stringify(up));
  const bySeq = Object.fromEntries(up.got.map((f) => [f.seq, f]));
  assert.deepEqual(bySeq[1], { v: 1, type: 'hello', seq: 1, agent: '0.91.25', ok: true });
  assert.equal(bySeq[2].type, 'verdict');
  assert.equal(bySeq[2].verdict.effect, 'block');
  assert.deepEqual(bySeq[2].verdict.found, ['card']);
  const post = await until(() => cloud.requests().find((r) => r.path === '/api/v1/tessary/events' && r.body.includes('https://chat.example.com/c/9')));
  const ev = JSON.parse(post.body).events.find((e) => e.verdict === 'block');
  assert.equal(ev.verdict, 'block');
  assert.deepEqual(ev.detectors, ['card']);
  assert.equal(vendor.runs(), '');

  // The agent stops: the browser gets the host's error frames and the vendor
  // program is asked once to bring the agent back.
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
  const down = await sw.talk([{ v: 1, type: 'hello', seq: 3 }, { v: 1, type: 'ask', seq: 4, ask: { ...card, id: 8 } }], [3, 4]);
  assert.equal(down.closed, null, JSON.stringify(down));
  assert.deepEqual(down.got.sort((a, b) => a.seq - b.seq), [
    { v: 1, type: 'error', seq: 3, message: unreachable },
    { v: 1, type: 'error', seq: 4, message: unreachable },
  ]);
  await until(() => vendor.runs() !== '');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(vendor.runs(), 'repair QUORVEL_INTERNAL=1\n');
});

test('a page holding every place it can does not stop another tab\'s card paste or card file from being refused and recorded', async () => {
  const home = tempDir();
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'run', 'tessary-agent.sock')],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: the browser extension can reach this agent on /);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));

  // One host for the whole browser: every tab's frames share its one connection.
  const h = startHost([`chrome-extension://${extensionID}/`], home, {});
  const answer = (seq, ms = 30000) => until(() => h.frames.find((f) => f.seq === seq), ms, 20);
  const file = (name, size) => ({ name, type: 'text/plain', size, role: 'doc' });

  // The hostile tab: announces files it never ships, as many as it is let...
  const evil = 'https://evil.example/x';
  for (let i = 1; i <= 6; i++) h.send({ v: 1, type: 'ask', seq: i, ask: { id: i, kind: 'upload', url: evil, files: [file('a.txt', 100)], bytes: 100, holdable: true } });
  const announced = await Promise.all([1, 2, 3, 4, 5, 6].map((s) => answer(s)));
  const xfers = announced.map((f) => f.verdict && f.verdict.xfer).filter(Boolean);
  assert.equal(xfers.length, 4, JSON.stringify(announced));
  // ...and seals each of them over and over, more seals than there are places.
  let seq = 100;
  const seals = [];
  const sealedAt = Date.now();
  for (let round = 0; round < 40; round++) {
    for (const xfer of xfers) {
      seals.push(seq);
      h.send({ v: 1, type: 'ask', seq, ask: { id: seq, kind: 'xfer-seal', url: evil, xfer } });
      seq++;
    }
  }

  // Another tab, through the same host: a card paste, read after every seal.
  const text = 'my card is 4111 1111 1111 1111';
  h.send({ v: 1, type: 'ask', seq: 1000, ask: { id: 1, kind: 'paste', url: 'https://chat.example.com/c/9', title: 'Chat', text, via: 'paste', holdable: true } });
  const paste = await answer(1000);
  assert.equal(paste.type, 'verdict', JSON.stringify(paste));
  assert.equal(paste.verdict.effect, 'block');
  assert.deepEqual(paste.verdict.found, ['card']);

  // And a card file: its page has its own transfer places.
  const body = Buffer.from(`order notes\n${text}\n`);
  h.send({ v: 1, type: 'ask', seq: 1001, ask: { id: 2, kind: 'upload', url: 'https://chat.example.com/c/9', files: [file('card.txt', body.length)], bytes: body.length, holdable: true } });
  const opened = await answer(1001);
  assert.ok(opened.verdict && opened.verdict.xfer, JSON.stringify(opened));
  h.send({ v: 1, type: 'ask', seq: 1002, ask: { id: 0, kind: 'chunk', url: 'https://chat.example.com/c/9', xfer: opened.verdict.xfer, index: 0, seq: 0, last: true, data: body.toString('base64') } });
  h.send({ v: 1, type: 'ask', seq: 1003, ask: { id: 3, kind: 'xfer-seal', url: 'https://chat.example.com/c/9', xfer: opened.verdict.xfer } });
  const sealed = await answer(1003);
  assert.equal(sealed.type, 'verdict', JSON.stringify(sealed));
  assert.equal(sealed.verdict.effect, 'block');
  // Decided while the hostile seals still wait for bytes that never come (they
  // give up after 24 s, which only a very slow machine would reach by now):
  // the first few seals of each transfer wait, and the page sealing them over
  // and over is turned away past them.
  const waiting = seals.slice(0, 4 * xfers.length);
  if (Date.now() - sealedAt < 20000) assert.ok(!h.frames.some((f) => waiting.includes(f.seq)), 'the hostile seals are still waiting');
  for (const s of seals.slice(4 * xfers.length)) {
    const f = h.frames.find((x) => x.seq === s);
    assert.ok(f && f.type === 'error' && f.message === 'this agent is already deciding as many things at once as it will', `seal ${s}: ${JSON.stringify(f)}`);
  }

  // Both refusals reach the cloud.
  await until(() => {
    const events = cloud.requests().filter((r) => r.path === '/api/v1/tessary/events').flatMap((r) => JSON.parse(r.body).events);
    return ['paste', 'upload'].every((kind) => events.some((e) => e.kind === kind && e.verdict === 'block' && e.url === 'https://chat.example.com/c/9' && e.detectors.includes('card')));
  }, 30000, 100);

  // The browser lets go: every waiting seal is answered by the host.
  h.child.stdin.end();
  assert.equal((await h.done).code, 0);
  for (const s of seals) assert.ok(h.frames.some((f) => f.seq === s), `seal ${s} answered`);
  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});

test('host processes started together with the agent down revive it once', async () => {
  const home = tempDir();
  const vendor = fakeVendor(home);
  // A browser starts one host per native port.
  const hosts = [1, 2, 3, 4, 5, 6].map(() => startHost([`chrome-extension://${extensionID}/`], home, { PATH: vendor.PATH }));
  hosts.forEach((h, i) => h.send({ v: 1, type: 'ask', seq: i + 1, ask: { id: i + 1, kind: 'paste', url: 'https://chat.example.com/c/1', text: 'x' } }));
  await until(() => hosts.every((h) => h.frames.length === 1));
  hosts.forEach((h, i) => assert.deepEqual(h.frames, [{ v: 1, type: 'error', seq: i + 1, message: unreachable }]));
  await until(() => hosts.every((h) => /tessary: the native host could not reach the agent/.test(h.err)));
  await until(() => vendor.runs() !== '');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(vendor.runs(), 'repair QUORVEL_INTERNAL=1\n');
  for (const h of hosts) h.child.stdin.end();
  for (const h of hosts) assert.equal((await h.done).code, 0);
});
