'use strict';
// What went is what is recorded, and a masking leaves the person's editor as
// it was, in Chromium with real keys and a real pointer: a message cut down
// from a refused one and sent, a long paste whose value could not be masked,
// and Enter in a paragraph editor under a masking rule.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openAssistant } = require('./lib/browser');

const CARD = '4111 1111 1111 1111';
const RED = '[REDACTED:card]';
const flat = (s) => String(s || '').replace(/\s+/g, ' ').trim();

// Verdicts as the agent gives them: a refusal, or a masking (the page gets
// "warn" with the masked text).
const refusing = (m) => (String(m.text || '').includes(CARD) ? { effect: 'block', found: ['card'] } : { effect: 'allow' });
const masking = (m) => {
  const t = String(m.text || '');
  return t.includes(CARD) ? { effect: 'warn', text: t.split(CARD).join(RED), found: ['card'] } : { effect: 'allow' };
};

// The routed site: the bodies of its requests.
function server() {
  const got = [];
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com') return undefined;
    got.push({ path: u.pathname, body: route.request().postData() || '' });
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, route };
}

describe('records and the box after a masking, in Chromium', { timeout: 300000 }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  async function done(s) {
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  }

  const probed = (s, text) => s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === flat(text)), 5000, 'the probe of ' + JSON.stringify(text));

  it('a message cut down from a refused one and sent is recorded as sent', async () => {
    const cases = [
      // The card deleted from the end, on a site that sends no request the
      // network gate reads, and on one whose request it reads.
      { fixture: 'assistant.html', typed: 'my card is ' + CARD, edit: [['Backspace', 20]], want: 'my card is' },
      { fixture: 'netchat.html', typed: 'my card is ' + CARD, edit: [['Backspace', 20]], want: 'my card is' },
      // The card cut from the middle.
      { fixture: 'assistant.html', typed: 'my card is ' + CARD + ' thanks', edit: [['ArrowLeft', 7], ['Backspace', 20]], want: 'my card is thanks' },
    ];
    for (const c of cases) {
      const what = c.fixture + ': ' + c.want;
      const srv = server();
      const s = await openAssistant(browser, { fixture: c.fixture, route: srv.route, answer: refusing });
      await s.page.click('#prompt-textarea');
      await s.page.keyboard.type(c.typed);
      await probed(s, c.typed);
      await s.page.keyboard.press('Enter');
      await s.card('This was not sent');
      for (const [key, n] of c.edit) for (let i = 0; i < n; i++) await s.page.keyboard.press(key);
      await probed(s, c.want);
      await s.page.keyboard.press('Enter');
      const row = await s.until(() => s.notes('send').find((n) => !n.blocked), 5000, 'the send row, ' + what);
      assert.equal(flat(row.text), c.want, what);
      assert.equal(row.unstoppable, true, what);
      const rows = s.notes('send');
      assert.deepEqual(rows.map((n) => [flat(n.text), n.blocked === true]), [[c.typed, true], [c.want, false]], what);
      if (c.fixture === 'netchat.html') {
        await s.until(() => srv.got.length === 1, 5000, 'the request');
        assert.equal(JSON.parse(srv.got[0].body).messages[0].content.parts[0], c.want);
      } else {
        assert.deepEqual((await s.sent()).map(flat), [c.want]);
      }
      await done(s);
    }
  });

  it('a long paste whose value the box could not mask goes with it, and its send is recorded with the value', async () => {
    // A 1.1 MB log with a card 200 characters in, pasted from the clipboard.
    const head = 'x'.repeat(185) + ' card ' + CARD + '\n';
    const line = '2026-12-15T07:00:00Z worker-7 INFO request served in 12 ms from cache shard 3\n';
    const log = head + line.repeat(Math.ceil(1.1e6 / line.length));
    const srv = server();
    const s = await openAssistant(browser, { fixture: 'promptchat.html', route: srv.route, answer: masking });
    const boxText = () => s.page.evaluate(() => document.getElementById('prompt-textarea').value);
    await s.page.click('#prompt-textarea');
    await s.page.evaluate((t) => navigator.clipboard.writeText(t), log);
    await s.page.keyboard.press('Control+V');
    await s.until(() => s.asks('paste').length === 1, 5000, 'the paste ask');
    const ask = s.asks('paste')[0];
    assert.equal(ask.truncated, true);
    assert.ok(ask.text.includes(CARD));
    await s.until(async () => (await boxText()) === log, 20000, 'the paste landed');
    await s.until(() => s.answered.some((a) => a.kind === 'type' && a.truncated && a.text.includes(CARD)), 5000, 'the probe');
    await s.page.keyboard.press('Enter');
    await s.until(() => srv.got.length === 1, 10000, 'the site\'s request');
    assert.equal(JSON.parse(srv.got[0].body).prompt, log.trim(), 'the card went: the box could not be masked');
    const row = await s.until(() => s.notes('send')[0], 10000, 'the send row');
    assert.equal(row.via, 'paste');
    assert.equal(row.truncated, true);
    assert.equal(row.unstoppable, true);
    assert.equal(row.masked, undefined);
    assert.ok(row.text.includes(CARD), 'the row carries the value that went');
    assert.deepEqual((await s.cards()).filter((c) => c.text.includes('without the values')), [], 'nothing says the values were taken out');
    await done(s);
  });

  it('a masking in a paragraph editor keeps the paragraphs and the caret; an Enter that only makes a new paragraph files its masking once, and the send files its own', async () => {
    const cases = [
      // The caret at the end, behind the card.
      { typed: 'my card is ' + CARD, left: 0, then: 'thanks', want: ['my card is ' + RED, 'thanks'] },
      // The caret in the middle, right behind the card.
      { typed: 'pay ' + CARD + ' today', left: 6, then: 'x', want: ['pay ' + RED, 'x today'] },
      // The editor inside an open shadow root.
      { typed: 'my card is ' + CARD, left: 0, then: 'thanks', want: ['my card is ' + RED, 'thanks'], hash: '#shadow' },
    ];
    for (const c of cases) {
      const srv = server();
      const url = 'https://chatgpt.com/c/fixture-conversation-1' + (c.hash || '');
      const s = await openAssistant(browser, { fixture: 'paragraphs.html', url, route: srv.route, answer: masking });
      const paragraphs = () => s.page.evaluate(() => window.paragraphs());
      // Room above the editor for the notice, so it never covers Send.
      await s.page.evaluate(() => { document.body.style.paddingTop = '260px'; });
      await s.page.click('#editor');
      await s.page.keyboard.type(c.typed);
      for (let i = 0; i < c.left; i++) await s.page.keyboard.press('ArrowLeft');
      await probed(s, c.typed);
      await s.page.keyboard.press('Enter');
      await s.page.keyboard.type(c.then);
      assert.deepEqual(await paragraphs(), c.want, c.typed);
      // Nothing was sent; the press that masked the box files its row, once,
      // as masked with its notice, though the person wrote on.
      const masked = await s.until(() => s.notes('send')[0], 5000, 'the row of the masking');
      assert.deepEqual([flat(masked.text), masked.masked], [flat(c.typed), true], c.typed);
      await s.card('The values below were taken out before this was sent.');
      assert.deepEqual(srv.got, []);

      // Sent with a real click on the Send button: what went is filed.
      const box = await s.page.locator('#send').boundingBox();
      await s.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await s.until(() => srv.got.length === 1, 5000, 'the request');
      assert.equal(JSON.parse(srv.got[0].body).prompt, c.want.join('\n'));
      const row = await s.until(() => s.notes('send')[1], 5000, 'the send row');
      assert.equal(flat(row.text), flat(c.want.join(' ')));
      assert.equal(row.masked, undefined);
      await s.page.waitForTimeout(300);
      assert.equal(s.notes('send').length, 2, c.typed);
      await done(s);
    }
  });

  it('a masking never leaves a copy of the value out of sight in the editor', async () => {
    const s = await openAssistant(browser, { fixture: 'paragraphs.html', route: server().route, answer: masking });
    await s.page.click('#editor');
    // The editor keeps a hidden copy of what it shows (a site's own mirror).
    await s.page.evaluate((card) => {
      const p = document.querySelector('#editor p');
      p.innerHTML = 'pay ' + card + '<span style="display:none">' + card + '</span>';
      getSelection().collapse(p.firstChild, p.firstChild.length);
      p.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText' }));
    }, CARD);
    await probed(s, 'pay ' + CARD);
    await s.page.keyboard.press('Enter');
    const held = await s.page.evaluate(() => document.getElementById('editor').textContent);
    assert.ok(!held.includes('4111'), held);
    assert.equal(flat(held), 'pay ' + RED);
    await done(s);
  });

  it('a card sent with the Send button of a paragraph editor is masked where it stands and the notice comes with the send', async () => {
    const srv = server();
    const s = await openAssistant(browser, { fixture: 'paragraphs.html', route: srv.route, answer: masking });
    await s.page.click('#editor');
    await s.page.keyboard.type('first line');
    await s.page.keyboard.press('Enter');
    await s.page.keyboard.type('my card is ' + CARD);
    await probed(s, 'first line\n\nmy card is ' + CARD);
    const box = await s.page.locator('#send').boundingBox();
    await s.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await s.until(() => srv.got.length === 1, 5000, 'the request');
    assert.equal(JSON.parse(srv.got[0].body).prompt, 'first line\nmy card is ' + RED);
    const card = await s.card('The values below were taken out before this was sent.');
    assert.ok(card.text.startsWith('This was sent without the values'));
    await s.page.waitForTimeout(500);
    // The network gate does not read this request: the box files the send, as masked.
    assert.deepEqual(s.notes('send').map((n) => [n.text, n.masked]), [['first line\n\nmy card is ' + CARD, true]]);
    await done(s);
  });
});
