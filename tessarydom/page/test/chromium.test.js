'use strict';
// The built page script in Chromium, on a fixture page imitating an assistant.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openAssistant } = require('./lib/browser');

const IBAN = 'DE89370400440532013000';
const flat = (s) => String(s).replace(/\u00a0/g, ' ');

// The fake agent's table: by kind and by what the text holds.
function agent(m) {
  const text = flat(m.text);
  if (m.kind === 'paste') {
    if (text.includes('SECRET-KEY')) return { effect: 'block', message: 'Keys stay here.', found: ['AWS access key'], rule: 'Secrets' };
    if (text.includes('customer list')) return { effect: 'warn', confirm: true, hold: 'hold-1', found: ['email'] };
    return { effect: 'allow' };
  }
  if (m.kind === 'type') {
    if (text.includes(IBAN)) return { effect: 'redact', text: m.text.replace(IBAN, '[REDACTED:iban]'), found: ['iban'] };
    if (text.includes('halt this')) return { effect: 'halt', found: ['tckn'] };
    return { effect: 'allow' };
  }
  return { effect: 'allow' };
}

describe('page script in Chromium', () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  async function open() {
    const s = await openAssistant(browser, { answer: agent });
    // The page's own attempt to take __qvVerdict did nothing.
    assert.equal(await s.page.evaluate(() => typeof window.__qvVerdict === 'function' && window.__qvInstalled === true), true);
    await s.page.click('#prompt-textarea');
    return s;
  }

  async function done(s) {
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  }

  it('a paste that is blocked: not inserted, its stop card shown', async () => {
    const s = await open();
    assert.equal(await s.paste('aws SECRET-KEY AKIAIOSFODNN7EXAMPLE'), true);
    const card = await s.card('Keys stay here.');
    assert.equal(card.mode, 'closed');
    assert.equal(card.text, 'This was not sentKeys stay here.Nothing left this machine.AWS access keyDismiss');
    assert.equal(await s.composer(), '');
    const [a] = s.asks('paste');
    assert.equal(a.holdable, true);
    assert.equal(a.conversation, 'fixture-conversation-1');
    assert.equal(a.url, 'https://chatgpt.com/c/fixture-conversation-1');
    assert.equal(a.browser, 'chromium');
    assert.equal(a.os, 'linux');
    await done(s);
  });

  it('a paste that is allowed: inserted into the composer as the site expects, then probed', async () => {
    const s = await open();
    await s.page.keyboard.type('Hello ');
    await s.paste('the weather in Paris');
    await s.until(async () => flat(await s.composer()) === 'Hello the weather in Paris', 3000, 'insertion');
    assert.ok(await s.page.evaluate(() => window.inputs) > 0, 'the site heard the input');
    await s.until(() => s.asks('type').some((a) => flat(a.text) === 'Hello the weather in Paris'), 3000, 'probe');
    const probe = s.asks('type').find((a) => flat(a.text) === 'Hello the weather in Paris');
    assert.equal(probe.via, 'paste');
    assert.deepEqual(await s.cards(), []);
    await done(s);
  });

  it('a redacted send: the composer is rewritten and the site sends the redacted text; with no request to show what went, the one row says the value was found and not confirmed stopped', async () => {
    const s = await open();
    await s.page.keyboard.type('please wire to ' + IBAN + ' today');
    await s.until(() => s.asks('type').some((a) => flat(a.text).endsWith('today')), 3000, 'probe');
    await s.page.waitForTimeout(100);
    await s.page.keyboard.press('Enter');
    await s.until(async () => (await s.sent()).length === 1, 3000, 'the send');
    assert.deepEqual((await s.sent()).map(flat), ['please wire to [REDACTED:iban] today']);
    const shown = await s.page.evaluate(() => document.querySelector('#thread > div:last-child').textContent);
    assert.equal(flat(shown), 'please wire to [REDACTED:iban] today');
    // This site makes no request the page can see: it may have kept its own
    // copy of the value, so nothing says the values were taken out. The row
    // waits while a late request of the site's could still show what went,
    // and is filed when the page goes away (its pagehide; the test's stand-in
    // for the agent cannot take a message from a document being unloaded,
    // so the event is dispatched here).
    await s.page.waitForTimeout(1500);
    assert.deepEqual(s.notes('send'), []);
    assert.deepEqual((await s.cards()).filter((c) => c.text.includes('without the values')), []);
    await s.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    await s.until(() => s.notes('send').length === 1, 5000, 'the row');
    await s.page.waitForTimeout(300);
    assert.deepEqual(s.notes('send').map((n) => [flat(n.text), n.masked, n.unstoppable]), [['please wire to ' + IBAN + ' today', undefined, true]]);
    await done(s);
  });

  it('a warned paste: "Send anyway" inserts it, "Cancel" leaves it out; each outcome noted with the hold', async () => {
    for (const go of [true, false]) {
      const s = await open();
      await s.paste('the customer list: a@b.co, c@d.co');
      const card = await s.card('Check what is in this before you paste it.');
      assert.deepEqual(card.buttons, ['Send anyway', 'Cancel']);
      // Focus is on Cancel; the keyboard answers as a person would.
      if (go) await s.page.keyboard.press('Shift+Tab');
      await s.page.keyboard.press('Enter');
      await s.until(() => s.notes('paste').length === 1, 3000, 'outcome note');
      const n = s.notes('paste')[0];
      assert.equal(n.hold, 'hold-1');
      assert.equal(n.confirmed, go ? true : undefined);
      assert.equal(n.cancelled, go ? undefined : true);
      assert.equal(flat(await s.composer()), go ? 'the customer list: a@b.co, c@d.co' : '');
      assert.deepEqual(await s.sent(), [], 'the Enter on the card sent nothing');
      await done(s);
    }
  });

  it('a halt: the message goes and the assistant\'s stop control is pressed', async () => {
    const s = await open();
    await s.page.keyboard.type('please halt this reply');
    await s.until(() => s.asks('type').some((a) => flat(a.text) === 'please halt this reply'), 3000, 'probe');
    await s.page.waitForTimeout(100);
    await s.page.keyboard.press('Enter');
    assert.deepEqual((await s.sent()).map(flat), ['please halt this reply']);
    const card = await s.card('This already reached the assistant.');
    assert.ok(card.text.startsWith('This was already sentThis was sent, and Quorvel stopped the assistant reply.'));
    await s.until(() => s.notes('send').length === 1, 4000, 'halt note');
    assert.equal(await s.page.evaluate(() => window.stopped), 1);
    const n = s.notes('send')[0];
    assert.equal(n.blocked, true);
    assert.equal(n.unstoppable, false);
    assert.equal(n.pos, 3, 'the turn the message became');
    await done(s);
  });

  it('copies are recorded: a selection copied by keyboard, and the assistant\'s copy button', async () => {
    const s = await open();
    await s.page.evaluate(() => {
      const r = document.createRange();
      r.selectNodeContents(document.querySelector('.answer'));
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(r);
    });
    await s.page.keyboard.press('Control+C');
    await s.until(() => s.notes('copy').length === 1, 3000, 'copy note');
    let n = s.notes('copy')[0];
    assert.equal(n.text, 'The capital of France is Paris.');
    assert.equal(n.from, 'assistant');
    assert.equal(n.unstoppable, true);
    await s.page.click('button.copy');
    await s.until(() => s.notes('copy').length === 2, 3000, 'button copy note');
    n = s.notes('copy')[1];
    assert.equal(n.text, 'The capital of France is Paris.');
    assert.equal(n.from, 'assistant');
    await done(s);
  });
});
