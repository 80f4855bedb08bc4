// Attachment transfers crowded by a hostile tab: it names as many made-up sites
// as it likes, through the one native host every tab shares. A real page's card
// file, decided and waiting for its seal or still arriving, is not pushed out:
// its seal is refused and the cloud's row says what the file held.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { agentBin, cleanup, env, fakecloud, root, start, tempDir, until } from './lib.mjs';

after(cleanup);

const extensionID = 'lhhefndckconebagejelgncgjccbbjna';
const page = 'https://chat.example.com/c/9';
const busy = 'the machine was already reading as many attachments as it reads at once';

function frame(obj) {
  const body = Buffer.from(JSON.stringify(obj));
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  return Buffer.concat([head, body]);
}

// The host as a browser starts it, with its frames read from standard output.
function startHost(home) {
  const p = start(agentBin, [`chrome-extension://${extensionID}/`], { env: env(home, {}) });
  let buf = Buffer.alloc(0);
  const frames = new Map();
  p.child.stdout.removeAllListeners('data');
  p.child.stdout.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32LE(0)) {
      const n = buf.readUInt32LE(0);
      const f = JSON.parse(buf.subarray(4, 4 + n).toString('utf8'));
      frames.set(f.seq, f);
      buf = buf.subarray(4 + n);
    }
  });
  let seq = 0;
  // Sends an ask; a question's answer is awaited, a note's is not.
  p.ask = (ask) => {
    const s = ++seq;
    p.child.stdin.write(frame({ v: 1, type: 'ask', seq: s, ask: { id: ask.id === 0 ? 0 : s, ...ask } }));
    return ask.id === 0 ? null : until(() => frames.get(s), 30000, 5);
  };
  return p;
}

async function agentWithHost(policy = path.join(root, 'examples', 'policy.json')) {
  const home = tempDir();
  const cloud = await fakecloud(policy, home);
  const agent = start(agentBin, ['-api', cloud.url, '-socket', path.join(home, 'run', 'tessary-agent.sock')],
    { env: env(home, { QUORVEL_API_KEY: 'demo-key', QUORVEL_PROJECT_ID: 'prj_demo' }) });
  const reach = await agent.waitFor(/tessary: the browser extension can reach this agent on (\S+)/);
  await until(() => cloud.requests().some((r) => r.path === '/api/v1/tessary/policy'));
  const h = startHost(home);
  const events = () => cloud.requests().filter((r) => r.path === '/api/v1/tessary/events').flatMap((r) => JSON.parse(r.body).events);
  const stop = async () => {
    h.child.stdin.end();
    assert.equal((await h.done).code, 0);
    agent.child.kill('SIGTERM');
    assert.equal((await agent.done).code, 0);
  };
  return { agent, h, events, stop, socket: reach[1] };
}

// A local client on the extension socket, straight to the endpoint.
async function direct(socket) {
  const c = net.createConnection(socket);
  await new Promise((resolve, reject) => { c.once('connect', resolve); c.once('error', reject); });
  let buf = Buffer.alloc(0);
  const frames = new Map();
  c.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32LE(0)) {
      const n = buf.readUInt32LE(0);
      const f = JSON.parse(buf.subarray(4, 4 + n).toString('utf8'));
      frames.set(f.seq, f);
      buf = buf.subarray(4 + n);
    }
  });
  let seq = 0;
  c.ask = (ask) => {
    const s = ++seq;
    c.write(frame({ v: 1, type: 'ask', seq: s, ask: { id: ask.id === 0 ? 0 : s, ...ask } }));
    return ask.id === 0 ? null : until(() => frames.get(s), 30000, 5);
  };
  c.errors = () => [...frames.values()].filter((f) => f.type === 'error');
  return c;
}

const file = (name, size, type = 'text/plain') => ({ name, type, size, role: 'doc' });
const upload = (url, files) => ({ kind: 'upload', url, files, bytes: files.reduce((n, f) => n + f.size, 0), holdable: true });
const chunk = (url, xfer, seq, bytes, last) => ({ id: 0, kind: 'chunk', url, xfer, index: 0, seq, last, data: bytes.toString('base64') });
const made = (i) => `https://fake${i}.example/c/1`;

