'use strict';
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { assertClean, makePage, sleep, until, key } = require('./lib/harness');

// A page with a fake microphone, peer connections and speech recogniser.
// The browser's getUserMedia is counted; tracks are event targets that end.
function voicePage(answer, opts = {}) {
  const fake = { asked: 0, streams: [] };
  const p = makePage({
    html: '<!doctype html><html><body><textarea id="t"></textarea><button id="dict" aria-label="Start dictation">mic</button></body></html>',
    answer,
    ...opts,
    before: (w) => {
      const track = () => {
        const t = new w.EventTarget();
        t.kind = 'audio';
        t.readyState = 'live';
        t.stop = function () { this.readyState = 'ended'; };
        return t;
      };
      Object.defineProperty(w.navigator, 'mediaDevices', {
        value: {
          getUserMedia: async (c) => {
            fake.asked++;
            const tracks = c.audio ? [track()] : [];
            const stream = { getAudioTracks: () => tracks, tracks };
            fake.streams.push(stream);
            return stream;
          },
        },
      });
      w.RTCPeerConnection = class { addTrack() { return {}; } addTransceiver() { return {}; } };
      w.webkitSpeechRecognition = class extends w.EventTarget {};
    },
  });
  p.fake = fake;
  p.mic = (c = { audio: true }) => p.w.navigator.mediaDevices.getUserMedia(c);
  return p;
}

describe('microphone and calls', { timeout: 60000 }, () => {
  afterEach(assertClean);

  it('the door: dictation or a call by where it is asked for and what the page did just before', async () => {
    const cases = [
      { name: 'no peer connection', url: 'https://chatgpt.com/', peerAgo: null, via: 'dictation', call: false },
      { name: 'a peer connection 1 s before', url: 'https://chatgpt.com/', peerAgo: 1000, via: undefined, call: true },
      { name: 'a peer connection 3 s before', url: 'https://chatgpt.com/', peerAgo: 3000, via: 'dictation', call: false },
      // Where every microphone is dictation, a track joining a connection is no call.
      { name: 'a host without calls', url: 'https://gemini.google.com/app', peerAgo: 1000, via: 'dictation', call: false, join: true },
    ];
    for (const c of cases) {
      const realNow = Date.now;
      const p = voicePage(() => ({ effect: 'allow' }), { url: c.url, config: { watch: ['chatgpt.com', 'gemini.google.com'] } });
      let pc = null;
      if (c.peerAgo !== null) {
        p.w.Date.now = () => realNow() - c.peerAgo;
        pc = new p.w.RTCPeerConnection();
        p.w.Date.now = realNow;
      }
      const stream = await p.mic();
      assert.equal(p.fake.asked, 1, c.name);
      const door = p.asks('voice');
      assert.equal(door.length, 1, c.name);
      assert.equal(door[0].via, c.via, c.name);
      if (c.join) pc.addTrack(stream.tracks[0]);
      await sleep(20);
      assert.equal(p.asks('voice').length, 1, c.name + ': no second ask');
      assert.equal(p.qv.CALL.live, c.call, c.name);
      stream.tracks[0].stop();
      assert.deepEqual(p.notes('voice').map((n) => [n.seconds, n.unstoppable]), c.call ? [[1, true]] : [], c.name);
      assert.equal(p.qv.MIC.open, 0, c.name);
    }
  });

  it('a refusal at the door fails the request as a refused prompt would, with the card for what was asked', async () => {
    const cases = [
      { name: 'dictation', peer: false, card: 'Speaking your message is not allowed here.' },
      { name: 'call', peer: true, card: 'This site was not allowed to use your microphone.' },
    ];
    for (const c of cases) {
      const p = voicePage(() => ({ effect: 'block' }));
      if (c.peer) new p.w.RTCPeerConnection();
      const err = await p.mic().then(() => null, (e) => e);
      assert.equal(err.name, 'NotAllowedError', c.name);
      assert.equal(err.message, 'Permission denied');
      assert.ok(err instanceof p.w.DOMException);
      assert.equal(p.fake.asked, 0, c.name);
      assert.ok(p.cards()[0].text.startsWith('This was not sent' + c.card), p.cards()[0].text);
    }
    // A request for a camera alone goes straight to the browser.
    const p = voicePage(() => ({ effect: 'block' }));
    await p.mic({ video: true });
    assert.equal(p.fake.asked, 1);
    assert.equal(p.asks().length, 0);
  });

  it('a dictation microphone that joins a peer connection is asked about as a call; refused, its track is stopped', async () => {
    for (const refuse of [true, false]) {
      const p = voicePage((m) => (refuse && m.kind === 'voice' && !m.via ? { effect: 'block' } : { effect: 'allow' }));
      const stream = await p.mic();
      await sleep(30);
      new p.w.RTCPeerConnection().addTransceiver(stream.tracks[0]);
      await until(() => p.asks('voice').length === 2, 1000, 'the call\'s ask');
      await sleep(20);
      assert.deepEqual(p.asks('voice').map((a) => a.via), ['dictation', undefined]);
      assert.equal(stream.tracks[0].readyState, refuse ? 'ended' : 'live');
      assert.equal(p.qv.CALL.live, !refuse);
      if (refuse) assert.ok(p.cards()[0].text.includes('This site was not allowed to use your microphone.'));
      // A kind word in place of a track brings no microphone.
      new p.w.RTCPeerConnection().addTransceiver('audio');
      await sleep(20);
      assert.equal(p.asks('voice').length, 2);
      if (!refuse) stream.tracks[0].stop();
    }
  });

  it('a call ends once, at the first of its ends, and is noted with its seconds', async () => {
    const cases = [
      { name: 'track ended', end: (p, s) => { s.tracks[0].readyState = 'ended'; s.tracks[0].dispatchEvent(new p.w.Event('ended')); } },
      { name: 'stop', end: (p, s) => s.tracks[0].stop() },
      { name: 'page hidden', end: (p) => {
        Object.defineProperty(p.doc, 'visibilityState', { value: 'hidden', configurable: true });
        p.doc.dispatchEvent(new p.w.Event('visibilitychange'));
      } },
      // Nothing says so: the check every 2 s finds no live track.
      { name: 'found by the check', end: (p, s) => { s.tracks[0].readyState = 'ended'; }, check: true },
    ];
    for (const c of cases) {
      const p = voicePage(() => ({ effect: 'allow' }));
      new p.w.RTCPeerConnection();
      const stream = await p.mic();
      assert.equal(p.qv.callWasLive(), true);
      c.end(p, stream);
      await until(() => p.notes('voice').length === 1, 4000, c.name);
      stream.tracks[0].stop();
      await sleep(10);
      const notes = p.notes('voice');
      assert.equal(notes.length, 1, c.name);
      if (c.check) assert.ok(notes[0].seconds >= 2, c.name);
      else assert.equal(notes[0].seconds, 1, c.name);
      assert.equal(p.qv.CALL.live, false);
      // Turns spoken just after the call still count as the call's.
      assert.equal(p.qv.callWasLive(), true, c.name);
    }
  });
});

