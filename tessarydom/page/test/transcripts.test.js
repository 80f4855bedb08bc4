'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, plain, sleep, until } = require('./lib/harness');

const claudeThread = `<body>
  <div data-testid="user-message">what is my balance?</div>
  <div class="font-claude-message"><span class="sr-only">Claude said:</span>Your balance</div>
  <div class="font-claude-message">is 42.</div>
  <div class="font-claude-message"><p>Anything else?</p><img src="x.png"></div>
</body>`;

function gptTurns(n) {
  let html = '<body>';
  for (let i = 0; i < n; i++) {
    const role = i % 2 ? 'assistant' : 'user';
    html += `<div data-message-author-role="${role}" data-message-id="m${i}">turn ${i}</div>`;
  }
  return html + '</body>';
}

// A page's own origin as a fake server; every request is remembered.
function fakeOrigin(routes) {
  const seen = [];
  const fetch = async (url, init = {}) => {
    const u = new URL(url);
    seen.push({ url: u.href, auth: (init.headers || {}).Authorization || '' });
    const r = routes(u);
    if (!r) return { ok: false, status: 404, json: async () => ({}) };
    return { ok: r.status === undefined || r.status < 300, status: r.status || 200, json: async () => r.body };
  };
  return { seen, before: (w) => { w.fetch = fetch; } };
}

function gptConversation(lines) {
  const mapping = { root: { id: 'root', parent: null, message: null } };
  let parent = 'root';
  lines.forEach((l, i) => {
    const id = 'n' + i;
    mapping[id] = { id, parent, message: { author: { role: l.role }, content: { content_type: l.type || 'text', parts: l.parts } } };
    parent = id;
  });
  return { current_node: parent, mapping };
}

