// Shared pieces of the end-to-end tests: temporary homes, the fake cloud API,
// the agent process and waiting for its log lines.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const build = process.env.QV_BUILD_DIR || path.join(root, 'build');
export const agentBin = path.join(build, 'quorvel-browser');
export const tool = (name) => path.join(build, 'tools', name);

const cleanups = [];
export function onCleanup(fn) { cleanups.push(fn); }
export async function cleanup() {
  while (cleanups.length) {
    try { await cleanups.pop()(); } catch { /* best effort */ }
  }
}

export function tempDir(prefix = 'qv-e2e-') {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  onCleanup(() => fs.rmSync(d, { recursive: true, force: true }));
  return d;
}

// An environment with a temporary HOME and no inherited credential.
export function env(home, extra = {}) {
  const e = { ...process.env, HOME: home, TMPDIR: home };
  delete e.QUORVEL_API_KEY;
  delete e.QUORVEL_PROJECT_ID;
  delete e.QUORVEL_API_URL;
  delete e.XDG_RUNTIME_DIR;
  return { ...e, ...extra };
}

export function runSync(args, opts = {}) {
  return spawnSync(agentBin, args, { encoding: 'utf8', timeout: 30000, ...opts });
}

// A running process whose output is collected; waitFor resolves on a line.
export function start(bin, args, opts = {}) {
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
  const p = { child, out: '', err: '', exited: null };
  const waiters = [];
  const check = () => {
    for (const w of [...waiters]) {
      const m = (p.out + p.err).match(w.re);
      if (m) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(m); }
    }
  };
  child.stdout.on('data', (d) => { p.out += d; check(); });
  child.stderr.on('data', (d) => { p.err += d; check(); });
  p.done = new Promise((resolve) => {
    child.on('exit', (code, signal) => { p.exited = { code, signal }; resolve(p.exited); });
    // A program that cannot be started never exits: without this the cleanup
    // would wait for it forever and leave the other processes running.
    child.on('error', (error) => { if (p.exited === null) { p.exited = { code: null, signal: null, error }; resolve(p.exited); } });
  });
  p.waitFor = (re, ms = 20000) => new Promise((resolve, reject) => {
    const w = { re, resolve };
    w.timer = setTimeout(() => {
      waiters.splice(waiters.indexOf(w), 1);
      reject(new Error(`timed out waiting for ${re}\nstdout:\n${p.out}\nstderr:\n${p.err}`));
    }, ms);
    waiters.push(w);
    check();
  });
  onCleanup(async () => {
    if (p.exited === null) { child.kill('SIGKILL'); await p.done; }
  });
  return p;
}

// The fake cloud API with a policy file; resolves once it listens.
export async function fakecloud(policyFile, dir, extra = []) {
  const log = path.join(dir, 'cloud.jsonl');
  const args = ['-log', log, ...extra];
  if (policyFile) args.push('-policy', policyFile);
  const p = start(tool('fakecloud'), args);
  const m = await p.waitFor(/listening on (http:\/\/127\.0\.0\.1:(\d+))/);
  return {
    proc: p,
    url: m[1],
    log,
    requests() {
      if (!fs.existsSync(log)) return [];
      // The last line may still be being written: only whole lines count.
      const out = [];
      for (const l of fs.readFileSync(log, 'utf8').split('\n')) {
        if (!l) continue;
        try { out.push(JSON.parse(l)); } catch { /* a line not written whole yet */ }
      }
      return out;
    },
  };
}

export async function until(fn, ms = 15000, every = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, every));
  }
}

// ---- Chromium and its DevTools protocol ----

export const chromiumBin = '/usr/bin/chromium';

