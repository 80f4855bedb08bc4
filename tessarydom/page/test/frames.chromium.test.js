'use strict';
// Composers in frames, pressed as a person presses them (DevTools pointer and
// keys) in Chromium: a classic rich-text editor (a frame the page makes and
// writes, whose editable body is the composer) sent by the page's own Send
// button, and a srcdoc frame whose own script puts the composer and its Send
// in a closed shadow root the moment it runs. The site posts in bodies the
// network gate does not read as a message (a JSON "prompt", a Blob, FormData),
// so the send gate is the only guard. In every case: what reached the site,
// and the rows filed for the one press.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openAssistant } = require('./lib/browser');

const CARD = '4111 1111 1111 1111';
const RED = '[REDACTED:card]';
const PAGE = 'https://chatgpt.com/c/fixture-conversation-1';
const flat = (s) => String(s || '').replace(/\s+/g, ' ').trim();

// Verdicts as the agent gives them: a refusal, or a masking (the page gets
// "warn" with the masked text).
const RULES = {
  block: (t) => ({ effect: 'block', found: ['card'] }),
  redact: (t) => ({ effect: 'warn', text: t.split(CARD).join(RED), found: ['card'] }),
};

// The routed site: the bodies that reached /api/send, as text.
function server() {
  const got = [];
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com' || u.pathname !== '/api/send') return undefined;
    const buf = route.request().postDataBuffer();
    got.push(buf ? buf.toString('utf8') : '');
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, route };
}

async function person(s) {
  const cdp = await s.context.newCDPSession(s.page);
  const spot = (which) => s.until(() => s.page.evaluate((w) => window.spot(w), which), 5000, 'the ' + which + ' on screen');
  return {
    click: async (which) => {
      const p = await spot(which);
      await cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: p.x, y: p.y });
      await cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: p.x, y: p.y, button: 'left', buttons: 1, clickCount: 1 });
      await cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: p.x, y: p.y, button: 'left', buttons: 0, clickCount: 1 });
    },
    // Ctrl+V with the text on the clipboard.
    paste: async (text) => {
      await s.page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'v', code: 'KeyV', modifiers: 2, windowsVirtualKeyCode: 86, commands: ['paste'] });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'v', code: 'KeyV', modifiers: 2, windowsVirtualKeyCode: 86 });
    },
    type: async (text) => {
      for (const ch of text) {
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, text: ch, unmodifiedText: ch });
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch });
      }
    },
  };
}

// The composers: [name, fixture query, how the message gets in, rules].
const WHERE = [
  ['an editor frame written with document.write, body in design mode', { what: 'editor', write: '1', body: 'designMode' }, 'typed', ['block', 'redact']],
  ['an editor frame built in its first document, contenteditable body', { what: 'editor', body: 'contenteditable' }, 'typed', ['block', 'redact']],
  // Pasted and sent at once, before the typing pause is over (a refused paste
  // never gets in).
  ['an editor frame, pasted into and sent at once', { what: 'editor', write: '1', body: 'designMode' }, 'pasted', ['redact']],
  ['a srcdoc frame that attaches a closed root as its script runs', { what: 'shadow' }, 'typed', ['block', 'redact']],
  ['a srcdoc frame whose closed root holds a form sent by its submit', { what: 'shadow', form: '1' }, 'typed', ['redact']],
];
const SHAPES = ['json', 'blob', 'form'];

describe('composers in frames, in Chromium', { timeout: 280000 }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  it('never lets the value out under a false or missing row', async () => {
    // One page for the table, loaded anew for each case.
    const srv = server();
    let rule = 'block';
    const s = await openAssistant(browser, {
      fixture: 'frames.html', url: PAGE, route: srv.route,
      answer: (m) => (String(m.text || '').includes(CARD) ? RULES[rule](String(m.text)) : { effect: 'allow' }),
    });
    const you = await person(s);
    const failures = [];
    try {
      for (const [where, query, how, rules] of WHERE) {
        for (const shape of SHAPES) {
          for (rule of rules) {
            const what = `${where}, ${shape}, ${rule}`;
            await s.page.goto(PAGE + '?' + new URLSearchParams({ ...query, shape }));
            s.messages.length = 0;
            s.answered.length = 0;
            srv.got.length = 0;
            const msg = 'my card is ' + CARD + ' thanks';
            await you.click('box');
            if (how === 'pasted') await you.paste(msg);
            else await you.type(msg);
            const rows = () => s.notes('send').map((n) => ({ text: flat(n.text), blocked: !!n.blocked, masked: !!n.masked }));
            try {
              if (how === 'pasted') await s.until(() => s.answered.some((a) => a.kind === 'paste'), 5000, 'the paste');
              else await s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === msg), 5000, 'the verdict');
              await you.click('send');
              if (rule === 'block') {
                await s.card('This was not sent');
              } else {
                await s.until(() => srv.got.length > 0, 5000, 'the send');
                await s.until(() => rows().length > 0, 5000, 'the row');
              }
              // Past the box's wait, for a second row or a late request.
              await s.page.waitForTimeout(500);
              assert.ok(!srv.got.some((b) => b.includes('4111')), 'the card reached the site');
              assert.deepEqual(s.asks('send'), [], 'nothing is asked about at the request');
              if (rule === 'block') {
                assert.deepEqual(srv.got, []);
                assert.deepEqual(rows(), [{ text: msg, blocked: true, masked: false }]);
                assert.equal(flat(await s.page.evaluate(() => window.composerText())), msg, 'the message stays in the box');
              } else {
                assert.equal(srv.got.length, 1, 'one send');
                assert.ok(srv.got[0].includes('my card is ' + RED + ' thanks'), srv.got[0]);
                assert.deepEqual(rows(), [{ text: msg, blocked: false, masked: true }]);
              }
            } catch (e) {
              failures.push(what + ': ' + e.message.split('\n')[0] + ' rows=' + JSON.stringify(rows()) + ' got=' + JSON.stringify(srv.got));
            }
          }
        }
      }
      assert.deepEqual(s.errors.map(String), []);
    } finally {
      await s.close();
    }
    assert.deepEqual(failures, []);
  });
});
