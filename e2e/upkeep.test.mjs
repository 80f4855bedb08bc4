// The extension's install sequence end to end on this machine's Chromium: the
// fake cloud asks for the extension in Chromium, the agent has the vendor
// program (a fake that stages a real packed extension) arrange it, writes the
// force-install list into Chromium's managed-policy folder, closes the running
// Chromium and starts it again; Chromium downloads the package from the agent's
// loopback update server and installs it, and the heartbeat reports it enabled.
//
// Everything runs in its own mount, PID and network namespaces: the policy
// folder is a private tmpfs, pgrep/pkill see only the test's processes, and the
// update server's fixed port is the namespace's own.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { agentBin, chromiumBin, cleanup, env, start, tempDir, tool, until } from './lib.mjs';

after(cleanup);

const UPDATE_URL = 'http://127.0.0.1:35747/updates.xml';
const VERSION = '1.2.3';
// Someone else's entry in the organisation's own policy file: it must stay.
const ORG_ENTRY = 'abcdefghijklmnopabcdefghijklmnop;https://updates.example.invalid/u.xml';

function namespacesWhyNot() {
  if (!fs.existsSync(chromiumBin)) return `${chromiumBin} is not installed`;
  if (process.getuid() !== 0) return 'needs root for private mount, PID and network namespaces';
  if (!fs.existsSync('/etc/chromium')) return '/etc/chromium is missing: nothing to mount a private policy folder over';
  const probe = spawnSync('unshare', ['--mount', '--pid', '--net', '--fork', '--mount-proc', 'sh', '-c', 'mount -t tmpfs tmpfs /etc/chromium && ip link set lo up'], { encoding: 'utf8', timeout: 10000 });
  if (probe.status !== 0) return `namespaces are not available here: ${(probe.stderr || probe.error || '').toString().trim()}`;
  return false;
}

// The extension's id: the first 128 bits of the SHA-256 of its public key,
// written with the letters a to p.
function extensionID(privatePem) {
  const der = crypto.createPublicKey(privatePem).export({ type: 'spki', format: 'der' });
  const hex = crypto.createHash('sha256').update(der).digest('hex').slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

// A tiny manifest v3 extension packed by Chromium itself; gives its id and package.
function packExtension(dir) {
  const src = path.join(dir, 'tessary');
  fs.mkdirSync(src, { recursive: true });
  fs.writeFileSync(path.join(src, 'manifest.json'), JSON.stringify({
    manifest_version: 3, name: 'Quorvel Tessary AI', version: VERSION, description: 'end-to-end test build',
  }));
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048, privateKeyEncoding: { type: 'pkcs8', format: 'pem' } });
  const key = path.join(dir, 'tessary.pem');
  fs.writeFileSync(key, privateKey, { mode: 0o600 });
  const packed = spawnSync(chromiumBin, ['--headless', '--no-sandbox', `--pack-extension=${src}`, `--pack-extension-key=${key}`], {
    encoding: 'utf8', timeout: 60000, env: { ...process.env, HOME: dir },
  });
  const crx = `${src}.crx`;
  assert.ok(fs.existsSync(crx), `chromium did not pack the extension: ${packed.stderr}`);
  return { id: extensionID(privateKey), crx };
}

// What the vendor program leaves in ~/.quorvel/extension, staged beside it for
// the fake vendor program to copy on each "arrange".
function stage(dir, id, crx) {
  const s = path.join(dir, 'staged');
  fs.mkdirSync(path.join(s, 'external'), { recursive: true });
  fs.mkdirSync(path.join(s, 'managed'), { recursive: true });
  fs.copyFileSync(crx, path.join(s, 'quorvel-tessary.crx'));
  fs.writeFileSync(path.join(s, 'update.xml'), `<?xml version='1.0' encoding='UTF-8'?>
<gupdate xmlns='http://www.google.com/update2/response' protocol='2.0'>
  <app appid='${id}'>
    <updatecheck codebase='http://127.0.0.1:35747/quorvel-tessary.crx' version='${VERSION}' />
  </app>
</gupdate>
`);
  fs.writeFileSync(path.join(s, 'external', `${id}.json`), JSON.stringify({ external_update_url: UPDATE_URL }));
  fs.writeFileSync(path.join(s, 'managed', 'quorvel.json'), JSON.stringify({ ExtensionInstallForcelist: [`${id};${UPDATE_URL}`] }));
  return s;
}

