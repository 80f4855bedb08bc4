'use strict';
// A person at a page opened by lib/browser, through DevTools input events: the
// pointer and the keys come in as trusted input, with the focus moves and
// default actions a real person's have.

const VK = { Enter: 13, Tab: 9, Delete: 46, ' ': 32 };
const CODE = { Enter: 'Enter', Tab: 'Tab', Delete: 'Delete', ' ': 'Space' };
const TEXT = { Enter: '\r', Tab: '\t', ' ': ' ' };

// spot(which) gives the point to press for a name; by default the page's own
// window.spot, waited for until the page shows it.
async function person(s, { spot } = {}) {
  const cdp = await s.context.newCDPSession(s.page);
  const where = spot || ((which) =>
    s.until(() => s.page.evaluate((w) => window.spot && window.spot(w), which), 5000, 'the ' + which + ' on screen'));
  const mouse = (type, p, extra) => cdp.send('Input.dispatchMouseEvent', { type, x: p.x, y: p.y, ...extra });
  const keyEvent = (params) => cdp.send('Input.dispatchKeyEvent', params);
  const down = async (which) => {
    const p = await where(which);
    await mouse('mouseMoved', p);
    await mouse('mousePressed', p, { button: 'left', buttons: 1, clickCount: 1 });
    return p;
  };
  const up = (p) => mouse('mouseReleased', p, { button: 'left', buttons: 0, clickCount: 1 });
  const char = (ch) => [{ type: 'keyDown', key: ch, text: ch, unmodifiedText: ch }, { type: 'keyUp', key: ch }];
  return {
    click: async (which) => up(await down(which)),
    // The button held down until held() resolves.
    hold: async (which, held) => {
      const p = await down(which);
      await held();
      await up(p);
    },
    // A key with modifiers (2: Control); Enter, Tab and space type their
    // character too.
    key: async (key, modifiers = 0) => {
      const code = CODE[key] || 'Key' + key.toUpperCase();
      const vk = VK[key] || key.toUpperCase().charCodeAt(0);
      const commands = key === 'a' && modifiers === 2 ? ['selectAll'] : [];
      await keyEvent({ type: 'rawKeyDown', key, code, modifiers, windowsVirtualKeyCode: vk, commands });
      if (TEXT[key]) await keyEvent({ type: 'char', key, text: TEXT[key] });
      await keyEvent({ type: 'keyUp', key, code, modifiers, windowsVirtualKeyCode: vk });
    },
    // Enter as one key down carrying its character.
    enter: async () => {
      await keyEvent({ type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r', unmodifiedText: '\r' });
      await keyEvent({ type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
    },
    // Ctrl+V with the text on the clipboard.
    paste: async (text) => {
      await s.page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await keyEvent({ type: 'rawKeyDown', key: 'v', code: 'KeyV', modifiers: 2, windowsVirtualKeyCode: 86, commands: ['paste'] });
      await keyEvent({ type: 'keyUp', key: 'v', code: 'KeyV', modifiers: 2, windowsVirtualKeyCode: 86 });
    },
    // The words come in as typed input, the last one key by key (a site may
    // take its copy of the text at each keyup).
    type: async (text) => {
      const at = text.lastIndexOf(' ') + 1;
      await cdp.send('Input.insertText', { text: text.slice(0, at) });
      for (const ch of text.slice(at)) for (const e of char(ch)) await keyEvent(e);
    },
    // Every character a key, each waited for.
    typeKeys: async (text) => {
      for (const ch of text) for (const e of char(ch)) await keyEvent(e);
    },
    // Every character a key, sent without waiting for each answer (the
    // browser takes them in order).
    typeAtOnce: async (text) => {
      await Promise.all([...text].flatMap((ch) => char(ch).map(keyEvent)));
    },
  };
}

module.exports = { person };
