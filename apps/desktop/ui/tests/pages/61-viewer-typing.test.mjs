// Typing through an input method: Chromium's own composition and commit (as an input method
// editor or a compose key gives them), between keys typed on the keyboard.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, until } from '../browser.mjs';
import { openWithPicture } from './viewer-kit.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Records as short texts: "KeyHv" for a key down, "KeyH^" for its release, "«ü»" for text.
const shortText = (r) => (r.t === 'key' ? `${r.code}${r.down ? 'v' : '^'}` : r.t === 'text' ? `«${r.text}»` : r.t);
const keys = (...codes) => codes.flatMap((c) => [`${c}v`, `${c}^`]);

test('text an input method composes or commits goes as text, once, between the keys around it', async () => {
  const v = await openWithPicture(browser);
  const { page } = v;
  try {
    const cdp = await page.context().newCDPSession(page);
    // A composition shown and changed, then committed.
    const compose = async (...steps) => {
      for (const text of steps.slice(0, -1)) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
      await cdp.send('Input.insertText', { text: steps.at(-1) });
    };
    // "Hello Grüße € αβγ 日本": ü composed, ß committed at once (a compose key), € composed, αβγ
    // and 日本 composed over several steps.
    await page.keyboard.type('Hello Gr');
    await compose('¨', 'ü');
    await cdp.send('Input.insertText', { text: 'ß' });
    await page.keyboard.type('e ');
    await compose('e', '€');
    await page.keyboard.type(' ');
    await compose('α', 'αb', 'αβ', 'αβg', 'αβγ');
    await page.keyboard.type(' ');
    await compose('に', 'にほ', 'にほん', '日本', '日本');
    await page.keyboard.press('Enter');
    const want = [
      ...keys('KeyH', 'KeyE', 'KeyL', 'KeyL', 'KeyO', 'Space', 'KeyG', 'KeyR'),
      '«ü»',
      '«ß»',
      ...keys('KeyE', 'Space'),
      '«€»',
      ...keys('Space'),
      '«αβγ»',
      ...keys('Space'),
      '«日本»',
      ...keys('Enter'),
    ];
    await until('the records up to Enter', () => v.inputs().filter((r) => r.t !== 'move').map(shortText).at(-1) === 'Enter^');
    assert.deepEqual(v.inputs().filter((r) => r.t !== 'move').map(shortText), want);
    // Nothing stays behind in the field the keys go through.
    assert.equal(await page.evaluate(() => document.querySelector('.stage-keys').value), '');
    assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('stage-keys')));

    // While view only, a composition sends nothing.
    await v.tab.getByRole('button', { name: 'Controlling' }).click();
    const before = v.inputs().length;
    await compose('x', 'ŷ');
    await page.keyboard.type('q');
    await v.tab.getByRole('button', { name: 'View only' }).click();
    await page.keyboard.type('z');
    await until('the key after view only', () => v.inputs().some((r) => r.t === 'key' && r.code === 'KeyZ' && !r.down));
    assert.deepEqual(v.inputs().slice(before).map(shortText), keys('KeyZ'));
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});
