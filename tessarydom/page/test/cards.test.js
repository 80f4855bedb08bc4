'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, sleep, until, key } = require('./lib/harness');

describe('cards', () => {
  afterEach(assertClean);

  it('wording: title, message, clause and found names by kind of card', async () => {
    const seven = ['a', 'b', 'c', 'd', 'e', 'f', 'g'];
    const cases = [
      { detail: { effect: 'block', rule: 'Secret rule' }, msg: 'Stopped.', want: ['This was not sent', 'Stopped.', 'Nothing left this machine.'] },
      { detail: { effect: 'halt' }, msg: 'Halted.', want: ['This was already sent', 'Halted.', 'This already reached the assistant.'] },
      { detail: { effect: 'redact', text: 'x [REDACTED:iban]' }, msg: 'Taken out.', want: ['This was sent without the values', 'Taken out.', 'The values did not leave this machine.'] },
      // A seal that handed back masked copies of files is a redaction too.
      { detail: { effect: 'redact', files: [{ index: 0, data: 'eA==' }] }, msg: 'Painted.', want: ['This was sent without the values', 'Painted.', 'The values did not leave this machine.'] },
      { detail: { effect: 'redact', files: [] }, msg: 'Nothing masked.', want: ['Check before you send this', 'Nothing masked.', 'Nothing left this machine.'] },
      { detail: { effect: 'allow', files: [{ index: 0, data: 'eA==' }] }, msg: 'Not a redaction.', want: ['Check before you send this', 'Not a redaction.', 'Nothing left this machine.'] },
      { detail: { effect: 'warn', confirm: true, text: 'ignored for a confirm' }, msg: 'Sure?', want: ['Check before you send this', 'Sure?', 'Nothing has been sent yet.', 'Send anywayCancel'] },
      { detail: {}, msg: 'FYI.', want: ['Check before you send this', 'FYI.', 'Nothing left this machine.'] },
      { detail: { title: 'Own title' }, msg: 'M', want: ['Own title', 'M'] },
      { detail: { title: 'Own title', subtitle: 'Own clause' }, msg: 'M', want: ['Own title', 'M', 'Own clause'] },
      { detail: { effect: 'block', subtitle: 'Sub' }, msg: '', found: seven, want: ['This was not sent', 'Sub', 'abcdef'] },
    ];
    for (const c of cases) {
      const p = makePage();
      const detail = { ...c.detail, found: c.found };
      p.qv.say(c.msg, 0, detail);
      const [card] = p.cards();
      let lines = card.lines;
      if (c.detail.effect === 'block' || c.detail.effect === 'halt') {
        assert.equal(lines.at(-1), 'Dismiss');
        lines = lines.slice(0, -1);
      }
      assert.deepEqual([...lines], c.want, JSON.stringify(c));
      assert.ok(!card.text.includes('Secret rule'));
    }
  });

  it('drawn in a closed shadow root, styled inline, text never read as markup', async () => {
    const p = makePage();
    const before = p.doc.querySelectorAll('style,link').length;
    p.qv.say('<img src=x onerror="window.hit=1"><b>bold</b>', 0, { effect: 'block', found: ['<i>iban</i>'], subtitle: '<u>s</u>' });
    const [card] = p.cards();
    assert.equal(card.mode, 'closed');
    assert.equal(card.host.shadowRoot, null);
    assert.equal(card.root.querySelectorAll('img,b,i,u').length, 0);
    assert.ok(card.text.includes('<img src=x onerror="window.hit=1"><b>bold</b>'));
    assert.ok(card.text.includes('<i>iban</i>'));
    assert.equal(p.doc.querySelectorAll('style,link').length, before);
    assert.equal(p.doc.querySelectorAll('[class]').length, 0);
    assert.equal(card.root.querySelectorAll('[class],style').length, 0);
    assert.match(card.host.style.cssText, /z-index: 2147483647/);
    assert.equal(p.w.hit, undefined);
  });

  it('nothing to say draws nothing and carries on', async () => {
    const p = makePage();
    assert.equal(await p.qv.say('', 0, { effect: 'block', found: [] }), true);
    assert.equal(p.cards().length, 0);
  });

  it('a stop card outlives notices; a notice replaces a notice in place', async () => {
    const p = makePage();
    const stop = p.qv.say('Refused.', 0, { effect: 'block' });
    assert.equal(await p.qv.say('Redacted.', 0, { effect: 'redact', text: 'x' }), true);
    assert.equal(p.cards().length, 1);
    assert.ok(p.cards()[0].text.includes('Refused.'));
    p.qv.closeCard();
    assert.equal(p.cards().length, 1);
    await sleep(100);
    assert.equal(p.cards().length, 1, 'a stop card has no timer');
    // Dismiss resolves true.
    p.cards()[0].button('Dismiss').click();
    assert.equal(await stop, true);
    await until(() => p.cards().length === 0, 1000, 'card removed');

    const first = p.qv.say('One.', 0, {});
    const firstHost = p.cards()[0].host;
    assert.equal(firstHost.style.opacity, '0', 'an arriving card starts transparent');
    await until(() => firstHost.style.opacity === '1', 2000, 'the arriving card brought in');
    p.qv.say('Two.', 0, {});
    assert.equal(await first, false);
    assert.equal(firstHost.isConnected, false, 'displaced at once');
    const [second] = p.cards();
    assert.ok(second.text.includes('Two.'));
    assert.equal(second.host.style.opacity, '1', 'a replacement starts in place');
  });

  it('a notice goes after its time; closeCard takes it down early', async () => {
    const p = makePage();
    const t0 = Date.now();
    assert.equal(await p.qv.say('Brief.', 60, {}), true);
    assert.ok(Date.now() - t0 >= 55);
    await until(() => p.cards().length === 0, 1000, 'faded card removed');
    const n = p.qv.say('Another.', 0, {});
    p.qv.closeCard();
    assert.equal(await n, false);
    assert.equal(p.cards().length, 0);
  });

  it('confirming: focus on Cancel, Escape or Cancel is false, Send anyway true, focus given back', async () => {
    const cases = [
      { act: (card, p) => key(p.w, p.doc.body, 'Escape'), want: false },
      { act: (card) => card.button('Cancel').click(), want: false },
      { act: (card) => card.button('Send anyway').click(), want: true },
    ];
    for (const c of cases) {
      const p = makePage({ html: '<body><textarea id="t"></textarea></body>' });
      const ta = p.doc.getElementById('t');
      ta.focus();
      const answer = p.qv.say('Sure?', 0, { confirm: true, effect: 'warn' });
      const [card] = p.cards();
      assert.equal(card.root.activeElement, card.button('Cancel'));
      assert.equal(card.root.firstChild.getAttribute('role'), 'dialog');
      assert.equal(card.root.firstChild.getAttribute('aria-label'), 'Quorvel found something in this');
      await sleep(30);
      assert.equal(p.cards().length, 1, 'no timer');
      c.act(card, p);
      assert.equal(await answer, c.want);
      assert.equal(p.doc.activeElement, ta);
    }
    // Escape on a stop card is true.
    const p = makePage();
    const stop = p.qv.say('No.', 0, { effect: 'halt' });
    key(p.w, p.doc.body, 'Escape');
    assert.equal(await stop, true);
  });

  it('a confirming card over a stop card takes the slot', async () => {
    const p = makePage();
    const stop = p.qv.say('No.', 0, { effect: 'block' });
    const confirm = p.qv.say('Sure?', 0, { confirm: true });
    assert.equal(await stop, false);
    assert.equal(p.cards().length, 1);
    p.cards()[0].button('Send anyway').click();
    assert.equal(await confirm, true);
  });

  it('the working bar animates through the element\'s own animations', async () => {
    const p = makePage({
      before: (w) => {
        w.animations = [];
        w.Element.prototype.animate = function (frames, opts) { w.animations.push({ frames, opts }); return {}; };
      },
    });
    p.qv.say('Reading.', 0, { working: true, title: 'One moment', subtitle: 'Nothing has been sent yet.' });
    await until(() => p.w.animations.some((a) => a.opts.duration === 160), 2000, 'entrance');
    const working = p.w.animations.find((a) => a.opts.id === 'qv-working');
    assert.ok(working);
    assert.equal(working.opts.iterations, Infinity);
    assert.equal(working.opts.duration, 1100);
    assert.ok(p.w.animations.some((a) => a.opts.duration === 160), 'entrance');
  });
});
