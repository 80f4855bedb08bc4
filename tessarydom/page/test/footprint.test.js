'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, plain } = require('./lib/harness');

// The page's clock and timers under the test's hand: run(ms) moves time
// forward timer by timer, letting the page's promises settle in between.
function fakeClock(start = 1800000000000) {
  const c = { t: start, seq: 0, timers: new Map() };
  c.install = (w) => {
    w.setTimeout = (fn, ms, ...a) => {
      const id = ++c.seq;
      c.timers.set(id, { at: c.t + Math.max(0, Number(ms) || 0), fn: () => fn(...a) });
      return id;
    };
    w.setInterval = (fn, ms) => {
      const id = ++c.seq;
      const every = Math.max(1, Number(ms) || 0);
      const t = { at: c.t + every };
      t.fn = () => {
        t.at += every;
        c.timers.set(id, t);
        fn();
      };
      c.timers.set(id, t);
      return id;
    };
    w.clearTimeout = (id) => c.timers.delete(id);
    w.clearInterval = (id) => c.timers.delete(id);
    w.Date.now = () => c.t;
  };
  // Pages made with quick() answer in a microtask: a few turns of the event
  // loop settle them. Others answer on a real timer.
  c.real = true;
  const settle = async () => {
    for (let i = 0; i < 3; i++) {
      await new Promise((r) => setImmediate(r));
      if (c.real) await new Promise((r) => setTimeout(r, 0));
    }
  };
  c.run = async (ms, done) => {
    const end = c.t + ms;
    for (;;) {
      await settle();
      if (done && done()) return true;
      let next = null;
      for (const [id, t] of c.timers) if (!next || t.at < next[1].at) next = [id, t];
      if (!next || next[1].at > end) {
        c.t = end;
        await settle();
        return done ? !!done() : true;
      }
      c.t = Math.max(c.t, next[1].at);
      c.timers.delete(next[0]);
      next[1].fn();
    }
  };
  return c;
}

// A page whose __qvAsk records every message and answers at once.
function quick(clock, opts) {
  const messages = [];
  const p = makePage({
    ...opts,
    noAsk: true,
    before: (w) => {
      clock.install(w);
      clock.real = false;
      w.__qvAsk = (json) => {
        const m = JSON.parse(json);
        messages.push(m);
        if (m.id > 0) Promise.resolve().then(() => w.__qvVerdict(m.id, opts.answer(m)));
      };
      if (opts.before) opts.before(w);
    },
  });
  p.messages = messages;
  p.asks = (kind) => messages.filter((m) => m.id > 0 && m.kind === kind);
  p.notes = (kind) => messages.filter((m) => m.id === 0 && m.kind === kind);
  return p;
}

function response(status, body, headers = {}) {
  const h = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), String(v)]));
  return { ok: status >= 200 && status < 300, status, headers: { get: (k) => h[k.toLowerCase()] ?? null }, json: async () => body };
}

function conversationBody(i) {
  return { title: 'Conversation ' + i, mapping: { a: { message: { content: { parts: ['question ' + i] } } }, b: { message: { content: { parts: ['answer ' + i] } } } } };
}

