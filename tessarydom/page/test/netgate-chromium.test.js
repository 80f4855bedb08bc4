'use strict';
// The network gate, library reads and the microphone in Chromium: the page's
// own requests go to routed origins (nothing leaves the machine), the fake
// microphone Chromium offers to tests, and a speech recogniser made by an
// init script.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openAssistant } = require('./lib/browser');

const CARD = '4111 1111 1111 1111';
const RED = '[REDACTED:card]';

// The fake agent: a card is redacted (as the agent sends a redaction: a
// warning with the replacement text), "refuse me" blocked, the rest allowed.
function agent(m) {
  const text = String(m.text || '');
  if (m.kind === 'send' && text.includes(CARD)) return { effect: 'warn', text: text.split(CARD).join(RED), found: ['card'] };
  if (m.kind === 'send' && text.includes('refuse me')) return { effect: 'block', found: ['keyword'] };
  return { effect: 'allow' };
}

// A routed server for the page's requests: what reached it, by path.
function server() {
  const got = [];
  const route = (route, u) => {
    if (u.hostname !== 'chatgpt.com') return undefined;
    got.push({ path: u.pathname, body: route.request().postData(), auth: route.request().headers().authorization });
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
  };
  return { got, route };
}

describe('network gate and microphone in Chromium', { timeout: 120000 }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });

  async function done(s) {
    assert.deepEqual(s.errors.map(String), []);
    await s.close();
  }

  it('a message the page\'s own script sends is judged before it leaves, by fetch and by request object', async () => {
    const srv = server();
    const s = await openAssistant(browser, { answer: agent, fixture: 'netchat.html', route: srv.route });
    const conv = () => srv.got.filter((g) => g.path === '/backend-api/conversation');

    // Redacted: the server receives the marker, never the number.
    assert.equal(await s.page.evaluate((t) => window.post(t), 'pay with ' + CARD + ' please'), 'sent:200:ok');
    assert.equal(JSON.parse(conv()[0].body).messages[0].content.parts[0], 'pay with ' + RED + ' please');
    assert.ok(!conv()[0].body.includes('4111'));
    // Refused: the request never reaches the server and fails as a cancelled one.
    assert.equal(await s.page.evaluate(() => window.post('please refuse me')), 'failed:AbortError:The user aborted a request.');
    assert.equal(conv().length, 1);
    await s.card('A rule stopped this message.');

    // The batch form through the request object, spaces written as "+".
    assert.equal(await s.page.evaluate((t) => window.postBatch(t), 'card ' + CARD + ' (ok)!'), 'sent:200:ok');
    const batch = srv.got.find((g) => g.path === '/batchexecute');
    const sent = JSON.parse(JSON.parse(new URLSearchParams(batch.body).get('f.req'))[1])[0][0];
    assert.equal(sent, 'card ' + RED + ' (ok)!');
    assert.equal(await s.page.evaluate(() => window.postBatch('refuse me too')), 'aborted');
    assert.equal(srv.got.filter((g) => g.path === '/batchexecute').length, 1);

    const rows = s.notes('send');
    assert.deepEqual(rows.map((n) => [n.masked, n.blocked]), [[true, undefined], [undefined, true], [true, undefined], [undefined, true]]);
    assert.equal(rows[0].text, 'pay with ' + CARD + ' please', 'the row names the words as they were caught');

    // Five presses of Enter on the same text are five rows.
    await s.page.click('#prompt-textarea');
    for (let i = 0; i < 5; i++) {
      await s.page.keyboard.type('hello again');
      await s.page.keyboard.press('Enter');
      await s.until(() => s.page.evaluate((n) => window.results.length === n, i + 1), 3000, 'send ' + (i + 1));
    }
    await s.page.waitForTimeout(600);
    assert.equal(s.notes('send').filter((n) => n.text === 'hello again').length, 5);
    assert.equal(conv().length, 6);
    await done(s);
  });

  it('the page\'s own same-origin frames send through the gate: about:blank, srcdoc and nested, fetch and request object', async () => {
    const srv = server();
    const s = await openAssistant(browser, {
      fixture: 'netchat.html', route: srv.route,
      answer: (m) => (m.kind === 'send' && String(m.text).includes(CARD) ? { effect: 'block', found: ['card'] } : { effect: 'allow' }),
    });
    // Each case makes a frame the way a page may, and sends the message with
    // that frame's own fetch or request object; resolves with what became of it.
    const sendIn = `(win, how, text) => {
      const body = JSON.stringify({ action: 'next', messages: [{ author: { role: 'user' }, content: { content_type: 'text', parts: [text] } }] });
      if (how === 'fetch') {
        return win.fetch('/backend-api/conversation', { method: 'POST', body })
          .then((r) => 'sent:' + r.status, (e) => 'failed:' + e.name + ':' + e.message + ':' + (e instanceof win.DOMException));
      }
      return new Promise((resolve) => {
        const x = new win.XMLHttpRequest();
        x.open('POST', '/backend-api/conversation');
        x.onload = () => resolve('sent:' + x.status);
        x.onabort = () => resolve('aborted');
        x.onerror = () => resolve('error');
        x.send(body);
      });
    }`;
    const cases = {
      // The frame's window taken from the element, and by index straight after it went in.
      'about:blank, contentWindow': `(text, how) => {
        const f = document.createElement('iframe');
        f.style.display = 'none';
        document.body.appendChild(f);
        return (${sendIn})(f.contentWindow, how, text);
      }`,
      'about:blank, by index': `(text, how) => {
        document.body.appendChild(document.createElement('iframe'));
        return (${sendIn})(window[window.length - 1], how, text);
      }`,
      'about:blank inside about:blank': `(text, how) => {
        const f = document.createElement('iframe');
        document.body.appendChild(f);
        const inner = f.contentDocument.createElement('iframe');
        f.contentDocument.body.appendChild(inner);
        return (${sendIn})(f.contentWindow[0], how, text);
      }`,
      // The srcdoc document's own script sends as it starts: in the frame's
      // first document (which keeps the window the frame was made with), and in
      // a later one (a window of its own, met before any load).
      'srcdoc, its own script': `(text, how) => new Promise((resolve) => {
        window.__frameDone = resolve;
        const f = document.createElement('iframe');
        f.srcdoc = '<script>(' + ${JSON.stringify(sendIn)} + ')(window, ' + JSON.stringify(how) + ', ' + JSON.stringify(text) + ').then(parent.__frameDone)<\/script>';
        document.body.appendChild(f);
      })`,
      'srcdoc replaced, its own script': `(text, how) => new Promise((resolve) => {
        window.__frameDone = resolve;
        const f = document.createElement('iframe');
        f.srcdoc = '<p>first</p>';
        f.onload = () => {
          f.onload = null;
          f.srcdoc = '<script>(' + ${JSON.stringify(sendIn)} + ')(window, ' + JSON.stringify(how) + ', ' + JSON.stringify(text) + ').then(parent.__frameDone)<\/script>';
        };
        document.body.appendChild(f);
      })`,
    };
    const conv = () => srv.got.filter((g) => g.path === '/backend-api/conversation');
    for (const [what, fn] of Object.entries(cases)) {
      for (const how of ['fetch', 'xhr']) {
        const name = what + ', ' + how;
        const refused = await s.page.evaluate(`(${fn})(${JSON.stringify('card ' + CARD + ' ' + name)}, ${JSON.stringify(how)})`);
        assert.equal(refused, how === 'fetch' ? 'failed:AbortError:The user aborted a request.:true' : 'aborted', name);
        // The same frame still talks to the site.
        assert.equal(await s.page.evaluate(`(${fn})(${JSON.stringify('hello from ' + name)}, ${JSON.stringify(how)})`), 'sent:200', name);
        assert.deepEqual(conv().map((g) => JSON.parse(g.body).messages[0].content.parts[0]).slice(-1), ['hello from ' + name], name);
      }
    }
    assert.ok(!conv().some((g) => g.body.includes('4111')), 'no card number reached the site');
    const blockedRows = s.notes('send').filter((n) => n.blocked === true);
    assert.equal(blockedRows.length, Object.keys(cases).length * 2);
    assert.ok(blockedRows.every((n) => n.url === 'https://chatgpt.com/c/fixture-conversation-1'), 'filed by the page itself');
    await s.card('This was not sent');
    await done(s);
  });

  it('a frame of the site with an address of its own keeps its own copy of the script', async () => {
    const fs = require('node:fs');
    const path = require('node:path');
    const embed = fs.readFileSync(path.join(__dirname, 'fixtures', 'assistant.html'));
    const s = await openAssistant(browser, {
      fixture: 'netchat.html',
      route: (route, u) => (u.pathname === '/embed' ? route.fulfill({ status: 200, contentType: 'text/html', body: embed }) : undefined),
      answer: () => ({ effect: 'allow' }),
    });
    // Put in by script, so the gate's watch over the document meets it while
    // the frame still shows its first, empty document.
    await s.page.evaluate(() => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.src = '/embed';
      f.onload = resolve;
      document.body.appendChild(f);
    }));
    const frame = s.page.frames().find((f) => f.url().endsWith('/embed'));
    await frame.evaluate(() => {
      const box = document.getElementById('prompt-textarea');
      box.focus();
      const dt = new DataTransfer();
      dt.setData('text/plain', 'pasted in the frame');
      box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true, composed: true }));
    });
    const [a] = await s.until(() => s.asks('paste').length && s.asks('paste'), 5000, 'the frame\'s own paste ask');
    assert.deepEqual([a.url, a.text], ['https://chatgpt.com/embed', 'pasted in the frame']);
    await done(s);
  });

  it('a library file is read back from the file store with the site\'s credential and asked about', async () => {
    const seen = [];
    const route = (route, u) => {
      const req = route.request();
      seen.push({ url: u.href, auth: req.headers().authorization });
      if (u.hostname === 'chatgpt.com' && u.pathname === '/backend-api/files/file-7/download') {
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ download_url: 'https://files.example.net/blob/7?sig=1' }) });
      }
      if (u.hostname === 'files.example.net') {
        const cors = { 'access-control-allow-origin': '*' };
        if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
        // The store will not serve a read that carries cookies; one without is served.
        const withCookies = seen.filter((x) => x.url.startsWith('https://files.example.net/')).length === 1;
        if (withCookies) return route.fulfill({ status: 403, headers: cors, body: 'no' });
        return route.fulfill({ status: 200, headers: cors, contentType: 'text/plain', body: 'budget: IBAN DE89370400440532013000' });
      }
      if (u.hostname === 'chatgpt.com') return route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
      return undefined;
    };
    const s = await openAssistant(browser, {
      fixture: 'netchat.html', route,
      answer: (m) => (m.kind === 'upload' ? { effect: 'warn', confirm: true, hold: 'lib-1', found: ['iban'] } : { effect: 'allow' }),
    });
    assert.equal(await s.page.evaluate(() => window.session()), 200);
    const file = { id: 'file-7', name: 'budget.txt', mime_type: 'text/plain', size: 40, source: 'library' };
    const result = s.page.evaluate((f) => window.post('see the file', [f]), file);
    const card = await s.card('Check before you use this file');
    assert.deepEqual(card.buttons, ['Send anyway', 'Cancel']);
    await s.page.keyboard.press('Enter'); // Cancel has the focus
    assert.equal(await result, 'failed:AbortError:The user aborted a request.');
    const [a] = s.asks('upload');
    assert.deepEqual([a.via, a.text, a.opaque], ['library', 'budget: IBAN DE89370400440532013000', undefined]);
    assert.deepEqual(s.notes('upload').map((n) => [n.hold, n.cancelled]), [['lib-1', true]]);
    // The credential went to the site's own files endpoint and nowhere else.
    const withAuth = seen.filter((x) => x.auth).map((x) => new URL(x.url).pathname);
    assert.deepEqual(withAuth, ['/backend-api/me', '/backend-api/files/file-7/download']);
    assert.equal(seen.some((x) => x.url.endsWith('/backend-api/conversation')), false);
    await done(s);
  });

  it('the microphone: dictation asked at the door, a call classified and timed, recogniser words asked', async () => {
    // A speech recogniser standing in for the browser's: start() brings one
    // final result and ends.
    const init = `(() => {
      class FakeRecognition extends EventTarget {
        start() {
          setTimeout(() => {
            this.dispatchEvent(new Event('start'));
            const e = new Event('result');
            const alt = { transcript: window.__spoken };
            e.resultIndex = 0;
            e.results = [Object.assign([alt], { isFinal: true }), Object.assign([{ transcript: ' not final' }], { isFinal: false })];
            this.dispatchEvent(e);
            this.dispatchEvent(new Event('end'));
          }, 10);
        }
      }
      window.webkitSpeechRecognition = FakeRecognition;
    })();`;
    let refuseCall = false;
    const s = await openAssistant(browser, {
      fixture: 'netchat.html', init,
      answer: (m) => {
        if (m.kind === 'send' && String(m.text).includes('secret')) return { effect: 'block' };
        if (m.kind === 'voice' && !m.via && refuseCall) return { effect: 'block' };
        return { effect: 'allow' };
      },
    });

    // The recogniser's final words; the page's own listener still hears them.
    const heard = await s.page.evaluate(() => new Promise((resolve) => {
      window.__spoken = 'the secret plan';
      const r = new window.webkitSpeechRecognition();
      r.addEventListener('result', (e) => resolve(e.results[0][0].transcript));
      r.start();
    }));
    assert.equal(heard, 'the secret plan');
    await s.card('That was recorded.');
    const [d] = s.asks('send');
    assert.deepEqual([d.via, d.text], ['dictation', 'the secret plan']);

    // A dictation microphone that joins a peer connection is asked about as a
    // call; refused, its tracks are stopped.
    refuseCall = true;
    const first = await s.page.evaluate(async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      window.__stream = stream;
      await new Promise((r) => setTimeout(r, 300));
      new RTCPeerConnection().addTrack(stream.getAudioTracks()[0], stream);
      return stream.getAudioTracks().length;
    });
    assert.equal(first, 1);
    await s.until(async () => (await s.page.evaluate(() => window.__stream.getAudioTracks()[0].readyState)) === 'ended', 3000, 'tracks stopped');
    assert.deepEqual(s.asks('voice').map((a) => a.via), ['dictation', undefined]);

    // Asked for right after the page made a peer connection: a call from the
    // door, with no second ask; its length is noted when it ends.
    refuseCall = false;
    await s.page.evaluate(async () => {
      new RTCPeerConnection();
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      await new Promise((r) => setTimeout(r, 300));
      stream.getAudioTracks()[0].stop();
    });
    await s.until(() => s.notes('voice').length === 1, 3000, 'call note');
    assert.deepEqual(s.asks('voice').map((a) => a.via), ['dictation', undefined, undefined]);
    const [n] = s.notes('voice');
    assert.deepEqual([n.seconds, n.unstoppable], [1, true]);
    await done(s);
  });
});