describe('transcripts and sessions', () => {
  afterEach(assertClean);

  it('a reply drawn in several elements is one line at its first element, without screen-reader labels', () => {
    const p = makePage({ url: 'https://claude.ai/chat/abcdefghijkl', html: claudeThread, config: { watch: ['claude.ai'] } });
    const turns = p.qv.turnList();
    assert.equal(turns.length, 4);
    p.qv.recordTurn(turns[3]);
    const notes = p.notes('transcript');
    assert.equal(notes.length, 1);
    assert.deepEqual(
      [notes[0].role, notes[0].text, notes[0].messageId, notes[0].pos, notes[0].conversation, notes[0].unstoppable],
      ['assistant', 'Your balance\n\nis 42.\n\nAnything else?', '#1', 2, 'abcdefghijkl', true],
    );
    p.qv.recordTurn(turns[1]);  // the same run, nothing longer: not filed again
    assert.equal(p.notes('transcript').length, 1);
    const t = plain(p.qv.threadLines());
    assert.deepEqual(t.lines.map((l) => [l.role, l.pos, l.attach, l.empty]), [['user', 1, false, false], ['assistant', 2, true, false]]);
  });

  it('a growing turn is filed again only when longer; a tuned host without its markup reads by position', () => {
    const p = makePage({ url: 'https://chatgpt.com/c/abcdefghijkl', html: gptTurns(2) });
    const a = p.qv.turnList()[1];
    const lengths = [10, 500, 100, 500, 501];
    for (const n of lengths) {
      a.textContent = 'x'.repeat(n);
      p.qv.recordTurn(a);
    }
    assert.deepEqual(p.notes('transcript').map((n) => n.text.length), [10, 500, 501]);

    const g = makePage({ url: 'https://chatgpt.com/', html: '<body><div class="prose">q</div><div class="prose">a</div><div class="prose">q2</div></body>' });
    assert.deepEqual(plain(g.qv.turnList().map((el, i) => g.qv.turnSide(el, i))), ['user', 'assistant', 'user']);
  });

  it('a long thread is sent as its last 300 lines, and the same thread only once', () => {
    const p = makePage({ url: 'https://example.com/c/abcdefghijkl', html: gptTurns(350), config: { watch: ['example.com'] } });
    p.qv.snapshot();
    p.qv.snapshot();
    const s = p.notes('session');
    assert.equal(s.length, 1);
    assert.equal(s[0].lines.length, 300);
    assert.equal(s[0].complete, false);
    assert.equal(s[0].lines[0].pos, 51);
    assert.ok(p.notes('trace').some((n) => n.text === 'session: the thread, 300 line(s), trimmed'));
  });

  it('the assistant\'s own endpoint is used when it has every line the page shows, and only on this origin', async () => {
    let apiLines = [{ role: 'user', parts: ['turn 0'] }];
    const origin = fakeOrigin((u) => {
      if (u.pathname === '/api/auth/session') return { body: { accessToken: 'tok' } };
      if (u.pathname === '/backend-api/conversation/abcdefghijkl') return { body: gptConversation(apiLines) };
      return null;
    });
    const p = makePage({ url: 'https://chatgpt.com/c/abcdefghijkl', html: gptTurns(2), before: origin.before });
    p.qv.snapshot();
    await until(() => p.notes('session').length === 1, 2000, 'session from the page');
    assert.ok(p.notes('trace').some((n) => n.text === 'session: the thread, 2 line(s) [dom]'));

    apiLines = [
      { role: 'system', parts: ['hidden'] },
      { role: 'user', parts: ['turn 0', { asset: 'x' }] },
      { role: 'user', type: 'user_editable_context', parts: ['profile'] },
      { role: 'assistant', parts: ['turn 1, longer from the server'] },
    ];
    p.doc.body.lastChild.textContent = 'turn 1 changed';  // a new mark
    p.qv.snapshot();
    await until(() => p.notes('session').length === 2, 2000, 'session from the endpoint');
    const s = plain(p.notes('session')[1]);
    assert.deepEqual(s.lines.map((l) => [l.role, l.text, l.attach, l.pos]), [['user', 'turn 0', true, 1], ['assistant', 'turn 1, longer from the server', false, 2]]);
    assert.ok(origin.seen.every((r) => r.url.startsWith('https://chatgpt.com/')));
    assert.ok(origin.seen.some((r) => r.auth === 'Bearer tok'));
  });

  it('a turn that settles is filed after the page stops changing it', async () => {
    const p = makePage({ url: 'https://chatgpt.com/c/abcdefghijkl', html: '<body></body>' });
    const el = p.doc.createElement('div');
    el.setAttribute('data-message-author-role', 'user');
    el.setAttribute('data-message-id', 'm0');
    el.textContent = 'hello there';
    p.doc.body.appendChild(el);
    await sleep(600);
    el.textContent = 'hello there, again';
    await until(() => p.notes('transcript').length === 1, 2500, 'transcript note');
    assert.equal(p.notes('transcript')[0].text, 'hello there, again');
    await until(() => p.notes('session').length === 1, 2500, 'session note');
  });

  it('a spoken turn during a call is filed once as a send; clearing the thread mints a new id', async () => {
    const p = makePage({ url: 'https://chatgpt.com/', html: gptTurns(2) });
    p.qv.CALL.live = true;
    const first = p.qv.convId();
    p.qv.recordTurn(p.qv.turnList()[0]);  // first reading: still growing
    assert.equal(p.notes('send').length, 0);
    await until(() => p.notes('send').length === 1, 4000, 'spoken turn');
    assert.deepEqual([p.notes('send')[0].via, p.notes('send')[0].text, p.notes('send')[0].pos], ['call', 'turn 0', 1]);
    p.qv.recordTurn(p.qv.turnList()[0]);
    await sleep(50);
    assert.equal(p.notes('send').length, 1);

    p.qv.clearedCheck();
    p.doc.body.innerHTML = '';
    p.qv.clearedCheck();
    assert.notEqual(p.qv.convId(), first);
  });
});
