'use strict';
// The send gate as a person presses Send, in Chromium: the pointer and the
// keys go through DevTools input events, so the browser moves the focus as it
// does for a person (a clicked <button> takes it on mousedown). The site sends
// from an ordinary button's own handler, on click or on pointerdown, in body
// shapes the network gate does not read (and, under redaction, in the one it
// reads, by fetch and by the request object); the composer is in the page, in a
// frame the page made (srcdoc, or about:blank written with document.write)
// or in a closed shadow root.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openAssistant } = require('./lib/browser');
const { person } = require('./lib/person');

const CARD = '4111 1111 1111 1111';
const RED = '[REDACTED:card]';
const PAGE = 'https://chatgpt.com/c/fixture-conversation-1';

const RULES = {
  block: () => ({ effect: 'block', found: ['card'] }),
  redact: (text) => ({ effect: 'redact', text: text.split(CARD).join(RED), found: ['card'] }),
};

// The routed site: the bodies that reached /api/send, as text (a form of
// URL-encoded pairs decoded).
function server() {
  const got = [];
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com' || u.pathname !== '/api/send') return undefined;
    const buf = route.request().postDataBuffer();
    const text = buf ? buf.toString('utf8') : '';
    got.push(text.startsWith('prompt=') ? new URLSearchParams(text).get('prompt') : text);
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, route };
}