// A headless Chromium in its own process group, its profile and home under dir.
// port 0 lets it pick; b.port is the port it listens on. env adds to or
// replaces variables of its environment (a search path for the programs it starts).
export async function chromium(dir, { port = 0, args = [], env = {} } = {}) {
  const profile = path.join(dir, 'profile');
  fs.mkdirSync(profile, { recursive: true });
  fs.rmSync(path.join(profile, 'DevToolsActivePort'), { force: true });
  const child = spawn(chromiumBin, [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--remote-debugging-port=${port}`, `--user-data-dir=${profile}`, ...args, 'about:blank',
  ], {
    detached: true,
    stdio: 'ignore',
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_DATA_HOME: path.join(dir, 'data'), ...env },
  });
  const b = { child, exited: false };
  b.done = new Promise((resolve) => child.on('exit', () => { b.exited = true; resolve(); }));
  // SIGKILL to the browser's own group: no close frame reaches a debugger.
  b.kill = async () => {
    if (b.exited) return;
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone already */ }
    await b.done;
  };
  onCleanup(b.kill);
  // DevToolsActivePort is written only when the browser picks the port.
  b.port = await until(async () => {
    if (b.exited) throw new Error('chromium exited before it opened its DevTools port');
    if (port) return (await debuggerURL(port).catch(() => null)) && port;
    try {
      const line = fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0];
      return Number(line) || null;
    } catch { return null; }
  }, 30000);
  return b;
}

// The browser's own debugging socket address, from /json/version.
export async function debuggerURL(port) {
  const body = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/json/version' }, (res) => {
      let s = '';
      res.on('data', (d) => { s += d; });
      res.on('end', () => resolve(s));
    }).on('error', reject);
  });
  return JSON.parse(body).webSocketDebuggerUrl;
}

// A small DevTools client over node's own HTTP upgrade: send(method, params,
// sessionId) resolves with the result (rejects with the error); events go to
// every function given to onEvent.
export async function devtools(wsURL) {
  const u = new URL(wsURL);
  const key = crypto.randomBytes(16).toString('base64');
  const socket = await new Promise((resolve, reject) => {
    const req = http.request({
      host: u.hostname, port: u.port, path: u.pathname,
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Key': key, 'Sec-WebSocket-Version': '13' },
    });
    req.on('upgrade', (res, sock, head) => { if (head.length) sock.unshift(head); resolve(sock); });
    req.on('response', (res) => reject(new Error(`no WebSocket upgrade: ${res.statusCode}`)));
    req.on('error', reject);
    req.end();
  });
  let nextID = 0;
  const pending = new Map();
  const listeners = new Set();
  let buf = Buffer.alloc(0);
  let parts = [];
  let closed = false;

  const write = (opcode, payload) => {
    const mask = crypto.randomBytes(4);
    const n = payload.length;
    let head;
    if (n < 126) head = Buffer.from([0x80 | opcode, 0x80 | n]);
    else if (n < 65536) { head = Buffer.alloc(4); head[0] = 0x80 | opcode; head[1] = 0x80 | 126; head.writeUInt16BE(n, 2); }
    else { head = Buffer.alloc(10); head[0] = 0x80 | opcode; head[1] = 0x80 | 127; head.writeBigUInt64BE(BigInt(n), 2); }
    const body = Buffer.alloc(n);
    for (let i = 0; i < n; i++) body[i] = payload[i] ^ mask[i & 3];
    socket.write(Buffer.concat([head, mask, body]));
  };
  const end = () => {
    if (closed) return;
    closed = true;
    for (const p of pending.values()) p.reject(new Error('the browser connection closed'));
    pending.clear();
  };
  const dispatch = (text) => {
    const m = JSON.parse(text);
    if (m.id) {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.error) p.reject(new Error(`${p.method}: ${m.error.message}`));
      else p.resolve(m.result || {});
    } else {
      for (const fn of listeners) fn(m);
    }
  };
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      const fin = (buf[0] & 0x80) !== 0;
      const opcode = buf[0] & 0x0f;
      let n = buf[1] & 0x7f;
      let at = 2;
      if (n === 126) { if (buf.length < 4) return; n = buf.readUInt16BE(2); at = 4; }
      else if (n === 127) { if (buf.length < 10) return; n = Number(buf.readBigUInt64BE(2)); at = 10; }
      if (buf.length < at + n) return;
      const payload = buf.subarray(at, at + n);
      buf = buf.subarray(at + n);
      if (opcode === 8) { socket.end(); end(); return; }
      if (opcode === 9) { write(10, payload); continue; }
      if (opcode === 1 || opcode === 0) {
        parts.push(Buffer.from(payload));
        if (fin) { const text = Buffer.concat(parts).toString('utf8'); parts = []; dispatch(text); }
      }
    }
  });
  socket.on('close', end);
  socket.on('error', end);

  const c = {
    send(method, params = {}, sessionId) {
      if (closed) return Promise.reject(new Error('the browser connection closed'));
      const id = ++nextID;
      const msg = { id, method, params };
      if (sessionId) msg.sessionId = sessionId;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject, method });
        write(1, Buffer.from(JSON.stringify(msg)));
      });
    },
    onEvent(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    // Resolves with the first event for which pred holds.
    waitEvent(pred, ms = 15000) {
      return new Promise((resolve, reject) => {
        const off = c.onEvent((m) => { if (pred(m)) { off(); clearTimeout(t); resolve(m); } });
        const t = setTimeout(() => { off(); reject(new Error('no such DevTools event in time')); }, ms);
      });
    },
    close() { end(); socket.destroy(); },
  };
  onCleanup(() => c.close());
  return c;
}
