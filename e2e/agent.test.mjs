// The executable as a process: flags, print-and-exit modes, credential, device
// identity, start-up lines, a decision through the extension socket reaching
// the cloud, and shutdown on SIGTERM.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { agentBin, cleanup, env, fakecloud, root, runSync, start, tempDir, tool, until } from './lib.mjs';

after(cleanup);

test('print-and-exit modes and flag errors', () => {
  const home = tempDir();
  const cases = [
    { args: ['-version'], code: 0, out: '0.91.25\n' },
    { args: ['--version', '-check'], code: 0, out: '0.91.25\n' },
    { args: ['-check', '-socket', '/tmp/qv-x/agent.sock'], code: 0,
      out: 'listening on /tmp/qv-x/agent.sock. No browser on linux can reach a local content analysis agent, so this socket serves tooling only\n' },
    { args: ['-no-such-flag'], code: 2, err: /flag provided but not defined: -no-such-flag\nUsage of quorvel-browser:/ },
    { args: ['-h'], code: 0, err: /Usage of quorvel-browser:[\s\S]*-api string/ },
  ];
  for (const c of cases) {
    const r = runSync(c.args, { env: env(home) });
    assert.equal(r.status, c.code, `${c.args}: ${r.stderr}`);
    if (c.out !== undefined) assert.equal(r.stdout, c.out);
    if (c.err) assert.match(r.stderr, c.err);
  }
});

test('without a credential the agent says how to pair and ends with status 1', () => {
  const home = tempDir();
  const r = runSync(['-socket', path.join(home, 'a.sock')], { env: env(home) });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d tessary: this machine is not paired with a Quorvel project\n  Pair this machine first: quorvel login\n$/);
});

test('an agent socket that cannot be opened ends with status 1', () => {
  const home = tempDir();
  const blocker = path.join(home, 'file');
  fs.writeFileSync(blocker, 'x');
  const r = runSync(['-socket', path.join(blocker, 'agent.sock')], { env: env(home, { QUORVEL_API_KEY: 'k' }) });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /tessary: could not listen: /);
});

test('a paste of a card number is blocked through the extension socket and recorded in the cloud', async () => {
  const home = tempDir();
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  const sock = path.join(home, 'run', 'tessary-agent.sock');
  const agent = start(agentBin, ['-api', cloud.url + '//', '-socket', sock, '-label', 'e2e desk'],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: listening on .*tessary-agent\.sock as e2e desk/);
  await agent.waitFor(/tessary: the browser extension can reach this agent on .*tessary-agent-ext\.sock/);

  // The device file was made with its modes.
  const dev = path.join(home, '.quorvel', 'tessary-device.json');
  assert.match(fs.readFileSync(dev, 'utf8'), /^\{"id":"tdv_[0-9a-f]{24}","label":"e2e desk"\}$/);
  assert.equal(fs.statSync(dev).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.join(home, '.quorvel')).mode & 0o777, 0o700);

  // Wait for the policy to arrive, then ask.
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));
  const asks = [
    { id: 1, kind: 'paste', url: 'https://chat.example.com/c/1', title: 'Chat', text: 'my card is 4111 1111 1111 1111 thanks', via: 'paste', holdable: true },
    { id: 2, kind: 'paste', url: 'https://chat.example.com/c/1', title: 'Chat', text: 'nothing to see here at all', via: 'paste' },
  ];
  let verdicts = [];
  await until(() => {
    const r = spawnSync(tool('qvask'), [], { input: asks.map((a) => JSON.stringify(a)).join('\n') + '\n', encoding: 'utf8', env: env(home), timeout: 20000 });
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(lines[0].type, 'hello');
    assert.equal(lines[0].agent, '0.91.25');
    verdicts = lines.slice(1).map((f) => f.verdict);
    return verdicts[0].effect === 'block';
  });
  assert.deepEqual(verdicts[0].found, ['card']);
  assert.match(verdicts[0].message, /Payment card number/);
  assert.notEqual(verdicts[1].effect, 'block');

  // The event reaches the cloud with the key and the device.
  const post = await until(() => cloud.requests().find((r) => r.path === '/api/v1/tessary/events' && r.body.includes('"verdict":"block"')));
  assert.equal(post.headers['X-API-Key'], 'demo-key');
  const batch = JSON.parse(post.body);
  const ev = batch.events.find((e) => e.verdict === 'block');
  assert.ok(ev, post.body);
  assert.equal(ev.site, 'chat.example.com');
  assert.deepEqual(ev.detectors, ['card']);
  assert.match(ev.deviceId, /^tdv_[0-9a-f]{24}$/);

  // A second agent on the same socket cannot listen.
  const second = runSync(['-api', cloud.url, '-socket', sock], { env: env(home, { QUORVEL_API_KEY: 'k' }) });
  assert.equal(second.status, 1);
  assert.match(second.stderr, /tessary: could not listen: /);

  // SIGTERM: "tessary: stopped" after the fixed wait, status 0.
  const t0 = Date.now();
  agent.child.kill('SIGTERM');
  const end = await agent.done;
  assert.equal(end.code, 0);
  assert.match(agent.err, /tessary: stopped\n$/);
  assert.ok(Date.now() - t0 < 6000);
});
