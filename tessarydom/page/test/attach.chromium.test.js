'use strict';
// The attachment doors in Chromium: the file input, a drop, the browser's file
// picker and a held picture, on a fixture page that takes files.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openAssistant } = require('./lib/browser');

const CARD = '4111 1111 1111 1111';

// A fake agent: opens a transfer for every announce and answers the seal from
// seal(the bytes shipped, as text). It reads the pieces from the page's
// messages (notes get no answer, so they never reach answer()).
function transferAgent(seal, opts = {}) {
  const state = { announces: [], messages: [] };
  state.answer = (m) => {
    if (m.files && m.id > 0) {
      state.announces.push(m);
      if (opts.announce) return opts.announce(m);
      return { effect: 'allow', xfer: 'X' + state.announces.length, want: m.files.map((_, i) => i), limit: 8388608 };
    }
    if (m.kind === 'xfer-seal') {
      const text = state.messages.filter((c) => c.kind === 'chunk' && c.xfer === m.xfer && c.data)
        .sort((a, b) => a.seq - b.seq).map((c) => Buffer.from(c.data, 'base64').toString('latin1')).join('');
      return seal(text, m);
    }
    return undefined;
  };
  return state;
}

async function open(browser, agent, config) {
  const s = await openAssistant(browser, {
    fixture: 'attach.html',
    config,
    answer: agent.answer,
  });
  agent.messages = s.messages;
  return s;
}

