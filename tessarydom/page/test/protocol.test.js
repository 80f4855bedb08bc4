'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, plain, until, pasteEvent } = require('./lib/harness');

describe('protocol client', () => {
  afterEach(assertClean);

  it('ids count 1, 2, 3 across kinds; notes do not use ids; payload keys win over the stamp', async () => {
    const p = makePage({ url: 'https://chatgpt.com/c/abcdefghijkl-123', answer: () => ({ effect: 'allow' }) });
    await p.qv.ask({ kind: 'type', text: 'a' });
    p.qv.note({ kind: 'trace', text: 'x' });
    await p.qv.ask({ kind: 'paste', text: 'b' });
    p.qv.note({ kind: 'transcript', text: 'y', pos: 7, at: 42, conversation: 'mine' });
    await p.qv.ask({ kind: 'send', text: 'c' });
    assert.deepEqual(p.messages.map((m) => m.id), [1, 0, 2, 0, 3]);
    const first = p.messages[0];
    assert.deepEqual(Object.keys(first).slice(0, 5), ['url', 'title', 'at', 'conversation', 'pos']);
    assert.equal(first.url, 'https://chatgpt.com/c/abcdefghijkl-123');
    assert.equal(first.title, 'Chat');
    assert.equal(first.conversation, 'abcdefghijkl-123');
    assert.equal(first.browser, 'chromium');
    assert.equal(first.os, 'mac'); // jsdom has no platform: the copy's own system
    assert.equal(first.pos, 1);
    assert.ok(Math.abs(first.at - Date.now()) < 5000);
    const own = p.messages[3];
    assert.equal(own.pos, 7);
    assert.equal(own.at, 42);
    assert.equal(own.conversation, 'mine');
  });

  it('answers: verdict, null, unknown id, late verdict after the wait', async () => {
    let answer;
    const p = makePage({ answer: (m) => answer(m) });
    answer = () => ({ effect: 'block', message: 'no' });
    assert.deepEqual(plain(await p.qv.ask({ kind: 'paste', text: 'a' })), { effect: 'block', message: 'no' });
    answer = () => null;
    assert.deepEqual(plain(await p.qv.ask({ kind: 'paste', text: 'b' })), { effect: 'allow' });
    // No answer: the wait runs out and the ask resolves as allow, flagged.
    answer = () => undefined;
    const started = Date.now();
    const v = await p.qv.ask({ kind: 'paste', text: 'c' }, 60);
    assert.deepEqual(plain(v), { effect: 'allow', timedOut: true });
    assert.ok(Date.now() - started >= 55);
    assert.equal(p.qv.pendingCount(), 0);
    // A late or unknown verdict is ignored.
    p.w.__qvVerdict(3, { effect: 'block' });
    p.w.__qvVerdict(99, { effect: 'block' });
    assert.equal(p.qv.pendingCount(), 0);
  });

  it('without __qvAsk every ask is allowed at once and uses no id', async () => {
    const p = makePage({ noAsk: true });
    assert.deepEqual(plain(await p.qv.ask({ kind: 'paste', text: 'a' })), { effect: 'allow' });
    assert.equal(p.qv.note({ kind: 'copy', text: 'a' }), false);
    const seen = [];
    p.w.__qvAsk = (json) => seen.push(JSON.parse(json));
    p.qv.ask({ kind: 'type', text: 'b' }, 300);
    assert.equal(seen[0].id, 1);
    // A delivery that throws resolves as allow at once and leaves nothing pending.
    p.w.__qvAsk = () => { throw new Error('gone'); };
    assert.deepEqual(plain(await p.qv.ask({ kind: 'type', text: 'c' })), { effect: 'allow' });
    assert.equal(p.qv.pendingCount(), 1);
    await until(() => p.qv.pendingCount() === 0, 2000, 'the first ask timed out');
  });

  it('a page cannot overwrite, delete or redefine the two globals', async () => {
    const p = makePage({ answer: () => ({ effect: 'block' }) });
    const w = p.w;
    const mine = w.__qvVerdict;
    w.eval('window.__qvVerdict = function () {}; window.__qvInstalled = false;');
    assert.equal(w.__qvVerdict, mine);
    assert.equal(w.__qvInstalled, true);
    assert.throws(() => w.eval('"use strict"; window.__qvVerdict = null;'));
    assert.equal(w.eval('delete window.__qvInstalled'), false);
    assert.throws(() => w.eval('Object.defineProperty(window, "__qvVerdict", { value: 1 })'));
    for (const name of ['__qvVerdict', '__qvInstalled']) {
      const d = Object.getOwnPropertyDescriptor(w, name);
      assert.equal(d.writable, false, name);
      assert.equal(d.configurable, false, name);
    }
    // Still the script's own: answers arrive.
    assert.equal((await p.qv.ask({ kind: 'paste', text: 'x' })).effect, 'block');
  });

  it('a second injection into the same window installs nothing', async () => {
    const p = makePage({ answer: () => ({ effect: 'allow' }) });
    p.reinject();
    p.doc.body.innerHTML = '<textarea id="t"></textarea>';
    const ta = p.doc.getElementById('t');
    ta.focus();
    ta.dispatchEvent(pasteEvent(p.w, 'hello there'));
    await until(() => ta.value === 'hello there');
    assert.equal(p.asks('paste').length, 1);
  });

  it('trace: cut to 200 characters, a repeated line only counted', async () => {
    const p = makePage();
    const long = 'x'.repeat(250);
    p.qv.trace('one');
    p.qv.trace('one');
    p.qv.trace('one');
    p.qv.trace(long);
    p.qv.trace('two');
    assert.deepEqual(p.notes('trace').map((m) => m.text), [
      'one', 'and 2 more like the line before this', 'x'.repeat(200), 'two',
    ]);
  });

  it('clip cuts at maxAsk UTF-16 units', () => {
    const p = makePage({ config: { maxAsk: 5 } });
    assert.deepEqual(plain(p.qv.clip('abcdef')), { text: 'abcde', truncated: true });
    assert.deepEqual(plain(p.qv.clip('abcde')), { text: 'abcde', truncated: false });
  });
});
