// A cloud that fails for a while and comes back: while it fails, the agent's
// decisions go on with the policy in hand and the cloud is asked for the policy
// only at a pace; once it is back, the policy it serves is in use after one
// fetch.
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
