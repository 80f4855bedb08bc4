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
  await new Promise((r) => setTimeout(r, 300));
  const t0 = Date.now();
  idle.child.kill('SIGTERM');
  assert.equal((await idle.done).code, 0);
  assert.ok(Date.now() - t0 < 1000, `${Date.now() - t0} ms`);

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
