// The executable as a process: flags, print-and-exit modes, credential, device
// identity, start-up lines, a decision through the extension socket reaching
// the cloud, and shutdown on SIGTERM.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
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
    // Without -socket, the default path under the home folder (no runtime folder set).
    { args: ['-check'], code: 0,
      out: `listening on ${home}/.quorvel/tessary-agent.sock. No browser on linux can reach a local content analysis agent, so this socket serves tooling only\n` },
    { args: ['-no-such-flag'], code: 2, err: /flag provided but not defined: -no-such-flag\nUsage of quorvel-browser:/ },
    { args: ['-cdp', 'abc'], code: 2, err: /invalid value "abc" for flag -cdp: parse error\nUsage of quorvel-browser:/ },
    { args: ['-version=maybe'], code: 2, err: /invalid boolean value "maybe" for -version: parse error\nUsage of quorvel-browser:/ },
    { args: ['-h'], code: 0, err: /Usage of quorvel-browser:[\s\S]*-api string/ },
    { args: ['-help'], code: 0, err: /Usage of quorvel-browser:[\s\S]*-user-pipe/ },
    { args: ['-ocr'], code: 0, out: 'screenshots are read with tesseract\n' },
    // No recogniser on the search path.
    { args: ['-ocr'], env: { PATH: home }, code: 2,
      out: /^screenshots are recorded and not read\nmacOS has Apple Vision built in and this machine could not use it, [^\n]*\n$/ },
  ];
  for (const c of cases) {
    const r = runSync(c.args, { env: env(home, c.env) });
    assert.equal(r.status, c.code, `${c.args}: ${r.stderr}`);
    if (c.out instanceof RegExp) assert.match(r.stdout, c.out);
    else if (c.out !== undefined) assert.equal(r.stdout, c.out);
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

// The "script" answer of the extension endpoint, through qvask.
function scriptFrame(home) {
  const r = spawnSync(tool('qvask'), ['-script'], { input: '', encoding: 'utf8', env: env(home), timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(lines[1].type, 'script');
  return lines[1];
}

test('a paste of a card number is blocked through the extension socket and recorded in the cloud', async () => {
  const home = tempDir();
  const policy = path.join(home, 'policy.json');
  fs.copyFileSync(path.join(root, 'examples', 'policy.json'), policy);
  const cloud = await fakecloud(policy, home);
  const sock = path.join(home, 'run', 'tessary-agent.sock');
  // A socket path relative to the agent's working folder.
  const agent = start(agentBin, ['-api', cloud.url + '//', '-socket', 'run/tessary-agent.sock', '-label', 'e2e desk'],
    { cwd: home, env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: listening on .*tessary-agent\.sock as e2e desk/);
  await agent.waitFor(/tessary: the browser extension can reach this agent on .*tessary-agent-ext\.sock/);
  // Start-up lines in their order. The extension update server's line comes
  // at its own pace, and says the port is taken while another agent (a test
  // running beside this one) holds it.
  const startup = agent.err.split('\n').filter((l) => !/ tessary: (serving the extension update manifest|the extension update server could not take) /.test(l)).join('\n');
  assert.match(startup, /^\S+ \S+ tessary: listening on run\/tessary-agent\.sock as e2e desk\n\S+ \S+ tessary: the browser extension can reach this agent on run\/tessary-agent-ext\.sock\n/);
  // The record names the socket the endpoint listens on, so that a host started
  // elsewhere (qvask here, in another folder) finds it.
  const record = path.join(home, '.quorvel', 'tessary-endpoint.json');
  assert.equal(fs.readFileSync(record, 'utf8'), JSON.stringify({ socketPath: path.join(home, 'run', 'tessary-agent-ext.sock') }));
  assert.equal(fs.statSync(record).mode & 0o777, 0o600);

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

  // The base URL lost its trailing slashes; the device was reported with its label.
  assert.ok(cloud.requests().every((r) => !r.path.startsWith('//')));
  const device = await until(() => cloud.requests().find((r) => r.path === '/api/v1/tessary/devices'));
  assert.equal(JSON.parse(device.body).label, 'e2e desk');

  // A second agent on the same socket cannot listen.
  const second = runSync(['-api', cloud.url, '-socket', sock], { env: env(home, { QUORVEL_API_KEY: 'k' }) });
  assert.equal(second.status, 1);
  assert.match(second.stderr, /tessary: could not listen: /);

  // The script is built from the policy of the moment: a site added later is
  // watched by the next "script" answer.
  assert.deepEqual(scriptFrame(home).watch, ['chat.example.com']);
  const doc = JSON.parse(fs.readFileSync(policy, 'utf8'));
  doc.sites.push({ name: 'Second assistant', domains: ['ask.example.org'], effect: 'report' });
  fs.writeFileSync(policy, JSON.stringify(doc));
  const later = await until(() => {
    const f = scriptFrame(home);
    return f.watch.includes('ask.example.org') && f;
  }, 20000, 500);
  assert.deepEqual(later.watch, ['chat.example.com', 'ask.example.org']);
  assert.ok(later.script.length > 1000);

  // SIGTERM right after a decision: its event, still queued, is posted on the
  // way out; "tessary: stopped" after the fixed wait, status 0.
  const last = { id: 9, kind: 'paste', url: 'https://chat.example.com/c/last', title: 'Chat', text: 'card 5500 0000 0000 0004', via: 'paste' };
  const r = spawnSync(tool('qvask'), [], { input: JSON.stringify(last) + '\n', encoding: 'utf8', env: env(home), timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
  const t0 = Date.now();
  agent.child.kill('SIGTERM');
  const end = await agent.done;
  const took = Date.now() - t0;
  assert.equal(end.code, 0);
  assert.match(agent.err, /tessary: stopped\n$/);
  assert.ok(took >= 2900 && took < 6000, `${took} ms`);
  assert.ok(cloud.requests().some((q) => q.path === '/api/v1/tessary/events' && q.body.includes('https://chat.example.com/c/last')));
});

test('paired by the credential file, the default API address from the environment, and no extension socket', async () => {
  const home = tempDir();
  const cloud = await fakecloud(path.join(root, 'examples', 'policy.json'), home);
  fs.mkdirSync(path.join(home, '.quorvel'), { recursive: true });
  // The file's apiUrl is not where the agent goes: the address comes only from -api.
  fs.writeFileSync(path.join(home, '.quorvel', 'crest-keep.json'),
    JSON.stringify({ apiKey: 'file-key', projectId: 'prj_file', apiUrl: 'http://127.0.0.1:9/' }));
  const run = path.join(home, 'run');
  fs.mkdirSync(run);
  // A plain file where the extension socket belongs is not replaced.
  fs.writeFileSync(path.join(run, 'tessary-agent-ext.sock'), 'not a socket');
  const sock = path.join(run, 'tessary-agent.sock');
  const agent = start(agentBin, ['-socket', sock],
    { env: env(home, { QUORVEL_API_URL: `  ${cloud.url}/ `, QUORVEL_API_KEY: '   ' }) });
  await agent.waitFor(/tessary: the browser extension transport is unavailable on this machine: .+/);
  assert.doesNotMatch(agent.err, /can reach this agent/);
  assert.equal(fs.existsSync(path.join(home, '.quorvel', 'tessary-endpoint.json')), false);
  const policyGet = await until(() => cloud.requests().find((r) => r.path === '/api/v1/tessary/policy'));
  assert.equal(policyGet.headers['X-API-Key'], 'file-key');

  // The agent still serves its own socket.
  await new Promise((resolve, reject) => {
    const c = net.connect(sock, () => { c.end(); resolve(); });
    c.on('error', reject);
  });
  agent.child.kill('SIGINT');
  const end = await agent.done;
  assert.equal(end.code, 0);
  assert.match(agent.err, /tessary: stopped\n$/);
});
