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
const fs = require('node:fs');
const path = require('node:path');
const { launch, openAssistant } = require('./lib/browser');
const { person } = require('./lib/person');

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

const FRAME_PAGE = fs.readFileSync(path.join(__dirname, 'fixtures', 'framepage.html'));
const FRAME_LATE = fs.readFileSync(path.join(__dirname, 'fixtures', 'framelate.html'));
const FRAME_ATTR = fs.readFileSync(path.join(__dirname, 'fixtures', 'frameattr.html'));

// The routed site: the bodies that reached /api/send, as text, and the
// drafts it saved; /frame-page is the site's own composer page for frames,
// /frame-late and /frame-attr ones that load a script the site holds until
// release().
function server() {
  const got = [];
  const drafts = [];
  let held = [];
  const release = () => { held.forEach((f) => f()); held = []; };
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com') return undefined;
    if (u.pathname === '/frame-page') return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: FRAME_PAGE });
    if (u.pathname === '/frame-late') return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: FRAME_LATE });
    if (u.pathname === '/frame-attr') return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: FRAME_ATTR });
    if (u.pathname === '/slow.js') {
      return new Promise((resolve) => held.push(resolve))
        .then(() => route.fulfill({ status: 200, contentType: 'text/javascript', body: 'window.loaded = true;' }))
        .catch(() => {});
    }
    if (u.pathname !== '/api/send' && u.pathname !== '/api/draft') return undefined;
    const buf = route.request().postDataBuffer();
    (u.pathname === '/api/send' ? got : drafts).push(buf ? buf.toString('utf8') : '');
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, drafts, route, release };
}