describe('attachments in Chromium', () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  it('an upload of 400,000 bytes is held, shipped in pieces, sealed and handed back to the site', async () => {
    const agent = transferAgent(() => ({ effect: 'allow' }));
    const s = await open(browser, agent);
    const body = Buffer.alloc(400000, 'abcdefgh');
    await s.page.setInputFiles('#upload', { name: 'notes.txt', mimeType: 'text/plain', buffer: body });
    const got = await s.until(() => s.page.evaluate(() => window.received.length && window.received), 5000, 'the hand-back');
    assert.equal(got.length, 1);
    assert.equal(got[0].door, 'input');
    assert.equal(got[0].size, 400000);
    assert.equal(got[0].text, body.toString('latin1'));
    assert.deepEqual(s.notes('chunk').map((c) => [c.seq, c.last === true]), [[0, false], [1, false], [2, true]]);
    const [a] = agent.announces;
    assert.equal(a.kind, 'upload');
    assert.equal(a.holdable, true);
    assert.equal(s.asks('xfer-seal').length, 1);
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  });

  it('a text file under a redacting rule goes to the site masked, and the page says the copy landed', async () => {
    const agent = transferAgent((text) => {
      const masked = text.replace(CARD, '[REDACTED:card]');
      return { effect: 'redact', xfer: 'X1', hold: 'H1', found: ['card'], files: [{ index: 0, data: Buffer.from(masked).toString('base64') }] };
    });
    const s = await open(browser, agent);
    await s.page.setInputFiles('#upload', { name: 'order.txt', mimeType: 'text/plain', buffer: Buffer.from('pay with ' + CARD + ' today') });
    const got = await s.until(() => s.page.evaluate(() => window.received.length && window.received), 5000, 'the hand-back');
    assert.deepEqual(got.map((r) => [r.door, r.name, r.type, r.text]), [['input', 'order.txt', 'text/plain', 'pay with [REDACTED:card] today']]);
    await s.until(() => s.notes('upload').length === 1, 3000, 'the landing note');
    const [n] = s.notes('upload');
    assert.deepEqual([n.hold, n.confirmed, n.cancelled], ['H1', true, false]);
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  });

  it('a drop is held and handed back once; a refused one never reaches the site', async () => {
    for (const effect of ['allow', 'block']) {
      const agent = transferAgent(() => (effect === 'block' ? { effect: 'block', message: 'No files in this assistant.' } : { effect: 'allow' }));
      const s = await open(browser, agent);
      const prevented = await s.page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(['dropped words'], 'drop.txt', { type: 'text/plain' }));
        const e = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true, composed: true });
        document.getElementById('prompt-textarea').dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(prevented, true);
      assert.equal(agent.announces[0].kind, 'drop');
      if (effect === 'allow') {
        const got = await s.until(() => s.page.evaluate(() => window.received.length && window.received), 5000, 'the hand-back');
        assert.deepEqual(got.map((r) => r.text), ['dropped words']);
      } else {
        await s.card('No files in this assistant.');
        await s.page.waitForTimeout(200);
        assert.deepEqual(await s.page.evaluate(() => window.received), []);
      }
      assert.deepEqual(s.errors.map(String), []);
      await s.close();
    }
  });

  it('a selection that cannot be taken off the input is traced, announced unstoppable and left to the site', async () => {
    const agent = transferAgent(() => ({ effect: 'allow' }));
    const s = await open(browser, agent);
    const seen = await s.page.evaluate(() => {
      // A page whose input hands out its own stand-ins for the chosen files.
      const input = document.createElement('input');
      input.type = 'file';
      document.body.appendChild(input);
      Object.defineProperty(input, 'files', { get: () => [{ name: 'plan.txt', type: 'text/plain', size: 8 }] });
      let siteSaw = false;
      input.addEventListener('change', () => { siteSaw = true; });
      input.dispatchEvent(new Event('change', { bubbles: true }));
      return siteSaw;
    });
    assert.equal(seen, true, 'the site still sees the selection');
    await s.until(() => agent.announces.length === 1, 5000, 'the announce');
    const [a] = agent.announces;
    assert.deepEqual([a.kind, a.holdable, a.unstoppable, a.files.map((f) => f.name)], ['upload', false, true, ['plan.txt']]);
    assert.ok(s.notes('trace').some((t) => t.text === 'picker: the selection could not be taken off the input, so nothing can be stopped here'));
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  });

  it('the browser file picker: a refusal fails the pick, an allow gives the handles', async () => {
    for (const effect of ['block', 'allow']) {
      const agent = transferAgent(() => ({ effect }));
      const s = await openAssistant(browser, {
        fixture: 'attach.html',
        answer: agent.answer,
        // The browser's picker, faked: it "picks" one file.
        init: `window.showOpenFilePicker = async () => [{ kind: 'file', name: 'plan.txt',
          getFile: async () => new File(['the plan'], 'plan.txt', { type: 'text/plain' }) }];`,
      });
      const result = await s.page.evaluate(() => window.showOpenFilePicker().then((h) => 'picked ' + h.length, (e) => e.name + ': ' + e.message));
      if (effect === 'block') {
        assert.equal(result, 'AbortError: The user aborted a request.');
        await s.card('A rule stopped this attachment.');
      } else {
        assert.equal(result, 'picked 1');
      }
      assert.equal(agent.announces.length, 1);
      assert.equal(agent.announces[0].files[0].name, 'plan.txt');
      await s.close();
    }
  });

  it('pasted files that are neither refused nor held are read during the paste, announced unstoppable and shipped', async () => {
    const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');
    const cases = [
      { what: 'an unwatched page', config: { watch: [] }, trace: [] },
      {
        what: 'a watched page that holds no picture', config: { holdImages: [] },
        trace: ['picture: pasted and NOT held, so no rule can act on it before it lands (holdImages=[], host=chatgpt.com)'],
      },
    ];
    for (const c of cases) {
      const agent = transferAgent(() => ({ effect: 'allow' }));
      const s = await open(browser, agent, c.config);
      await s.page.click('#prompt-textarea');
      const seen = await s.page.evaluate((pngBytes) => {
        // Reads of file bytes started before the site's own listener runs: a
        // capture listener added now runs after the script's.
        let reads = 0;
        const arrayBuffer = Blob.prototype.arrayBuffer;
        Blob.prototype.arrayBuffer = function () { reads++; return arrayBuffer.call(this); };
        let readsInEvent = -1;
        document.addEventListener('paste', () => { readsInEvent = reads; }, true);
        const dt = new DataTransfer();
        dt.items.add(new File(['notes: ship by friday'], 'notes.txt', { type: 'text/plain' }));
        dt.items.add(new File([new Uint8Array(pngBytes)], 'shot.png', { type: 'image/png' }));
        const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true, composed: true });
        document.activeElement.dispatchEvent(e);
        return { prevented: e.defaultPrevented, readsInEvent };
      }, [...png]);
      assert.deepEqual(seen, { prevented: true, readsInEvent: 2 }, c.what + ': the site took the paste and both files were being read');
      await s.until(() => s.asks('xfer-seal').length === 1, 5000, c.what + ': the seal');
      assert.equal(agent.announces.length, 1, c.what);
      const [a] = agent.announces;
      assert.deepEqual([a.kind, a.holdable, a.unstoppable, a.via, a.bytes], ['paste', false, true, 'image', 21 + png.length], c.what);
      assert.deepEqual(a.files.map((f) => [f.name, f.role]), [['notes.txt', 'doc'], ['shot.png', 'image']], c.what);
      const shipped = (i) => Buffer.concat(s.notes('chunk').filter((n) => n.index === i).map((n) => Buffer.from(n.data, 'base64')));
      assert.equal(shipped(0).toString(), 'notes: ship by friday', c.what);
      assert.ok(shipped(1).equals(png), c.what);
      const traces = s.notes('trace').map((t) => t.text);
      assert.deepEqual(traces.filter((t) => t.startsWith('picture:')), c.trace, c.what);
      if (c.trace.length) {
        assert.ok(s.messages.indexOf(s.notes('trace')[0]) < s.messages.indexOf(a), c.what + ': the trace comes first');
      }
      const got = await s.until(() => s.page.evaluate(() => window.received.length === 2 && window.received), 5000, c.what + ': the site got the paste');
      assert.deepEqual(got.map((r) => [r.door, r.name]), [['paste', 'notes.txt'], ['paste', 'shot.png']], c.what);
      assert.deepEqual(s.errors.map(String), []);
      await s.close();
    }
  });

  it('a held picture handed back masked says it went without the values', async () => {
    const masked = Buffer.from('masked picture bytes');
    const agent = transferAgent(() => ({ effect: 'redact', xfer: 'X1', hold: 'H1', found: ['card'], files: [{ index: 0, data: masked.toString('base64') }] }));
    const s = await open(browser, agent, { holdImages: ['chatgpt.com'] });
    await s.page.click('#prompt-textarea');
    await s.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([137, 80, 78, 71])], 'shot.png', { type: 'image/png' }));
      document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true, composed: true }));
    });
    const card = await s.card('painted over');
    assert.equal(card.text, 'This was sent without the values' + 'The values in this picture were painted over before it went.' +
      'The values did not leave this machine.' + 'card');
    const got = await s.until(() => s.page.evaluate(() => window.received.length && window.received), 5000, 'the hand-back');
    assert.deepEqual(got.map((r) => [r.name, r.text]), [['shot.png', 'masked picture bytes']]);
    await s.until(() => s.notes('paste').length === 1, 3000, 'the landing note');
    assert.deepEqual(s.notes('paste').map((n) => [n.hold, n.confirmed]), [['H1', true]]);
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  });

  it('a held picture whose answer comes too late is not pasted', async () => {
    const agent = transferAgent(() => ({ effect: 'allow' }), { announce: () => undefined });
    const s = await open(browser, agent, { holdImages: ['chatgpt.com'], askTimeout: 300 });
    await s.page.click('#prompt-textarea');
    const prevented = await s.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([137, 80, 78, 71])], 'shot.png', { type: 'image/png' }));
      const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true, composed: true });
      document.activeElement.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
    await s.card('This picture could not be checked, so it was not pasted.');
    assert.equal(agent.announces[0].via, 'image');
    assert.deepEqual(await s.page.evaluate(() => window.received), []);
    assert.ok(s.notes('trace').some((t) => t.text === 'picture: no answer came back inside the wait, so it was not pasted'));
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  });
});
