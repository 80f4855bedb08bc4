'use strict';
// The attachment sub-protocol's page side in jsdom: announcing, shipping in
// pieces, sealing, fetching replacements and rebuilding files.
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, until } = require('./lib/harness');

function bytesOf(n, seed = 7) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}

function file(p, name, type, body) {
  return new p.w.File([body], name, { type, lastModified: 1700000000000 });
}

async function textOf(p, f) {
  return Buffer.from(await f.arrayBuffer()).toString('latin1');
}

// An agent that opens a transfer for every file, keeps the chunks and answers
// the seal with seal(bytes by index).
function transferAgent(seal, opts = {}) {
  const got = {};
  const answer = (m) => {
    if (m.files) return { effect: opts.announce || 'allow', xfer: 'X1', want: m.files.map((_, i) => i), limit: opts.limit || 8388608 };
    if (m.kind === 'xfer-seal') return seal(got);
    if (m.kind === 'xfer-part') return opts.part ? opts.part(m) : { effect: 'allow' };
    return undefined;
  };
  return { got, answer };
}

describe('attachments', () => {
  afterEach(assertClean);

  it('announces at most 20 files with their sum; an SVG is a document', async () => {
    const p = makePage({ answer: () => ({ effect: 'allow' }) });
    const files = [];
    for (let i = 0; i < 25; i++) files.push(file(p, 'f' + i + '.txt', 'text/plain', 'x'.repeat(i + 1)));
    files.splice(3, 0, null);
    assert.equal((await p.qv.attached('upload', files, true)).effect, 'allow');
    const [a] = p.asks('upload');
    assert.equal(a.files.length, 20);
    assert.equal(a.files[3].name, 'f3.txt');
    assert.equal(a.bytes, (20 * 21) / 2);
    assert.equal(a.via, '');
    assert.equal(a.holdable, true);
    assert.equal(a.unstoppable, false);

    await p.qv.attached('drop', [file(p, 'logo.svg', 'image/svg+xml', '<svg/>'), file(p, 'a.PNG', 'IMAGE/PNG', 'p')], false);
    const b = p.asks('drop')[0];
    assert.deepEqual(b.files.map((f) => f.role), ['doc', 'image']);
    assert.equal(b.via, 'image');
    assert.equal(b.unstoppable, true);
    assert.equal(p.notes('chunk').length, 0, 'nothing is read unless the agent asks');
  });

  it('ships a 400,000-byte file as three pieces and resolves with the seal', async () => {
    const body = bytesOf(400000);
    const agent = transferAgent(() => ({ effect: 'redact', files: [{ index: 0, data: 'eA==' }] }));
    const p = makePage({ answer: agent.answer });
    const v = await p.qv.attached('upload', [file(p, 'big.bin', 'application/octet-stream', body)], true);
    assert.equal(v.effect, 'redact');
    const chunks = p.notes('chunk');
    assert.deepEqual(chunks.map((c) => [c.xfer, c.index, c.seq, c.last === true]), [['X1', 0, 0, false], ['X1', 0, 1, false], ['X1', 0, 2, true]]);
    assert.equal(chunks[0].data.length, 262144);
    const joined = Buffer.concat(chunks.map((c) => Buffer.from(c.data, 'base64')));
    assert.ok(joined.equals(body));
    const [seal] = p.asks('xfer-seal');
    assert.equal(seal.xfer, 'X1');
  });

  it('a file over the limit, or empty, goes as one failed piece; the seal still comes', async () => {
    const agent = transferAgent(() => ({ effect: 'allow' }), { limit: 10 });
    const p = makePage({ answer: agent.answer });
    await p.qv.attached('upload', [file(p, 'big.txt', 'text/plain', 'x'.repeat(11)), file(p, 'empty.txt', 'text/plain', '')], true);
    const chunks = p.notes('chunk').map((c) => [c.index, c.seq, c.last, c.failed, c.data]);
    assert.deepEqual(chunks.sort(), [[0, 0, true, true, undefined], [1, 0, true, true, undefined]]);
    assert.equal(p.asks('xfer-seal').length, 1);
  });

  it('a refusal at the announce stands whatever the seal says', async () => {
    const agent = transferAgent(() => ({ effect: 'allow' }), { announce: 'block' });
    const p = makePage({ answer: agent.answer });
    const v = await p.qv.attached('upload', [file(p, 'a.txt', 'text/plain', 'abc')], true);
    assert.equal(v.effect, 'block');
    assert.equal(p.asks('xfer-seal').length, 1);
  });

  it('replacements in parts are fetched in order; a missing piece leaves nothing to rebuild', async () => {
    const pieces = ['aGVs', 'bG8g', 'd29ybGQ='];
    let drop = -1;
    const p = makePage({
      answer: (m) => (m.kind === 'xfer-part' ? (m.seq === drop ? { effect: 'allow' } : { effect: 'allow', data: pieces[m.seq] }) : undefined),
    });
    const orig = [file(p, 'a.txt', 'text/plain', 'hello world'), file(p, 'b.txt', 'text/plain', 'keep')];
    const v = { effect: 'redact', xfer: 'X1', files: [{ index: 0, parts: 3 }] };
    const cv = await p.qv.collected(v);
    assert.deepEqual(p.asks('xfer-part').map((a) => [a.xfer, a.index, a.seq]), [['X1', 0, 0], ['X1', 0, 1], ['X1', 0, 2]]);
    const list = p.qv.rebuilt(orig, cv);
    assert.equal(list.length, 2);
    assert.equal(await textOf(p, list[0]), 'hello world');
    assert.equal(list[0].name, 'a.txt');
    assert.equal(list[0].type, 'text/plain');
    assert.equal(list[0].lastModified, 1700000000000);
    assert.equal(list[1], orig[1]);

    drop = 1;
    const broken = await p.qv.collected(v);
    assert.equal(p.asks('xfer-part').length, 5, 'the third piece is not asked for after a missing second');
    assert.equal(p.qv.rebuilt(orig, broken), null);
  });

  it('rebuilding refuses what it cannot build', () => {
    const p = makePage();
    const orig = [p.w.document && file(p, 'a.txt', 'text/plain', 'x')];
    const cases = [
      [{ files: [{ index: 1, data: 'eA==' }] }, null],
      [{ files: [{ index: -1, data: 'eA==' }] }, null],
      [{ files: [{ index: 0, data: '' }] }, null],
      [{ files: [{ index: 0, data: '***' }] }, null],
      [{ files: [{ index: '0', data: 'eQ==' }] }, 1],
      [{ files: [] }, 1],
      [{}, 1],
    ];
    for (const [v, want] of cases) {
      const got = p.qv.rebuilt(orig, v);
      assert.equal(got === null ? null : got.length, want, JSON.stringify(v));
    }
  });

  it('which file inputs accept which files', () => {
    const p = makePage();
    const doc = p.doc;
    const txt = file(p, 'Notes.TXT', 'text/plain', 'x');
    const png = file(p, 'a.png', 'image/png', 'x');
    const cases = [
      ['', false, [txt, png], true],
      ['*', false, [txt, png], true],
      ['image/*', false, [png], true],
      ['image/*', false, [txt, png], false],
      ['.txt, image/png', false, [txt, png], true],
      ['text/csv', false, [txt], false],
      ['', true, [txt], false],
    ];
    for (const [accept, disabled, files, want] of cases) {
      const input = doc.createElement('input');
      input.type = 'file';
      input.accept = accept;
      input.disabled = disabled;
      assert.equal(p.qv.accepts(input, files), want, accept + ' ' + disabled);
    }
  });

  it('a held upload that a rule refuses is never handed back; a confirmed one is, with the answer filed', async () => {
    const p = makePage();
    const files = [file(p, 'a.txt', 'text/plain', 'x')];
    let given = 0;
    await p.qv.settle('upload', { effect: 'block', message: 'No files here.' }, files, () => { given++; return true; });
    assert.equal(given, 0);
    await until(() => p.cards().some((c) => c.text.includes('No files here.')));

    const s = p.qv.settle('upload', { effect: 'warn', confirm: true, hold: 'H1' }, files, () => { given++; return true; });
    const card = await until(() => p.cards().find((c) => c.button('Send anyway')));
    card.button('Send anyway').click();
    await s;
    await until(() => given === 1);
    assert.deepEqual(p.notes('upload').map((n) => [n.hold, n.confirmed, n.cancelled]), [['H1', true, false]]);

    // A delivery hold: the page says whether the copy landed.
    await p.qv.settle('upload', { effect: 'redact', hold: 'H2' }, files, () => false);
    assert.deepEqual(p.notes('upload').map((n) => [n.hold, n.confirmed, n.cancelled]).slice(1), [['H2', false, true]]);
  });
});