describe('a real press of Send in Chromium', { timeout: 900000 }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  // Opens the fixture with the composer where given; the agent applies rule
  // to every text holding the card number.
  async function open(query, rule, config) {
    const srv = server();
    const s = await openAssistant(browser, {
      fixture: 'sender.html', url: PAGE + '?' + new URLSearchParams(query), route: srv.route, config,
      answer: (m) => (String(m.text || '').includes(CARD) ? RULES[rule](String(m.text)) : { effect: 'allow' }),
    });
    return { s, srv, you: await person(s) };
  }

  // Types the message with the keys and waits for the probe's verdict.
  async function write(s, you, msg) {
    await you.click('box');
    await you.typeKeys(msg);
    await s.until(() => s.answered.some((a) => a.kind === 'type' && a.text === msg), 5000, 'the verdict for ' + JSON.stringify(msg));
  }

  async function done(s) {
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  }

  // Under a blocking rule nothing with the card reaches the site, the press is
  // filed once as refused, and the page still sends what is harmless.
  async function refuses(query) {
    const what = JSON.stringify(query);
    const { s, srv, you } = await open(query, 'block');
    const msg = 'my card is ' + CARD;
    await write(s, you, msg);
    await you.click('send');
    await s.card('This was not sent');
    await s.page.waitForTimeout(400);
    assert.deepEqual(srv.got, [], what + ': nothing reached the site');
    const rows = s.notes('send');
    assert.deepEqual(rows.map((n) => [n.text, n.blocked, n.url]), [[msg, true, PAGE + '?' + new URLSearchParams(query)]], what);
    assert.equal(await s.page.evaluate(() => window.composerText()), msg, what + ': the message stays in the box');

    // The person empties the box and writes something harmless, which goes.
    await you.click('box');
    await you.key('a', 2);
    await you.key('Delete');
    await write(s, you, 'the weather in Paris');
    await you.click('send');
    await s.until(() => srv.got.length === 1, 5000, what + ': the harmless send');
    assert.ok(srv.got[0].includes('the weather in Paris'), what);
    await s.until(() => s.notes('send').some((n) => n.text === 'the weather in Paris'), 5000, what + ': the harmless send filed');
    return s;
  }

  for (const on of ['click', 'pointerdown']) {
    it(`an ordinary Send button that sends on ${on}: refused in every body shape`, async () => {
      for (const shape of ['json', 'blob', 'form', 'params']) await done(await refuses({ shape, on }));
    });
  }

  it('a verdict that comes in while Send is held down, and Send pressed from the keyboard', async () => {
    const msg = 'my card is ' + CARD;
    for (const how of ['held', 'keys']) {
      const { s, srv, you } = await open({ shape: 'blob', on: 'click' }, 'block');
      await you.click('box');
      await you.typeKeys(msg);
      if (how === 'held') {
        // Pressed before the typing pause is over; let go once the verdict is in.
        await you.hold('send', () => s.until(() => s.answered.some((a) => a.kind === 'type' && a.text === msg), 5000, 'the verdict'));
      } else {
        await s.until(() => s.answered.some((a) => a.kind === 'type' && a.text === msg), 5000, 'the verdict');
        // Tab to the button, Enter on it: the focus left the composer first.
        await you.key('Tab');
        assert.equal(await s.page.evaluate(() => document.activeElement.id), 'send');
        await you.key('Enter');
      }
      await s.card('This was not sent');
      await s.page.waitForTimeout(400);
      assert.deepEqual(srv.got, [], how);
      assert.deepEqual(s.notes('send').map((n) => [n.text, n.blocked]), [[msg, true]], how);
      await done(s);
    }
  });

  // The site gets the masked message, and the send is filed once, as masked
  // with the words as they were: by the box for the shapes the network gate
  // does not read, and without the gate asking about the masked copy (or
  // filing a second row) for those it does.
  async function masks(query, press) {
    const what = JSON.stringify(query);
    const { s, srv, you } = await open(query, 'redact', press.config);
    const msg = 'my card is ' + CARD + ' thanks';
    await write(s, you, msg);
    await press(s, you);
    await s.until(() => srv.got.length === 1, 5000, what + ': the send');
    assert.ok(srv.got[0].includes('my card is ' + RED + ' thanks'), what + ': ' + srv.got[0]);
    assert.ok(!srv.got[0].includes('4111'), what + ': ' + srv.got[0]);
    await s.card('This was sent without the values');
    await s.until(() => s.notes('send').length > 0, 5000, what + ': the row');
    // Past the box's wait, and the network gate's ask had there been one.
    await s.page.waitForTimeout(800);
    assert.deepEqual(s.notes('send').map((n) => [n.text, n.masked]), [[msg, true]], what);
    assert.deepEqual(s.asks('send'), [], what + ': the masked copy is not asked about');
    await done(s);
  }

  it('under a redacting rule the site gets the masked message, filed once as masked, in every body shape', async () => {
    const click = async (s, you) => you.click('send');
    for (const on of ['click', 'pointerdown']) {
      for (const shape of ['json', 'blob', 'form', 'params', 'messages', 'xhr']) await masks({ shape, on }, click);
    }
  });

  it('under a redacting rule, Send held down past the wait for the box: masked at the press, filed at the click', async () => {
    // The verdict is in when the pointer goes down; the site sends on click.
    const held = async (s, you) => you.hold('send', () => s.page.waitForTimeout(800));
    held.config = { clearWait: 300 };
    for (const shape of ['blob', 'messages']) await masks({ shape, on: 'click' }, held);
  });

  for (const where of ['srcdoc', 'written', 'closed']) {
    it(`a composer ${where === 'closed' ? 'in a closed shadow root' : 'in a frame the page ' + (where === 'srcdoc' ? 'made with srcdoc' : 'wrote with document.write')} is watched as the page's own`, async () => {
      for (const on of ['click', 'pointerdown']) await done(await refuses({ shape: 'blob', on, where }));

      // A paste there is asked about, under the page's address.
      const { s, srv, you } = await open({ shape: 'blob', where }, 'block');
      await you.click('box');
      assert.equal(await s.page.evaluate((t) => window.pasteText(t), 'pasted ' + CARD), true);
      const [a] = await s.until(() => s.asks('paste').length && s.asks('paste'), 5000, 'the paste ask');
      assert.deepEqual([a.url, a.text], [PAGE + '?shape=blob&where=' + where, 'pasted ' + CARD]);
      await s.card('This was not sent');
      assert.equal(await s.page.evaluate(() => window.composerText()), '');
      assert.deepEqual(srv.got, []);
      await done(s);
    });
  }
});