describe('footprint scan and heartbeat', () => {
  afterEach(assertClean);

  it('the heartbeat asks 22 times in the first 30 seconds', async () => {
    const clock = fakeClock();
    const p = makePage({ before: clock.install, answer: () => ({ effect: 'allow' }) });
    await clock.run(30000);
    assert.equal(p.asks('alive').length, 22);
    assert.equal(p.asks('alive')[0].scanning, false);
  });

  it('an offer is shown once per ten minutes; Cancel notes declined and forgets it', async () => {
    const clock = fakeClock();
    const p = makePage({ url: 'https://chatgpt.com/', before: clock.install, answer: (m) => (m.kind === 'alive' ? { effect: 'allow', footprint: true } : { effect: 'allow' }) });
    await clock.run(600);
    const offers = () => p.cards().filter((c) => c.text.startsWith('Read what is already in this account?'));
    assert.equal(offers().length, 1);
    const at = p.qv.footLoad().at;
    await clock.run(5000);  // more heartbeats saying footprint: the offer is not redrawn
    assert.equal(p.qv.footLoad().at, at);
    offers()[0].button('Cancel').click();
    assert.deepEqual(p.notes('footprint').map((n) => n.via), ['declined']);
    assert.equal(p.qv.footLoad(), null);
    assert.equal(offers().length, 0);
  });

  it('a stop and an offer in one heartbeat answer: the scan stops and nothing is offered', async () => {
    const clock = fakeClock();
    const p = makePage({
      url: 'https://example.com/', config: { watch: ['example.com'] },
      before: (w) => {
        clock.install(w);
        w.sessionStorage.setItem('qv.footprint.v1', JSON.stringify({ q: [{ id: 'x', href: 'https://example.com/', n: 1 }, { id: 'y', href: 'https://example.com/', n: 2 }], at: 1, total: 2, t: clock.t }));
      },
      answer: (m) => (m.kind === 'alive' ? { effect: 'allow', stopScan: true, footprint: true } : { effect: 'allow' }),
    });
    await clock.run(600);
    assert.equal(p.asks('alive')[0].scanning, true);
    assert.deepEqual(p.notes('footprint').map((n) => [n.via, n.done, n.total]), [['off', 1, 2]]);
    assert.equal(p.qv.footLoad(), null);
    assert.equal(p.cards().length, 0);
  });

  it('a conversation goes in pieces of max(4096, maxAsk) units, the last one an ask', async () => {
    const s = { q: [{ id: 'c1', href: 'https://chatgpt.com/c/c1', t: 'T', n: 3 }, { id: 'c2', n: 4 }], at: 0, total: 2, miss: [{ id: 'm' }] };
    for (const [maxAsk, notes] of [[65536, 0], [4000, 2]]) {
      const p = makePage({ config: { maxAsk }, answer: (m) => (m.kind === 'footprint' ? { effect: 'allow', stopScan: true } : undefined) });
      const v = await p.qv.footSend(s.q[0], { words: 'w'.repeat(10000), turns: 2 }, s);
      assert.equal(v.stopScan, true);
      const pieces = p.messages.filter((m) => m.kind === 'footprint');
      assert.equal(pieces.length, notes + 1, String(maxAsk));
      assert.deepEqual(pieces.map((m) => [m.id > 0, m.last, m.seq]), pieces.map((_, i) => [i === notes, i === notes, i]));
      const last = pieces[pieces.length - 1];
      assert.deepEqual([last.conversation, last.title, last.done, last.total, last.left, last.turns], ['c1', 'T', 3, 2, 2, 2]);
      assert.equal(pieces.map((m) => m.text).join('').length, 10000);
    }
  });

  it('a refusal with Retry-After spends the window that long and at least triples the gap', () => {
    const clock = fakeClock();
    const p = makePage({ before: clock.install });
    assert.equal(p.qv.pace.gap, 1200);
    p.qv.paceRefused(90000);
    assert.equal(p.qv.pace.gap, 3600);
    assert.equal(p.qv.pace.resetAt, clock.t + 90000);
    assert.equal(p.qv.pace.hard, 1200);
    p.qv.paceRefused(0);
    assert.equal(p.qv.pace.gap, 10800);
    assert.equal(p.qv.pace.resetAt, clock.t + 60000);
    assert.deepEqual(plain(JSON.parse(p.w.localStorage.getItem('qv.foot.pace.chatgpt.com'))).gap, 10800);
  });

  it('a later document goes on from the pace an earlier run saved, not from the defaults', () => {
    const clock = fakeClock();
    const p = makePage({
      before: (w) => {
        clock.install(w);
        w.localStorage.setItem('qv.foot.pace.chatgpt.com', JSON.stringify({ gap: 5000, hard: 5000, rem: -1, resetAt: 0, cap: -1 }));
      },
    });
    p.qv.paceRefused(0);
    assert.deepEqual([p.qv.pace.gap, p.qv.pace.hard], [15000, 5000]);
    assert.equal(plain(JSON.parse(p.w.localStorage.getItem('qv.foot.pace.chatgpt.com'))).gap, 15000);
  });

  it('a page walk resumes once per load at the conversation in hand; a queue six minutes old is dropped', async () => {
    const q = [{ id: 'aaaaaaaaaaaa', href: 'https://example.com/c/aaaaaaaaaaaa', n: 1 }, { id: 'bbbbbbbbbbbb', href: 'https://example.com/c/bbbbbbbbbbbb', n: 2 }];
    const clock = fakeClock();
    const saved = (age) => (w) => {
      clock.install(w);
      w.sessionStorage.setItem('qv.footprint.v1', JSON.stringify({ q, at: 1, total: 2, home: 'https://example.com/', tries: 0, t: clock.t - age }));
    };
    const p = makePage({ url: 'https://example.com/c/aaaaaaaaaaaa', config: { watch: ['example.com'] }, before: saved(10000) });
    p.w.dispatchEvent(new p.w.PageTransitionEvent('pageshow', { persisted: false }));
    await clock.run(100);
    // Not the conversation in hand: one try counted and a navigation to it, not two.
    assert.equal(p.qv.footLoad().tries, 1);
    assert.equal(p.qv.footLoad().at, 1);

    const old = makePage({ url: 'https://example.com/c/aaaaaaaaaaaa', config: { watch: ['example.com'] }, before: saved(360000) });
    await clock.run(100);
    assert.equal(old.qv.footLoad(), null);
  });

  it('the fast path reads 400 of 450 conversations, paced, through a refusal, and reports the 50 left over', async () => {
    const clock = fakeClock();
    const seen = [];
    let refused = false;
    const fetch = async (url, init = {}) => {
      const u = new URL(url);
      seen.push({ origin: u.origin, path: u.pathname, at: clock.t, auth: (init.headers || {}).Authorization });
      if (u.pathname === '/api/auth/session') return response(200, { accessToken: 'tok' });
      if (u.pathname === '/backend-api/conversations') {
        const offset = Number(u.searchParams.get('offset'));
        const items = [];
        for (let i = offset; i < Math.min(offset + 100, 450); i++) items.push({ id: 'conv' + i, title: ' Title ' + i + ' ' });
        return response(200, { items });
      }
      const m = /^\/backend-api\/conversation\/conv(\d+)$/.exec(u.pathname);
      if (m) {
        if (m[1] === '10' && !refused) {
          refused = true;
          return response(429, {}, { 'Retry-After': '2' });
        }
        if (m[1] === '20') return response(404, {});
        return response(200, conversationBody(m[1]));
      }
      return response(404, {});
    };
    const p = quick(clock, {
      url: 'https://chatgpt.com/',
      before: (w) => { w.fetch = fetch; },
      answer: () => ({ effect: 'allow' }),
      config: { aliveEvery: 0 },
    });
    p.qv.footOffer();
    p.cards()[0].button('Start').click();
    const finished = await clock.run(30 * 60 * 1000, () => p.notes('footprint').some((n) => n.via === 'done'));
    assert.ok(finished, 'the run finished');
    const notes = p.notes('footprint');
    assert.deepEqual(notes.filter((n) => n.via).map((n) => [n.via, n.total, n.turns || 0]).filter((n) => n[0] !== 'wait'),
      [['start', 400, 0], ['done', 400, 50]]);
    const asks = p.asks('footprint');
    assert.equal(asks.length, 400);
    assert.deepEqual([asks[0].conversation, asks[0].title, asks[0].turns, asks[0].done, asks[0].text], ['conv0', 'Conversation 0', 2, 1, 'question 0\n\nanswer 0']);
    const gone = asks.find((a) => a.conversation === 'conv20');
    assert.deepEqual([gone.unread, gone.code, gone.text], [true, 404, '']);
    // Every request went to the page's own origin; reads were at least the floor apart.
    assert.ok(seen.every((r) => r.origin === 'https://chatgpt.com'));
    const reads = seen.filter((r) => r.path.startsWith('/backend-api/conversation/'));
    for (let i = 1; i < reads.length; i++) assert.ok(reads[i].at - reads[i - 1].at >= 500, 'paced');
    assert.ok(p.qv.pace.hard > 0, 'the refusal was remembered');
    assert.equal(p.qv.footLoad(), null);
  });

  it('Stop during a long retry wait ends the run within 200 ms with one off note', async () => {
    const clock = fakeClock();
    let reads = 0;
    const fetch = async (url) => {
      const u = new URL(url);
      if (u.pathname === '/api/auth/session') return response(200, { accessToken: 'tok' });
      if (u.pathname === '/backend-api/conversations') return response(200, { items: [{ id: 'conv0' }, { id: 'conv1' }] });
      reads++;
      return response(502, {});
    };
    const p = quick(clock, { url: 'https://chatgpt.com/', before: (w) => { w.fetch = fetch; }, answer: () => ({ effect: 'allow' }), config: { aliveEvery: 0 } });
    p.qv.footOffer();
    p.cards()[0].button('Start').click();
    // 502s back off along the ladder (and spend the pacing window); the wait
    // after the sixth is 30 s long.
    assert.ok(await clock.run(20 * 60000, () => reads === 6));
    await clock.run(5000);
    const panel = p.cards().find((c) => c.text.includes('Quorvel is reading this account'));
    panel.button('Stop').click();
    await clock.run(200);
    assert.deepEqual(p.notes('footprint').filter((n) => n.via !== 'wait').map((n) => n.via), ['start', 'off']);
    assert.equal(p.qv.footLoad(), null);
    await clock.run(120000);
    assert.equal(reads, 6);
    assert.equal(p.asks('footprint').length, 0);
  });
});
