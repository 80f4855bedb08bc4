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
