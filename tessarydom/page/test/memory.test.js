'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, plain, sleep, until } = require('./lib/harness');

describe('judged-text and mask memories', () => {
  afterEach(assertClean);

  it('remember keeps the latest verdict per text and at most 8 texts', () => {
    const p = makePage();
    const qv = p.qv;
    qv.remember('', { effect: 'allow' });
    qv.remember('a', undefined);
    qv.remember('a', 'pending');
    assert.equal(qv.judged().length, 0);
    qv.remember('a', { effect: 'warn' });
    qv.spend('a');
    qv.remember('a', { effect: 'block' });
    assert.deepEqual(plain(qv.judged()).map((e) => [e.text, e.verdict.effect, e.done]), [['a', 'block', true]]);
    for (let i = 0; i < 10; i++) qv.remember('t' + i, { effect: 'allow' });
    assert.deepEqual(plain(qv.judged()).map((e) => e.text), ['t2', 't3', 't4', 't5', 't6', 't7', 't8', 't9']);
  });

  it('wasSpent matches a spent text equal to, inside or around the one asked about', () => {
    const p = makePage();
    const qv = p.qv;
    qv.spend('my card is 4111 1111');
    qv.remember('not spent at all', { effect: 'allow' });
    const cases = [
      ['my card is 4111 1111', true],
      ['card is 4111', true],
      ['hello: my card is 4111 1111 thanks', true],
      ['not spent', false],
      ['', false],
      ['something else', false],
    ];
    for (const [text, want] of cases) assert.equal(qv.wasSpent(text), want, text);
  });

  it('wasSpent since a time: outcomes filed before it are for another message, however they are marked', async () => {
    const p = makePage();
    const qv = p.qv;
    qv.withhold('my card is 4111 1111 1111 1111');
    qv.spend('hello world');
    qv.remember('pay 5500 0000 0000 0004', { effect: 'block' });
    await sleep(20);
    const edited = Date.now();
    await sleep(5);
    // Refused after the edit by a gate that sets the entry's flag itself.
    qv.judgedEntry('pay 5500 0000 0000 0004').done = true;
    const cases = [
      // [text, since, want]
      ['my card is', undefined, true],
      ['my card is', edited, false],
      ['my card is 4111 1111 1111 1111', edited, false],
      ['hello', edited, false],
      ['hello world', edited, false],
      ['pay 5500 0000 0000 0004', edited, true],
      ['pay 5500', edited, true],
    ];
    for (const [text, since, want] of cases) assert.equal(qv.wasSpent(text, since), want, text + ' since ' + since);
  });

  it('unspend frees a withheld text without verdict after clearWait + 600 ms; a text that went stays', async () => {
    const p = makePage({ config: { clearWait: 20 } });
    const qv = p.qv;
    qv.withhold('a');
    qv.remember('b', { effect: 'block' });
    qv.withhold('b');
    qv.spend('c');
    for (const t of ['a', 'b', 'c']) qv.unspend(t);
    const t0 = Date.now();
    assert.equal(qv.wasSpent('a'), true);
    await until(() => !qv.wasSpent('a'), 3000, 'unspent');
    assert.ok(Date.now() - t0 >= 600);
    assert.equal(qv.wasSpent('b'), true, 'an entry with a verdict stays');
    assert.equal(qv.wasSpent('c'), true, 'a text that went stays');
  });

  it('masks: applied to later readings and painted over the newest user turn that shows them', async () => {
    const html = `<body>
      <div data-message-author-role="user">old: card 4111</div>
      <div data-message-author-role="assistant">card 4111 echoed</div></body>`;
    const p = makePage({ html });
    const qv = p.qv;
    qv.rememberMask('card 4111', 'card [REDACTED:pan]');
    const turns = p.doc.querySelectorAll('[data-message-author-role]');
    assert.equal(turns[0].textContent, 'old: card [REDACTED:pan]');
    assert.equal(turns[1].textContent, 'card 4111 echoed', 'assistant turns are left alone');
    // A turn the site draws a moment later is painted too.
    const late = p.doc.createElement('div');
    late.setAttribute('data-message-author-role', 'user');
    late.textContent = 'card 4111 again';
    p.doc.body.appendChild(late);
    await until(() => late.textContent === 'card [REDACTED:pan] again', 1000, 'late turn painted');
    assert.equal(qv.applyMasks('a card 4111 b card 4111'), 'a card [REDACTED:pan] b card [REDACTED:pan]');
    qv.rememberMask('same', 'same');
    qv.rememberMask('', 'x');
    assert.equal(qv.applyMasks('same'), 'same');
  });

  it('a replacement that still holds the original words is not painted (it would repaint itself for ever)', async () => {
    const p = makePage({ html: '<body><div data-message-author-role="user">call abc now</div></body>' });
    p.qv.rememberMask('abc', 'abc [REDACTED:x]');
    await new Promise((r) => setTimeout(r, 250));
    assert.equal(p.doc.querySelector('div').textContent, 'call abc now');
    assert.equal(p.qv.applyMasks('abc'), 'abc [REDACTED:x]');
  });
});