describe('dictation', { timeout: 60000 }, () => {
  afterEach(assertClean);

  it('the recogniser: final words asked when long enough, the microphone marked while it listens', async () => {
    const p = voicePage((m) => (m.text.includes('secret') ? { effect: 'block' } : { effect: 'allow' }));
    const r = new p.w.webkitSpeechRecognition();
    assert.ok(r instanceof p.w.EventTarget);
    const result = (index, ...parts) => {
      const e = new p.w.Event('result');
      e.resultIndex = index;
      e.results = parts.map(([t, fin]) => Object.assign([{ transcript: t }], { isFinal: fin }));
      return e;
    };
    r.dispatchEvent(new p.w.Event('start'));
    r.dispatchEvent(new p.w.Event('start'));
    assert.equal(p.qv.MIC.open, 1);
    r.dispatchEvent(result(0, ['short', true]));
    r.dispatchEvent(result(0, ['the secret ', true], ['plan', true], ['and more', false]));
    // Only the results this event brings: the first is not asked again.
    r.dispatchEvent(result(1, ['the secret ', true], ['is out', true]));
    await until(() => p.cards().length === 1, 1000, 'card');
    assert.deepEqual(p.asks('send').map((a) => [a.text, a.via]), [['the secret plan', 'dictation']]);
    assert.ok(p.cards()[0].text.startsWith('This was not sentThat was recorded.'));
    r.dispatchEvent(new p.w.Event('audioend'));
    r.dispatchEvent(new p.w.Event('end'));
    assert.equal(p.qv.MIC.open, 0);
    assert.ok(p.qv.MIC.closedAt > 0);
  });

  it('the dictate button: which labels open the window, and typing closes it at once', async () => {
    const labels = [
      ['Start dictation', true], ['Dictate', true], ['Dikte et', true], ['Diktat starten', true], ['音声入力', true], ['Dyktuj', true],
      ['Predict next word', false], ['Voice mode', false],
    ];
    for (const [label, opens] of labels) {
      const p = voicePage(() => ({ effect: 'allow' }));
      const b = p.doc.getElementById('dict');
      b.setAttribute('aria-label', label);
      b.click();
      assert.equal(p.qv.MIC.open, opens ? 1 : 0, label);
    }
    const p = voicePage(() => ({ effect: 'allow' }));
    const ta = p.doc.getElementById('t');
    p.doc.getElementById('dict').click();
    p.doc.getElementById('dict').click();
    assert.equal(p.qv.MIC.open, 1, 'a second press replaces the window');
    assert.equal(p.qv.viaOf(ta, ta, 'spoken words'), 'dictation');
    key(p.w, ta, 'Enter');
    key(p.w, ta, 'v', { ctrlKey: true });
    assert.equal(p.qv.MIC.open, 1, 'keys that are not typing leave it open');
    key(p.w, ta, 'a');
    assert.deepEqual([p.qv.MIC.open, p.qv.MIC.closedAt], [0, 0]);
    assert.equal(p.qv.viaOf(ta, ta, 'spoken words'), '');
  });
});