test('a decided card file waiting for its seal keeps its place when a sixty-fourth made-up site announces', async () => {
  const { agent, h, events, stop } = await agentWithHost();
  // Sixty-three made-up sites each upload a small file and never seal it.
  for (let i = 0; i < 63; i++) {
    const v = await h.ask(upload(made(i), [file('a.txt', 2)]));
    assert.ok(v.verdict && v.verdict.xfer, JSON.stringify(v));
    h.ask(chunk(made(i), v.verdict.xfer, 0, Buffer.from('hi'), true));
  }
  // The page's card file is read and decided.
  const body = Buffer.from('order notes\nmy card is 4111 1111 1111 1111\n');
  const opened = await h.ask(upload(page, [file('card.txt', body.length)]));
  assert.ok(opened.verdict && opened.verdict.xfer, JSON.stringify(opened));
  h.ask(chunk(page, opened.verdict.xfer, 0, body, true));
  // Every file is read and decided, theirs and the page's.
  await until(() => (agent.err.match(/attachment: the rule says/g) || []).length === 64, 15000, 5);
  assert.match(agent.err, /attachment: the rule says "block"/);
  // A sixty-fourth made-up site announces between the decision and the seal.
  const newcomer = await h.ask(upload(made(63), [file('a.txt', 2)]));
  const sealed = await h.ask({ kind: 'xfer-seal', url: page, xfer: opened.verdict.xfer });
  assert.equal(sealed.verdict.effect, 'block', JSON.stringify(sealed));
  assert.equal(newcomer.type, 'verdict');
  assert.ok(!newcomer.verdict.xfer, 'the newcomer is turned away');

  await until(() => events().some((e) => e.url === made(63)), 30000, 100);
  const rows = events();
  const mine = rows.filter((e) => e.url === page);
  assert.equal(mine.length, 1, JSON.stringify(mine));
  assert.equal(mine[0].verdict, 'block');
  assert.deepEqual(mine[0].detectors, ['card']);
  const theirs = rows.find((e) => e.url === made(63));
  assert.match(theirs.reason, new RegExp(busy));
  await stop();
});

test('made-up sites kept moving and a new one every 10 ms do not push out a page\'s arriving card CSV', async () => {
  const { h, events, stop, socket } = await agentWithHost();
  // The crowd is a local process on the extension socket; the page's tab is
  // behind the browser's host.
  const evil = await direct(socket);
  // A 2 MB card CSV whose card number is near its end, shipped in the page's
  // pieces of 192 KiB.
  let text = 'name,note\n';
  while (text.length < 1950000) text += `row ${text.length},nothing to see here\n`;
  text += 'last,4111 1111 1111 1111\n';
  while (text.length < 2000000) text += `row ${text.length},nothing after it\n`;
  const csv = Buffer.from(text);
  const RAW = 196608;
  const pieces = Math.ceil(csv.length / RAW);

  // Fifteen made-up-site transfers kept alive with one-byte pieces.
  const alive = [];
  for (let i = 0; i < 15; i++) {
    const v = await evil.ask(upload(made(i), [file('x.txt', 100000)]));
    assert.ok(v.verdict.xfer, JSON.stringify(v));
    alive.push({ url: made(i), xfer: v.verdict.xfer, seq: 0 });
  }
  const opened = await h.ask(upload(page, [file('cards.csv', csv.length, 'text/csv')]));
  assert.ok(opened.verdict && opened.verdict.xfer, JSON.stringify(opened));
  // The crowd runs on its own while the page ships: a new made-up site every
  // 10 ms and a one-byte piece for each live transfer.
  let next = 100;
  let running = true;
  const turnedAway = [];
  const crowd = (async () => {
    while (running) {
      const url = made(next++);
      evil.ask(upload(url, [file('x.txt', 100000)])).then((v) => { if (v.verdict && !v.verdict.xfer) turnedAway.push(url); });
      for (const t of alive) evil.ask(chunk(t.url, t.xfer, t.seq++, Buffer.from('1'), false));
      await new Promise((r) => setTimeout(r, 10));
    }
  })();
  for (let s = 0; s < pieces; s++) {
    h.ask(chunk(page, opened.verdict.xfer, s, csv.subarray(s * RAW, (s + 1) * RAW), s === pieces - 1));
    await new Promise((r) => setTimeout(r, 5));
  }
  const sealed = await h.ask({ kind: 'xfer-seal', url: page, xfer: opened.verdict.xfer });
  running = false;
  await crowd;
  assert.equal(sealed.verdict.effect, 'block', JSON.stringify(sealed));
  assert.ok(turnedAway.length > 0, 'newcomers were turned away');
  await until(() => events().some((e) => e.url === page) && turnedAway.every((u) => events().some((e) => e.url === u)), 30000, 100);
  const mine = events().filter((e) => e.url === page);
  assert.equal(mine.length, 1, JSON.stringify(mine));
  assert.equal(mine[0].verdict, 'block');
  assert.deepEqual(mine[0].detectors, ['card']);
  assert.doesNotMatch(mine[0].reason, /never arrived/);
  // A newcomer is turned away at the transfer table, or, on a slow machine
  // where the crowd's own asks fill the agent's decision places first, there.
  for (const u of turnedAway) assert.match(events().find((e) => e.url === u).reason, new RegExp(busy + '|already deciding as many things at once as it will'));
  evil.end();
  await stop();
});

