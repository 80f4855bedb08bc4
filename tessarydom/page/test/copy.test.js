'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, sleep, until } = require('./lib/harness');

const HTML = `<!doctype html><html><head><title>Chat</title></head><body>
  <div data-message-author-role="user"><p id="q">what is my balance</p></div>
  <div data-message-author-role="assistant"><div class="markdown"><p id="a">your balance is 10</p>
    <button id="copy" aria-label="Copy">copy</button></div></div>
  <div data-testid="bot-reply"><span id="b">bot words</span></div>
  <input id="pw" type="password" value="hunter22">
  <p id="free">free text</p>
</body></html>`;

// A clipboard with the browser's methods on its prototype, recording calls.
function fakeClipboard(w) {
  w.clipCalls = [];
  class Clipboard {
    writeText(text) { w.clipCalls.push(['writeText', text]); return Promise.resolve(); }
    write(items) { w.clipCalls.push(['write', items.length]); return Promise.resolve(); }
  }
  w.Clipboard = Clipboard;
  Object.defineProperty(w.navigator, 'clipboard', { value: new Clipboard(), configurable: true });
}

function select(p, node) {
  const r = p.doc.createRange();
  r.selectNodeContents(node);
  const s = p.doc.getSelection();
  s.removeAllRanges();
  s.addRange(r);
}

function copy(p, target, clipboardText) {
  const e = new p.w.Event('copy', { bubbles: true, cancelable: true, composed: true });
  Object.defineProperty(e, 'clipboardData', { value: { getData: () => clipboardText || '' } });
  target.dispatchEvent(e);
  return e;
}

describe('copy', () => {
  afterEach(assertClean);

  it('a copied selection is noted once with the side it came from', () => {
    const cases = [
      { id: 'a', from: 'assistant', text: 'your balance is 10' },
      { id: 'q', from: 'user', text: 'what is my balance' },
      { id: 'b', from: 'assistant', text: 'bot words' },
      { id: 'free', from: '', text: 'free text' },
    ];
    for (const c of cases) {
      const p = makePage({ html: HTML, before: fakeClipboard });
      const el = p.doc.getElementById(c.id);
      select(p, el);
      const e = copy(p, el);
      assert.equal(e.defaultPrevented, false, 'never refused');
      const notes = p.notes('copy');
      assert.equal(notes.length, 1, c.id);
      assert.equal(notes[0].from, c.from, c.id);
      assert.equal(notes[0].text, c.text);
      assert.equal(notes[0].unstoppable, true);
    }
  });

  it('what a site puts on the clipboard itself is read in the bubble phase', () => {
    const p = makePage({ html: HTML });
    p.doc.getSelection().removeAllRanges();
    copy(p, p.doc.getElementById('a'), 'text the site chose');
    assert.deepEqual(p.notes('copy').map((n) => n.text), ['text the site chose']);
  });

  it('nothing from a login box, nothing empty, nothing on a page that is not watched', () => {
    const p = makePage({ html: HTML });
    const pw = p.doc.getElementById('pw');
    pw.focus();
    pw.setSelectionRange(0, 8);
    copy(p, pw);
    p.doc.getSelection().removeAllRanges();
    copy(p, p.doc.getElementById('free'));
    assert.equal(p.notes('copy').length, 0);
    const q = makePage({ html: HTML, url: 'https://example.com/' });
    select(q, q.doc.getElementById('a'));
    copy(q, q.doc.getElementById('a'));
    assert.equal(q.notes('copy').length, 0);
  });

  it('the clipboard methods are wrapped once: noted with the focused side, then the browser\'s own runs', async () => {
    const p = makePage({ html: HTML, before: fakeClipboard });
    const w = p.w;
    p.qv.wrapClipboard();
    assert.equal(w.Clipboard.prototype.writeText.__qv, true);
    p.doc.getElementById('copy').focus();
    await w.navigator.clipboard.writeText('your balance is 10');
    await w.navigator.clipboard.writeText('');
    assert.deepEqual(w.clipCalls, [['writeText', 'your balance is 10'], ['writeText', '']]);
    assert.deepEqual(p.notes('copy').map((n) => [n.text, n.from]), [['your balance is 10', 'assistant']]);
    const item = {
      types: ['text/html', 'text/plain'],
      getType: (t) => Promise.resolve({ text: () => Promise.resolve(t === 'text/plain' ? 'plain words' : '<b>x</b>') }),
    };
    const picture = { types: ['image/png'], getType: () => Promise.reject(new Error('no')) };
    await w.navigator.clipboard.write([item, picture]);
    assert.deepEqual(w.clipCalls.at(-1), ['write', 2]);
    await until(() => p.notes('copy').length === 2, 1000, 'write noted');
    assert.deepEqual(p.notes('copy')[1].text, 'plain words');
    await sleep(10);
    assert.equal(p.notes('copy').length, 2);
  });
});