// What a press left under the rule: refused, nothing sent, one blocked row
// and the message still in the box; or masked, one send carrying the masked
// text and one masked row. The card never reaches the site.
async function sentAsRuled(s, srv, rows, rule, msg, masked) {
  assert.ok(!srv.got.some((b) => b.includes('4111')), 'the card reached the site');
  if (rule === 'block') {
    assert.deepEqual(srv.got, []);
    assert.deepEqual(rows, [{ text: msg, blocked: true, masked: false }]);
    assert.equal(flat(await s.page.evaluate(() => window.composerText())), msg, 'the message stays in the box');
  } else {
    assert.equal(srv.got.length, 1, 'one send');
    assert.ok(srv.got[0].includes(masked), srv.got[0]);
    assert.deepEqual(rows, [{ text: msg, blocked: false, masked: true }]);
  }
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

describe('composers in frames, in Chromium', { timeout: 1800000 }, () => {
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
            else await you.typeAtOnce(msg);
            const rows = () => s.notes('send').map((n) => ({ text: flat(n.text), blocked: !!n.blocked, masked: !!n.masked }));
            try {
              if (how === 'pasted') await s.until(() => s.answered.some((a) => a.kind === 'paste'), 20000, 'the paste');
              else await s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === msg), 20000, 'the verdict');
              await you.click('send');
              if (rule === 'block') {
                await s.card('This was not sent', 20000);
              } else {
                await s.until(() => srv.got.length > 0, 20000, 'the send');
                await s.until(() => rows().length > 0, 20000, 'the row');
              }
              // Past the box's wait, for a second row or a late request.
              await s.page.waitForTimeout(500);
              assert.deepEqual(s.asks('send'), [], 'nothing is asked about at the request');
              await sentAsRuled(s, srv, rows(), rule, msg, 'my card is ' + RED + ' thanks');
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

  // A frame's own copy of the script must be in place before the frame's own
  // script runs, on every load: a miss is intermittent, so each case loads
  // its frame anew and sends again and again, under each rule. [name, query,
  // how the message gets in, how it is sent, rules].
  const TIMES = 10;
  const AGAIN = {
    // The page reads the frame's window before its document loads; that
    // document's own script takes pastes itself and saves drafts.
    'a frame of the site reached before it loads': [
      ['a pasted card', { what: 'kept' }, 'pasted', null, ['block']],
      ['typed and sent by Enter', { what: 'kept' }, 'typed', 'enter', ['block', 'redact']],
    ],
    // Its document is still loading when the person types, and its script
    // never calls addEventListener.
    'a frame of the site reached before it loads, typed in while it still loads': [
      ['sent by Enter', { what: 'kept', late: '1' }, 'typed', 'enter', ['block', 'redact']],
      ['sent by its Send', { what: 'kept', late: '1' }, 'typed', 'click', ['block', 'redact']],
    ],
    // Its document is wired only by handler attributes, and its script calls
    // nothing that would start the frame's copy of the page script.
    'a frame of the site reached before it loads, wired in its markup, typed in while it still loads': [
      ['sent by Enter', { what: 'kept', late: '1', attr: '1' }, 'typed', 'enter', ['block', 'redact']],
      ['sent by its Send', { what: 'kept', late: '1', attr: '1' }, 'typed', 'click', ['block', 'redact']],
    ],
    'a srcdoc frame whose script puts the composer in a closed root': [
      ['sent by its Send', { what: 'shadow', enter: '1' }, 'typed', 'click', ['block', 'redact']],
      ['sent by Enter', { what: 'shadow', enter: '1' }, 'typed', 'enter', ['block', 'redact']],
    ],
    'the editable body of a frame the page writes, sent by Enter': [
      ['written with document.write, design mode', { what: 'editor', write: '1', body: 'designMode', enter: '1' }, 'typed', 'enter', ['block', 'redact']],
      ['built in its first document, contenteditable', { what: 'editor', body: 'contenteditable', enter: '1' }, 'typed', 'enter', ['block', 'redact']],
    ],
  };

  for (const [group, cases] of Object.entries(AGAIN)) {
    it(group + ': every send judged, load after load', { timeout: 600000 }, async () => {
      const srv = server();
      let rule = 'block';
      const s = await openAssistant(browser, {
        fixture: 'frames.html', url: PAGE, route: srv.route,
        answer: (m) => (String(m.text || '').includes(CARD) ? RULES[rule](String(m.text)) : { effect: 'allow' }),
      });
      const you = await person(s);
      const failures = [];
      const rows = () => s.notes('send').map((n) => ({ text: flat(n.text), blocked: !!n.blocked, masked: !!n.masked }));
      try {
        for (const [where, query, how, press, rules] of cases) {
          for (rule of rules) {
            for (let n = 0; n < TIMES; n++) {
              const shape = SHAPES[n % SHAPES.length];
              const what = `${where}, ${rule}, ${shape}, send ${n + 1}`;
              srv.release();
              // The frame's load waits for the site's script.
              await s.page.goto(PAGE + '?' + new URLSearchParams({ ...query, shape }), query.late ? { waitUntil: 'domcontentloaded' } : {});
              s.messages.length = 0;
              s.answered.length = 0;
              srv.got.length = 0;
              srv.drafts.length = 0;
              const msg = 'card ' + CARD + ' n' + n;
              try {
                await you.click('box');
                if (how === 'pasted') {
                  await you.paste(msg);
                  await s.until(() => s.answered.some((a) => a.kind === 'paste'), 20000, 'the paste\'s verdict');
                  await s.page.waitForTimeout(300);
                  assert.equal(flat(await s.page.evaluate(() => window.composerText())), '', 'the refused paste is not in the box');
                  assert.ok(!srv.drafts.some((b) => b.includes('4111')), 'a draft carried the card');
                  continue;
                }
                await you.typeAtOnce(msg);
                await s.until(() => s.answered.some((a) => a.kind === 'type' && flat(a.text) === msg), 20000, 'the verdict');
                // The person's pause before sending.
                await s.page.waitForTimeout(300);
                if (press === 'enter') await you.enter();
                else await you.click('send');
                if (rule === 'block') await s.until(() => rows().length > 0, 20000, 'the row');
                else await s.until(() => srv.got.length > 0 && rows().length > 0, 20000, 'the send and its row');
                await s.page.waitForTimeout(400);
                await sentAsRuled(s, srv, rows(), rule, msg, 'card ' + RED + ' n' + n);
              } catch (e) {
                failures.push(what + ': ' + e.message.split('\n')[0] + ' rows=' + JSON.stringify(rows()) + ' got=' + JSON.stringify(srv.got) + ' messages=' + JSON.stringify(s.messages.map((m) => [m.id, m.kind, flat(m.text).slice(0, 40)])) + ' answered=' + s.answered.length);
              }
            }
          }
        }
        assert.deepEqual(s.errors.map(String), []);
      } finally {
        srv.release();
        await s.close();
      }
      assert.deepEqual(failures, []);
    });
  }
});