// The made-up site's transfers that gave way are refused at their seal where a
// rule could stop them (a card rule names that site too), and let go unread,
// their rows saying so, where none could (the example policy only reports
// there).
async function heavySite(heavyRule) {
  let policy;
  if (heavyRule) {
    const dir = tempDir();
    policy = path.join(dir, 'policy.json');
    fs.writeFileSync(policy, JSON.stringify({
      mode: 'enforce',
      sites: [{ name: 'Cards', domains: ['chat.example.com', 'heavy.example'], detectors: ['card'], effect: 'block' }],
      default: { effect: 'report' },
    }));
  }
  const { agent, h, events, stop, socket } = await agentWithHost(policy);
  // The made-up site is a local process on the extension socket.
  const evil = await direct(socket);
  const heavy = 'https://heavy.example/c/1';
  // Four transfers of two files each, about 11.9 MiB shipped in each and their
  // last pieces never sent: about 47.6 MiB held against the 48 MiB bound.
  const big = Buffer.alloc(393216, 'w');
  const theirs = [];
  for (let i = 0; i < 4; i++) {
    const v = await evil.ask(upload(heavy, [file('a.txt', 7000000), file('b.txt', 7000000)]));
    assert.ok(v.verdict.xfer, JSON.stringify(v));
    theirs.push(v.verdict.xfer);
    for (let f = 0; f < 2; f++) {
      for (let s = 0; s < 16; s++) {
        const bytes = f === 1 && s === 15 ? big.subarray(0, 300000) : big;
        evil.ask({ ...chunk(heavy, v.verdict.xfer, s, bytes, false), index: f });
        // Paced, so the endpoint's places for asks at once are never all taken.
        await new Promise((r) => setTimeout(r, 6));
      }
    }
  }
  await new Promise((r) => setTimeout(r, 500));

  let text = 'name,note\n';
  while (text.length < 1950000) text += `row ${text.length},nothing to see here\n`;
  text += 'last,4111 1111 1111 1111\n';
  while (text.length < 2000000) text += `row ${text.length},nothing after it\n`;
  const csv = Buffer.from(text);
  const RAW = 196608;
  const pieces = Math.ceil(csv.length / RAW);
  const opened = await h.ask(upload(page, [file('cards.csv', csv.length, 'text/csv')]));
  assert.ok(opened.verdict && opened.verdict.xfer, JSON.stringify(opened));
  for (let s = 0; s < pieces; s++) {
    h.ask(chunk(page, opened.verdict.xfer, s, csv.subarray(s * RAW, (s + 1) * RAW), s === pieces - 1));
    await new Promise((r) => setTimeout(r, 5));
  }
  const sealed = await h.ask({ kind: 'xfer-seal', url: page, xfer: opened.verdict.xfer });
  assert.equal(sealed.verdict.effect, 'block', JSON.stringify(sealed));
  // Theirs that gave way are refused when sealed under a rule that could stop
  // them, never let through unexamined; otherwise they go, as the rule lets them.
  const gone = theirs.filter((x) => agent.err.includes(`attachment ${x.slice(0, 8)}: turned away after `));
  assert.ok(gone.length >= 1, agent.err);
  for (const xfer of gone) {
    const a = await evil.ask({ kind: 'xfer-seal', url: heavy, xfer });
    assert.equal(a.verdict.effect, heavyRule ? 'block' : 'allow', JSON.stringify(a));
  }

  await until(() => events().some((e) => e.url === page) && events().some((e) => e.url === heavy), 30000, 100);
  const mine = events().filter((e) => e.url === page);
  assert.equal(mine.length, 1, JSON.stringify(mine));
  assert.equal(mine[0].verdict, 'block');
  assert.deepEqual(mine[0].detectors, ['card']);
  for (const e of events().filter((e) => e.url === heavy)) {
    assert.equal(e.verdict, heavyRule ? 'block' : 'report');
    assert.match(e.reason, /held more than their share, so it was turned away, after \d+ KB of it had arrived/);
  }
  assert.deepEqual(evil.errors(), []);
  evil.end();
  await stop();
}

