'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage } = require('./lib/harness');

function setNavigator(w, props) {
  for (const [k, v] of Object.entries(props)) Object.defineProperty(w.navigator, k, { value: v, configurable: true });
}

describe('page identity', () => {
  afterEach(assertClean);

  it('conversation ids from the address, the page, or minted per path', () => {
    const cases = [
      { path: '/c/abcdefghijkl', want: 'abcdefghijkl' },
      { path: '/chat/s/abc_DEF-1234', want: 'abc_DEF-1234' },
      { path: '/g/g-project/c/0123456789ab/x', want: '0123456789ab' },
      { path: '/app/0123456789abcdef', want: '0123456789abcdef' },
      { path: '/c/abcdefghijk', attr: 'conv-from-page', want: 'conv-from-page' },
      { path: '/c/abcdefghijk', attr: 'WEB:placeholder', want: /^new:[0-9a-z]{1,13}$/ },
      { path: '/c/abcdefghijk', want: /^new:[0-9a-z]{1,13}$/ },
    ];
    for (const c of cases) {
      const html = c.attr ? `<body><div data-conversation-id="${c.attr}"></div></body>` : '<body></body>';
      const p = makePage({ url: 'https://chatgpt.com' + c.path, html });
      const got = p.qv.convId();
      if (typeof c.want === 'string') assert.equal(got, c.want, c.path);
      else assert.match(got, c.want, c.path);
    }
  });

  it('a minted id stays until the path changes', () => {
    const p = makePage({ url: 'https://chatgpt.com/' });
    const first = p.qv.convId();
    assert.match(first, /^new:/);
    assert.equal(p.qv.convId(), first);
    p.w.history.pushState({}, '', '/somewhere-else');
    const second = p.qv.convId();
    assert.match(second, /^new:/);
    assert.notEqual(second, first);
    assert.equal(p.qv.convId(), second);
  });

  it('the browser reported: the copy\'s own word outside the Chromium family, else probed', () => {
    const edgeUA = 'Mozilla/5.0 (Macintosh) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0';
    const cases = [
      { browser: 'firefox', ua: edgeUA, want: 'firefox' },
      { browser: 'chromium', ua: edgeUA, want: 'edge' },
      { browser: 'chrome', ua: 'Mozilla/5.0 Chrome/120.0 OPR/99.0', want: 'opera' },
      { browser: 'chromium', ua: 'Mozilla/5.0 Chrome/120.0', brands: ['Not A Brand', 'Chromium', 'Google Chrome'], want: 'chrome' },
      { browser: 'chromium', ua: 'Mozilla/5.0 Chrome/120.0', brands: ['Chromium', 'Microsoft Edge'], want: 'edge' },
      { browser: 'chrome', ua: 'Mozilla/5.0 Chrome/120.0', brands: ['Chromium'], want: 'chromium' },
      { browser: 'chromium', ua: 'Mozilla/5.0 Chrome/120.0', want: 'chromium' },
    ];
    for (const c of cases) {
      const p = makePage({
        browser: c.browser,
        before: (w) => setNavigator(w, {
          userAgent: c.ua,
          userAgentData: c.brands ? { brands: c.brands.map((brand) => ({ brand, version: '1' })), platform: 'Windows' } : undefined,
        }),
      });
      assert.equal(p.qv.qvBrowserLive(), c.want, JSON.stringify(c));
    }
  });

  it('the system: read from the platform, else the copy\'s own', () => {
    const cases = [
      { platform: 'Win32', want: 'windows' },
      { platform: 'MacIntel', want: 'mac' },
      { platform: 'Linux x86_64', want: 'linux' },
      { platform: 'X11', want: 'linux' },
      { platform: '', system: 'windows', want: 'windows' },
    ];
    for (const c of cases) {
      const p = makePage({ system: c.system, before: (w) => setNavigator(w, { platform: c.platform }), answer: () => null });
      p.qv.note({ kind: 'trace', text: 'x' });
      assert.equal(p.notes()[0].os, c.want, JSON.stringify(c));
    }
  });

  it('which pages are watched, and where pictures are held', () => {
    const cases = [
      { host: 'chatgpt.com', watch: ['chatgpt.com'], watched: true },
      { host: 'www.chatgpt.com', watch: ['chatgpt.com'], watched: true },
      { host: 'notchatgpt.com', watch: ['chatgpt.com'], watched: false },
      { host: 'chatgpt.com', watch: [], watched: false },
      { host: 'claude.ai', watch: ['chatgpt.com', 'claude.ai'], watched: true },
    ];
    for (const c of cases) {
      const p = makePage({ url: `https://${c.host}/`, config: { watch: c.watch } });
      assert.equal(p.qv.WATCHED, c.watched, JSON.stringify(c));
    }
    const holds = [
      { hold: null, want: true },
      { hold: [], want: false },
      { hold: ['chatgpt.com'], want: true },
      { hold: ['claude.ai'], want: false },
    ];
    for (const c of holds) {
      const p = makePage({ url: 'https://chat.chatgpt.com/', config: { holdImages: c.hold } });
      assert.equal(p.qv.hostHolds(), c.want, JSON.stringify(c));
    }
    assert.equal(makePage({ url: 'https://gemini.google.com/' }).qv.CAN_CALL, false);
    assert.equal(makePage({ url: 'https://chatgpt.com/' }).qv.CAN_CALL, true);
  });

  it('account: reported only on a positive sign of the assistant\'s own markup', () => {
    const cases = [
      { host: 'chatgpt.com', html: '<div data-testid="workspace-switcher"></div>', want: 'corporate' },
      { host: 'chatgpt.com', html: '<div data-testid="account-menu"><span class="team-x"></span></div>', want: 'corporate' },
      { host: 'chatgpt.com', html: '<div data-testid="profile"></div>', want: undefined },
      { host: 'claude.ai', html: '<button aria-label="Switch ORGANIZATION"></button>', want: 'corporate' },
      { host: 'gemini.google.com', html: '<div aria-label="Workspace account"></div>', want: 'corporate' },
      { host: 'example.com', html: '<div data-testid="workspace"></div>', want: undefined },
    ];
    for (const c of cases) {
      const p = makePage({ url: `https://${c.host}/`, html: `<body>${c.html}</body>`, config: { watch: [c.host] } });
      p.qv.note({ kind: 'trace', text: 'x' });
      assert.equal(p.notes()[0].account, c.want, JSON.stringify(c));
    }
  });

  it('positions: the turn count plus one; a send at the last user turn showing its words', async () => {
    const html = `<body>
      <div data-message-author-role="user">first question</div>
      <div data-message-author-role="assistant">an answer</div>
      <div data-message-author-role="user">  second
        question here </div>
      <div data-message-author-role="assistant">another answer</div></body>`;
    const p = makePage({ url: 'https://chatgpt.com/', html });
    assert.equal(p.qv.turnPosition(), 5);
    assert.equal(p.qv.actPosition('second question'), 3);
    // Only the last user turn is looked at.
    assert.equal(p.qv.actPosition('first question'), 5);
    assert.equal(p.qv.actPosition('   '), 5);
    p.qv.note({ kind: 'send', text: 'second   question here' });
    p.qv.note({ kind: 'copy', text: 'second question here' });
    assert.deepEqual(p.notes().map((m) => m.pos), [3, 5]);
  });

  it('turn readers: tuned by host once their markup shows, generic before', async () => {
    const p = makePage({
      url: 'https://claude.ai/chat/x',
      config: { watch: ['claude.ai'] },
      html: '<body><div class="prose">q</div><div class="prose">a</div></body>',
    });
    assert.deepEqual([...p.qv.turnList()].map((el, i) => p.qv.turnSide(el, i)), ['user', 'assistant']);
    p.doc.body.innerHTML = '<div data-testid="user-message">q</div><div class="font-claude-response">a1</div><div class="font-claude-response">a2</div>';
    await new Promise((r) => setTimeout(r, 450));
    assert.deepEqual([...p.qv.turnList()].map((el, i) => p.qv.turnSide(el, i)), ['user', 'assistant', 'assistant']);
    // A wrapper that contains a turn is not itself a turn.
    const q = makePage({ html: '<body><div data-testid="conversation-turn"><div data-message-author-role="user">x</div></div></body>' });
    assert.equal(q.qv.turnList().length, 1);
    assert.equal(q.qv.turnList()[0].getAttribute('data-message-author-role'), 'user');
  });
});
