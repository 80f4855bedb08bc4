// A cloud that fails for a while and comes back: while it fails, the agent's
// decisions go on with the policy in hand and the cloud is asked for the policy
// only at a pace; once it is back, the policy it serves is in use after one
// fetch. An agent started while the cloud is down asks at the refresh period,
// its decisions say that no policy has come, and it takes the policy within
// seconds of the cloud's return.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { agentBin, cleanup, env, fakecloud, root, start, tempDir, tool, until } from './lib.mjs';

after(cleanup);

const POLICY = '/api/v1/tessary/policy';

// Asks through the extension endpoint; gives the answer frames after the hello.
function ask(home, asks, extra = []) {
  const r = spawnSync(tool('qvask'), extra, {
    input: asks.map((a) => JSON.stringify(a)).join('\n') + '\n', encoding: 'utf8', env: env(home), timeout: 30000,
  });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim().split('\n').map((l) => JSON.parse(l)).slice(1);
}
const watched = (home) => ask(home, [], ['-script'])[0].watch;

test('a cloud failing for a while is asked at a pace, and its policy is in use one fetch after it is back', async () => {
  const home = tempDir();
  const policy = path.join(home, 'policy.json');
  const failing = path.join(home, 'status');
  fs.copyFileSync(path.join(root, 'examples', 'policy.json'), policy);
  const cloud = await fakecloud(policy, home, ['-status-file', failing]);
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock')],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: the browser extension can reach this agent on /);
  await until(() => watched(home).includes('chat.example.com'), 20000, 200);
  const policyGets = () => cloud.requests().filter((r) => r.path === POLICY).length;

  // The cloud fails; meanwhile it gets a policy that also watches a second site.
  fs.writeFileSync(failing, '500');
  const doc = JSON.parse(fs.readFileSync(policy, 'utf8'));
  doc.sites.push({ name: 'Second assistant', domains: ['ask.example.org'], effect: 'report' });
  fs.writeFileSync(policy, JSON.stringify(doc));
  const atOutage = policyGets();
  const card = (i) => ({ id: i, kind: 'paste', url: 'https://chat.example.com/c/1', title: 'Chat', text: `card 4111 1111 1111 1111 #${i}`, via: 'paste' });
  const outageEnds = Date.now() + 16000;
  let asked = 0;
  while (Date.now() < outageEnds) {
    // Decisions go on with the policy in hand however stale it gets.
    const verdicts = ask(home, Array.from({ length: 20 }, (_, i) => card(asked + i + 1)));
    assert.ok(verdicts.every((f) => f.verdict.effect === 'block'), JSON.stringify(verdicts));
    asked += 20;
    await new Promise((r) => setTimeout(r, 250));
  }
  const duringOutage = policyGets() - atOutage;
  // 16 s of failing: tries about 5 s, 10 s and 20 s apart, where every stale
  // decision used to start one.
  assert.ok(asked >= 200, `${asked} asks`);
  assert.ok(duringOutage >= 1 && duringOutage <= 4, `${duringOutage} policy fetches while failing`);
  const failedLines = agent.err.split('\n').filter((l) => / tessary: policy refresh failed/.test(l));
  assert.ok(failedLines.length >= 1 && failedLines.length <= 2, failedLines.join('\n'));
  assert.match(failedLines[0], /tessary: policy refresh failed, keeping the policy already in hand: could not fetch the Tessary AI policy: the API answered 500 Internal Server Error/);

  // Back: the next fetch brings the new policy, and the recovery is told once.
  fs.rmSync(failing);
  const atRecovery = policyGets();
  await until(() => watched(home).includes('ask.example.org'), 70000, 200);
  const toRecover = policyGets() - atRecovery;
  assert.ok(toRecover >= 1 && toRecover <= 2, `${toRecover} fetches to take up the new policy`);
  await agent.waitFor(/tessary: policy refresh works again after \d+ failures? in \S+\n/);

  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});

test('an agent started while the cloud is down asks at the refresh period and takes the policy soon after it is back', async () => {
  const home = tempDir();
  const policy = path.join(home, 'policy.json');
  const failing = path.join(home, 'status');
  fs.copyFileSync(path.join(root, 'examples', 'policy.json'), policy);
  fs.writeFileSync(failing, '503');
  const cloud = await fakecloud(policy, home, ['-status-file', failing]);
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'agent.sock')],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  await agent.waitFor(/tessary: the browser extension can reach this agent on /);
  const policyGets = () => cloud.requests().filter((r) => r.path === POLICY).length;
  await until(() => policyGets() >= 1, 20000, 100);
  const firstAt = Date.now();

  // Down for 17 s from the first try: tries every 5 s, where a growing back-off
  // would have made them 5, 10 and 20 s apart and the next one 35 s in.
  const card = { id: 1, kind: 'paste', url: 'https://chat.example.com/c/1', title: 'Chat', text: 'card 4111 1111 1111 1111', via: 'paste' };
  let asked = 0;
  while (Date.now() - firstAt < 17000) {
    ask(home, Array.from({ length: 10 }, (_, i) => ({ ...card, id: asked + i + 1 })));
    asked += 10;
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.deepEqual(watched(home) ?? [], [], 'no policy, no watched hosts');
  const duringOutage = policyGets();
  assert.ok(duringOutage >= 2 && duringOutage <= 5, `${duringOutage} policy fetches in 17 s of failing`);
  const failedLines = agent.err.split('\n').filter((l) => / tessary: policy refresh failed/.test(l));
  assert.equal(failedLines.length, 1, failedLines.join('\n'));
  assert.match(failedLines[0], /tessary: policy refresh failed, and no policy has been received yet: could not fetch the Tessary AI policy: the API answered 503 Service Unavailable/);

  // Back: the policy is in use at the next try, within one refresh period (and
  // the time a busy machine takes to start a fetch).
  fs.rmSync(failing);
  const backAt = Date.now();
  await until(() => (watched(home) ?? []).includes('chat.example.com'), 40000, 200);
  const took = Date.now() - backAt;
  assert.ok(took < 12000, `the policy was in use ${took} ms after the cloud came back`);
  await agent.waitFor(/tessary: policy refresh works again after \d+ failures? in \S+\n/);
  const blocked = ask(home, [{ ...card, id: asked + 1 }]);
  assert.equal(blocked[0].verdict.effect, 'block');

  // The decisions made meanwhile reached the cloud saying that no policy had
  // come, not what a rule of the policy did.
  const outageEvents = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events' && r.body)
    .flatMap((r) => JSON.parse(r.body).events || []);
  await until(() => outageEvents().length >= asked, 40000, 200);
  const first = outageEvents()[0];
  assert.match(first.reason, /^No Tessary AI policy had been received yet, so no rule of the organisation decided this, and this content matched card\./);
  assert.ok(!outageEvents().slice(0, asked).some((e) => /No site rule covers/.test(e.reason)));

  agent.child.kill('SIGTERM');
  assert.equal((await agent.done).code, 0);
});