test('a made-up site holding 47.6 MiB is turned away for a page\'s arriving card CSV, and its seal is refused', () => heavySite(true));
test('the same made-up site under a policy that only reports there is let go unread, the page\'s card CSV still refused', () => heavySite(false));

test('uploads of 7.5 MB sent in order straight to the endpoint arrive whole', async () => {
  const { agent, events, stop, socket } = await agentWithHost();
  const c = await direct(socket);
  const RAW = 196608;
  const rounds = 6;
  for (let r = 0; r < rounds; r++) {
    const body = Buffer.alloc(7864320, 'x');
    body.write(`upload ${r}: my card is 4111 1111 1111 1111\n`);
    const opened = await c.ask(upload(page, [file(`big${r}.txt`, body.length)]));
    assert.ok(opened.verdict && opened.verdict.xfer, JSON.stringify(opened));
    // Every piece at once, as a client writes them, each decided on a thread of its own.
    const pieces = Math.ceil(body.length / RAW);
    for (let s = 0; s < pieces; s++) c.ask(chunk(page, opened.verdict.xfer, s, body.subarray(s * RAW, (s + 1) * RAW), s === pieces - 1));
    const sealed = await c.ask({ kind: 'xfer-seal', url: page, xfer: opened.verdict.xfer });
    assert.equal(sealed.verdict.effect, 'block', JSON.stringify(sealed));
  }
  assert.deepEqual(c.errors(), []);
  assert.doesNotMatch(agent.err, /did not arrive whole/);
  await until(() => events().filter((e) => e.url === page).length === rounds, 30000, 100);
  for (const e of events().filter((e) => e.url === page)) {
    assert.equal(e.verdict, 'block');
    assert.doesNotMatch(e.reason, /did not arrive whole/);
  }
  c.end();
  await stop();
});

// Six 4096 x 4096 pictures of small text, drawn by ImageMagick: a block of
// words tiled down the page, as a long document screenshotted whole.
function smallTextPage(dir) {
  const words = 'the of and to in is for on that with as by this at from are be or an which was it has not have but all were can more one their its also been other any these into may such only new some would when what there than them about time each'.split(' ');
  const lines = [];
  for (let i = 0; i < 50; i++) {
    const line = [];
    for (let w = 0; w < 170; w++) line.push(words[(i * 31 + w * 7 + w * w) % words.length]);
    lines.push(line.join(' '));
  }
  const block = path.join(dir, 'block.png');
  const page = path.join(dir, 'page.png');
  const draw = (args) => assert.equal(spawnSync('convert', args, { encoding: 'utf8' }).status, 0);
  draw(['-size', '4096x690', 'xc:white', '-font', 'DejaVu-Sans', '-pointsize', '9', '-fill', 'black',
    '-annotate', '+8+14', lines.join('\n'), '-depth', '8', '-type', 'grayscale', block]);
  draw(['-size', '4096x4096', `tile:${block}`, '-depth', '8', '-type', 'grayscale', '-strip', page]);
  return fs.readFileSync(page);
}

const pic = (name, size, type = 'image/png') => ({ name, type, size, role: 'image' });

// Ships a file as chunk notes of the page's size, all at once.
function shipAll(c, url, xfer, bytes) {
  const RAW = 196608;
  const pieces = Math.ceil(bytes.length / RAW);
  for (let s = 0; s < pieces; s++) c.ask(chunk(url, xfer, s, bytes.subarray(s * RAW, (s + 1) * RAW), s === pieces - 1));
}