test('Chromium installs the staged extension from the agent\'s update server when the dashboard asks, and the heartbeat says so', {
  skip: namespacesWhyNot(),
}, async () => {
  const home = tempDir();
  const { id, crx } = packExtension(path.join(home, 'pack'));
  const staged = stage(home, id, crx);

  const runs = path.join(home, 'vendor-runs');
  fs.mkdirSync(path.join(home, '.quorvel', 'bin'), { recursive: true });
  fs.writeFileSync(path.join(home, '.quorvel', 'bin', 'quorvel'), `#!/bin/sh
echo "$* QUORVEL_INTERNAL=$QUORVEL_INTERNAL" >> '${runs}'
if [ "$1" = arrange ]; then
  mkdir -p "$HOME/.quorvel/extension" && cp -R '${staged}/.' "$HOME/.quorvel/extension/"
fi
`, { mode: 0o755 });

  // The person's Chromium as the agent finds it on the search path. No
  // --disable-background-networking: it also stops the extension updater.
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'chromium'), `#!/bin/sh
exec ${chromiumBin} --headless=new --no-sandbox --disable-gpu --no-first-run --disable-component-update --disable-sync \\
  --user-data-dir="$HOME/.config/chromium" "$@" >> '${path.join(home, 'chromium.log')}' 2>&1
`, { mode: 0o755 });
  fs.mkdirSync(path.join(home, '.config', 'chromium'), { recursive: true });

  const log = path.join(home, 'cloud.jsonl');
  const portFile = path.join(home, 'cloud.port');
  const script = path.join(home, 'inside.sh');
  fs.writeFileSync(script, `set -e
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /etc/chromium
mkdir -p /etc/chromium/policies/managed
echo '{"ExtensionInstallForcelist":["${ORG_ENTRY}"]}' > /etc/chromium/policies/managed/organisation.json
'${tool('fakecloud')}' -port 8080 -log '${log}' -port-file '${portFile}' -connect chromium -connect-after-device &
chromium about:blank &
# The agent's first heartbeat must reach the cloud: it starts once the cloud listens.
for i in $(seq 1 300); do [ -s '${portFile}' ] && break; sleep 0.1; done
'${agentBin}' -api http://127.0.0.1:8080 -socket '${path.join(home, 'agent.sock')}' &
wait
`);
  const ns = start('unshare', ['--mount', '--pid', '--net', '--fork', '--mount-proc', '--kill-child', 'bash', script], {
    env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo', PATH: `${bin}:${process.env.PATH}` }),
  });
  const failing = (what) => (e) => {
    const chromiumLog = fs.existsSync(path.join(home, 'chromium.log')) ? fs.readFileSync(path.join(home, 'chromium.log'), 'utf8') : '';
    throw new Error(`${what}: ${e.message}\nagent:\n${ns.err.slice(-4000)}\nchromium:\n${chromiumLog.slice(-2000)}`);
  };

  const devices = () => {
    if (!fs.existsSync(log)) return [];
    return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .filter((r) => r.method === 'POST' && r.path === '/api/v1/tessary/devices').map((r) => JSON.parse(r.body));
  };
  const chromiumRow = (d) => (d.extension || []).find((r) => r.browser === 'Chromium');
  const enabled = await until(() => devices().find((d) => chromiumRow(d)?.state === 'enabled'), 90000)
    .catch(failing('no heartbeat with the extension enabled in Chromium: ' + JSON.stringify(devices().map(chromiumRow))));
  assert.deepEqual(chromiumRow(enabled), { browser: 'Chromium', state: 'enabled', version: VERSION });
  // Before the install the same row said the browser lacks it: the cloud asks
  // for the install only once it has a heartbeat, whose state was read before
  // it was sent, so however slow the machine the first report predates it.
  assert.equal(chromiumRow(devices()[0]).state, 'missing');

  // The browser that was running was closed and started again.
  assert.match(ns.err, /tessary: closing Chromium \(pid \d+\) to install the extension/);
  assert.match(ns.err, /tessary: starting Chromium on its extensions page/);
  assert.ok(fs.existsSync(path.join(home, '.config', 'chromium', 'Default', 'Extensions', id, `${VERSION}_0`, 'manifest.json')));
  assert.match(fs.readFileSync(runs, 'utf8'), /^arrange QUORVEL_INTERNAL=1$/m);

  // Our entry was added to the organisation's list, not in place of it.
  const policy = JSON.parse(fs.readFileSync(`/proc/${ns.child.pid}/root/etc/chromium/policies/managed/zz-quorvel-forceinstall.json`, 'utf8'));
  assert.deepEqual(policy, { ExtensionInstallForcelist: [ORG_ENTRY, `${id};${UPDATE_URL}`] });
  // The machine's own policy folder was never touched.
  assert.ok(!fs.existsSync('/etc/chromium/policies/managed/zz-quorvel-forceinstall.json'));
});
