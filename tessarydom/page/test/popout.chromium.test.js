'use strict';
// A chat page that pops its composer out into a window of its own, pressed as
// a person presses it (DevTools pointer and keys) in Chromium. The popup hands
// the message to the page, whose own fetch sends it in a body the gate does
// not read as a message (a JSON "prompt", a Blob, FormData). What a refusal or
// a masking in the popup opened must cover the page's request too, and the
// press's one row must be filed, at the latest when the popup goes away.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, openAssistant } = require('./lib/browser');
const { person } = require('./lib/person');

const CARD = '4111 1111 1111 1111';
const RED = '[REDACTED:card]';
const PAGE = 'https://chatgpt.com/c/fixture-conversation-1';
const flat = (s) => String(s || '').replace(/\s+/g, ' ').trim();

const RULES = {
  block: (t) => ({ effect: 'block', found: ['card'] }),
  redact: (t) => ({ effect: 'warn', text: t.split(CARD).join(RED), found: ['card'] }),
};

const POPUP = fs.readFileSync(path.join(__dirname, 'fixtures', 'popup.html'));

function server() {
  const got = [];
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com') return undefined;
    if (u.pathname === '/popout') return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: POPUP });
    if (u.pathname !== '/api/send') return undefined;
    const buf = route.request().postDataBuffer();
    got.push(buf ? buf.toString('utf8') : '');
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, route };
}

const SHAPES = ['json', 'blob', 'form'];

describe('a popped-out composer, in Chromium', { timeout: 600000 }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  // Pops the composer out and types the message in it; the popup's page and
  // the person at it.
  async function popOut(s, query, msg) {
    await s.page.goto(PAGE + '?' + new URLSearchParams(query));
    s.messages.length = 0;
    s.answered.length = 0;
    const opened = s.context.waitForEvent('page');
    await (await person(s)).click('popout');
    const popup = await opened;
    await popup.waitForLoadState('load');
    const at = { ...s, page: popup, until: s.until };
    const you = await person(at, {
      spot: (which) => s.until(() => popup.evaluate((w) => window.spot && window.spot(w), which).catch(() => null), 5000, 'the popup\'s ' + which),
    });
    await you.click('box');
    await you.typeAtOnce(msg);
    await s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === msg), 5000, 'the verdict');
    // The person's pause before sending.
    await popup.waitForTimeout(300);
    return { popup, you };
  }

  const rowsOf = (s) => s.notes('send').map((n) => ({ text: flat(n.text), blocked: !!n.blocked, masked: !!n.masked, unstoppable: !!n.unstoppable }));

  it('the popup hands the message to the page: refused under block, masked or stopped under redact, one row', async () => {
    const srv = server();
    let rule = 'block';
    const s = await openAssistant(browser, {
      fixture: 'popout.html', url: PAGE, route: srv.route,
      answer: (m) => (String(m.text || '').includes(CARD) ? RULES[rule](String(m.text)) : { effect: 'allow' }),
    });
    const failures = [];
    try {
      for (const shape of SHAPES) {
        for (rule of ['block', 'redact']) {
          const msg = 'my card is ' + CARD + ' thanks';
          srv.got.length = 0;
          let popup = null;
          try {
            ({ popup } = await popOut(s, { shape, handover: 'call' }, msg));
            await (await person({ ...s, page: popup }, {
              spot: (w) => popup.evaluate((x) => window.spot(x), w),
            })).click('send');
            await s.until(() => rowsOf(s).length > 0, 5000, 'the row');
            await s.until(async () => (await s.sent()).length > 0, 5000, 'the page\'s send to settle');
            await popup.waitForTimeout(400);
            assert.ok(!srv.got.some((b) => b.includes('4111')), 'the card reached the site');
            const rows = rowsOf(s);
            assert.equal(rows.length, 1, 'one row');
            assert.equal(rows[0].text, msg);
            if (rule === 'block') {
              assert.deepEqual(srv.got, []);
              assert.deepEqual(await s.sent(), ['failed:AbortError']);
              assert.ok(rows[0].blocked && !rows[0].masked, JSON.stringify(rows[0]));
            } else if (rows[0].masked) {
              assert.equal(srv.got.length, 1, 'one send');
              assert.ok(srv.got[0].includes('my card is ' + RED + ' thanks'), srv.got[0]);
            } else {
              // A body the masked text cannot be written into is stopped.
              assert.ok(rows[0].blocked, JSON.stringify(rows[0]));
              assert.deepEqual(srv.got, []);
            }
          } catch (e) {
            failures.push(`${shape}, ${rule}: ` + e.message.split('\n')[0] + ' rows=' + JSON.stringify(rowsOf(s)) + ' got=' + JSON.stringify(srv.got));
          } finally {
            if (popup) await popup.close().catch(() => {});
          }
        }
      }
      assert.deepEqual(s.errors.map(String), []);
    } finally {
      await s.close();
    }
    assert.deepEqual(failures, []);
  });

  it('a masked press whose text the page sends after a postMessage is filed by the time the popup closes', async () => {
    const srv = server();
    const s = await openAssistant(browser, {
      fixture: 'popout.html', url: PAGE, route: srv.route,
      answer: (m) => (String(m.text || '').includes(CARD) ? RULES.redact(String(m.text)) : { effect: 'allow' }),
    });
    const failures = [];
    try {
      for (const shape of SHAPES) {
        const msg = 'my card is ' + CARD + ' thanks';
        srv.got.length = 0;
        try {
          const { popup } = await popOut(s, { shape, handover: 'post' }, msg);
          const closed = popup.waitForEvent('close');
          // The popup closes itself on the click, and may be gone before the
          // browser answers for the button's release.
          await (await person({ ...s, page: popup }, {
            spot: (w) => popup.evaluate((x) => window.spot(x), w),
          })).click('send').catch((e) => { if (!/has been closed/.test(String(e && e.message))) throw e; });
          await closed;
          await s.until(async () => (await s.sent()).length > 0, 5000, 'the page\'s send');
          await s.until(() => rowsOf(s).length > 0, 2000, 'the row');
          await s.page.waitForTimeout(400);
          assert.ok(!srv.got.some((b) => b.includes('4111')), 'the card reached the site');
          const rows = rowsOf(s);
          assert.equal(rows.length, 1, 'one row: ' + JSON.stringify(rows));
          assert.equal(rows[0].text, msg);
          assert.ok(rows[0].masked || rows[0].unstoppable, JSON.stringify(rows[0]));
          assert.ok(!rows[0].blocked, 'the masked copy went: ' + JSON.stringify(rows[0]));
          assert.equal(srv.got.length, 1);
          assert.ok(srv.got[0].includes(RED), srv.got[0]);
        } catch (e) {
          failures.push(`${shape}: ` + e.message.split('\n')[0] + ' rows=' + JSON.stringify(rowsOf(s)) + ' got=' + JSON.stringify(srv.got));
        }
      }
      assert.deepEqual(s.errors.map(String), []);
    } finally {
      await s.close();
    }
    assert.deepEqual(failures, []);
  });
});