test('six huge pictures shipped at once by one local client leave another page\'s card screenshot answered within its wait', async () => {
  const { agent, h, events, stop, socket } = await agentWithHost();
  const huge = smallTextPage(tempDir());
  const c = await direct(socket);
  const crowd = 'https://notes.example/c/1';
  for (let i = 0; i < 6; i++) {
    const v = await c.ask(upload(crowd, [pic(`page${i}.png`, huge.length)]));
    assert.ok(v.verdict && v.verdict.xfer, JSON.stringify(v));
    shipAll(c, crowd, v.verdict.xfer, huge);
    // A page has four transfers receiving at most: each is in before the next.
    await until(() => (agent.err.match(/every byte is in/g) || []).length === i + 1, 15000, 5);
  }
  // The page's card screenshot, right after.
  const shot = fs.readFileSync(path.join(root, 'qvocr', 'testdata', 'values-light.png'));
  const opened = await h.ask(upload(page, [pic('card.png', shot.length)]));
  assert.ok(opened.verdict && opened.verdict.xfer, JSON.stringify(opened));
  shipAll(h, page, opened.verdict.xfer, shot);
  const asked = Date.now();
  const sealed = await h.ask({ kind: 'xfer-seal', url: page, xfer: opened.verdict.xfer });
  const took = Date.now() - asked;
  // Answered within the seal's 24 s wait: refused for its card, or, when it
  // could not be read in time, refused with a request to try again.
  assert.ok(took < 25000, `answered after ${took} ms`);
  assert.equal(sealed.verdict.effect, 'block', JSON.stringify(sealed));
  if (!(sealed.verdict.found || []).includes('card')) assert.match(sealed.verdict.message, /Try it again/);
  await until(() => events().some((e) => e.url === page), 30000, 100);
  const mine = events().filter((e) => e.url === page);
  assert.equal(mine.length, 1, JSON.stringify(mine));
  assert.equal(mine[0].verdict, 'block');
  assert.deepEqual(c.errors(), []);
  const hwm = (fs.readFileSync(`/proc/${agent.child.pid}/status`, 'utf8').match(/VmHWM:\s*(\d+)/) || [])[1];
  console.log(`card screenshot answered in ${took} ms: ${JSON.stringify(sealed.verdict.found || sealed.verdict.message)}; agent peak ${hwm} kB`);
  c.end();
  await stop();
});

test('three screenshots pasted at once under a redacting rule are each read and handed back masked', async () => {
  const dir = tempDir();
  const policy = path.join(dir, 'policy.json');
  fs.writeFileSync(policy, JSON.stringify({
    mode: 'enforce',
    sites: [{ name: 'Chat assistant: cards and accounts', domains: ['chat.example.com'], detectors: ['card', 'iban'], effect: 'redact' }],
    default: { effect: 'report' },
  }));
  const { agent, h, stop } = await agentWithHost(policy);
  const shots = ['values-light.png', 'values-dark.png', 'values-light.jpg']
    .map((f) => fs.readFileSync(path.join(root, 'qvocr', 'testdata', f)));
  const opened = await h.ask(upload(page, shots.map((b, i) => (i === 2 ? pic('shot2.jpg', b.length, 'image/jpeg') : pic(`shot${i}.png`, b.length)))));
  assert.deepEqual(opened.verdict.want, [0, 1, 2], JSON.stringify(opened));
  shots.forEach((b, i) => shipAll({ ask: (a) => h.ask({ ...a, index: i }) }, page, opened.verdict.xfer, b));
  const asked = Date.now();
  const sealed = await h.ask({ kind: 'xfer-seal', url: page, xfer: opened.verdict.xfer });
  const took = Date.now() - asked;
  assert.equal(sealed.verdict.effect, 'redact', JSON.stringify(sealed.verdict).slice(0, 400) + agent.err);
  assert.deepEqual(sealed.verdict.files.map((f) => f.index), [0, 1, 2]);
  // Each copy is a picture of its own kind, painted where the original had values.
  sealed.verdict.files.forEach((f, i) => {
    const copy = Buffer.from(f.data, 'base64');
    assert.deepEqual(copy.subarray(0, 2), shots[i].subarray(0, 2));
    assert.notDeepEqual(copy, shots[i]);
  });
  console.log(`three screenshots masked in ${took} ms`);
  await stop();
});
