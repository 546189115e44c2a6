// The viewer in the program's own window, where the window decodes and draws the picture: the
// page asks for that at connect, tells the window where the picture goes and which of its boxes
// lie over it, takes the picture's size and figures from the window's records, and maps input
// as ever. In a browser the page decodes itself.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, until } from '../browser.mjs';
import { openViewer, session, stubDecoder } from './viewer-kit.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const inTheWindow = () => {
  window.tervalonDrawsPictures = true;
};

const places = (v) => v.bridge.callsOf('plugin:picture|place').map((c) => c.args);
const lastPlace = (v) => places(v).at(-1);

test('the window draws: the page reports the picture place, its boxes over it, the pointer and the figures', async () => {
  const v = await openViewer(browser, {
    init: inTheWindow,
    connected: session({ nativePicture: true }),
    handlers: { 'plugin:picture|place': () => null },
    viewport: { width: 1200, height: 800 },
  });
  const { page } = v;
  try {
    assert.equal(v.bridge.callsOf('connect')[0].args.picture, 'native');
    // No decoder of the page's own, and no key-frame requests from it: the window asks.
    assert.equal(v.keyframeRequests(), 0);

    // The canvas's place, clipped to the stage; nothing of the page over it yet.
    await until('a report', () => lastPlace(v)?.shown === true);
    const rects = await page.evaluate(() => {
      const box = (r) => ({ x: r.left, y: r.top, width: r.width, height: r.height });
      return {
        canvas: box(document.querySelector('.viewer canvas').getBoundingClientRect()),
        stage: box(document.querySelector('.viewer .stage').getBoundingClientRect()),
      };
    });
    let p = lastPlace(v);
    assert.equal(p.tab, 1);
    assert.deepEqual(p.element, rects.canvas);
    assert.deepEqual(p.clip, rects.stage);
    assert.deepEqual(p.overlays, []);
    assert.equal(p.cursor, null);

    // The window's first picture: the canvas takes its size (so pointer mapping stays), no figure yet.
    v.send({ kind: 'picture', width: 1280, height: 800, frames: 1, bytes: 5000, ms: 3 });
    await page.waitForFunction(() => document.querySelector('.viewer canvas').width === 1280);
    assert.equal(await page.evaluate(() => document.querySelector('.viewer canvas').height), 800);
    // A record of a second's pictures gives the toolbar's figures.
    v.send({ kind: 'picture', width: 1280, height: 800, frames: 30, bytes: 250000, ms: 1000 });
    await v.tab.locator('.stats', { hasText: '1280×800 · 30 fps · 2000 kbit/s' }).waitFor();

    // The chat panel takes its width from the picture: the place narrows and leaves it uncovered.
    const wide = lastPlace(v).element;
    await v.tab.getByRole('button', { name: /^Chat/ }).click();
    const panel = await v.tab.locator('aside.chat-panel').boundingBox();
    await until('the narrower place in a report', () => lastPlace(v).element.width < wide.width);
    p = lastPlace(v);
    assert.ok(p.element.x + p.element.width <= panel.x + 0.5, JSON.stringify({ place: p.element, panel }));
    await v.tab.locator('aside.chat-panel').getByTitle('Close').click();
    await until('the full width again', () => lastPlace(v).element.width === wide.width);

    // The actions menu lies over the picture: the window leaves it uncovered.
    await v.tab.getByRole('button', { name: 'Actions ▾' }).click();
    const menu = await v.tab.locator('.menu[role="menu"]').boundingBox();
    await until('the menu in a report', () => lastPlace(v).overlays.length > 0);
    p = lastPlace(v);
    const o = p.overlays.find((b) => Math.abs(b.x - menu.x) < 1 && Math.abs(b.width - menu.width) < 1);
    assert.ok(o, JSON.stringify({ overlays: p.overlays, menu }));
    await v.tab.getByRole('button', { name: 'Actions ▾' }).click();
    await until('the menu gone from the reports', () => lastPlace(v).overlays.length === 0);

    // The partner's pointer, while the mouse is away from the picture, as fractions.
    await page.mouse.move(5, 5);
    v.send({ kind: 'cursor', x: 0.25, y: 0.5, visible: true });
    await until('the pointer in a report', () => lastPlace(v).cursor !== null);
    assert.deepEqual(lastPlace(v).cursor, { x: 0.25, y: 0.5 });

    // A click in the middle of the picture maps through the window's picture size.
    const at = await page.evaluate(() => {
      const r = document.querySelector('.viewer canvas').getBoundingClientRect();
      const s = Math.min(r.width / 1280, r.height / 800);
      return [r.left + (r.width - 1280 * s) / 2 + 640 * s, r.top + (r.height - 800 * s) / 2 + 400 * s];
    });
    await page.mouse.move(...at);
    await page.mouse.down();
    await page.mouse.up();
    await until('the click', () => v.inputs().some((r) => r.t === 'button' && !r.down));
    const down = v.inputs().find((r) => r.t === 'button' && r.down);
    assert.ok(Math.abs(down.x - 0.5) < 0.002 && Math.abs(down.y - 0.5) < 0.002, JSON.stringify(down));

    // The window is made smaller: the report follows.
    const before = lastPlace(v).element;
    await page.setViewportSize({ width: 900, height: 700 });
    await until('a report of the new size', () => lastPlace(v).element.width !== before.width);
    assert.equal(lastPlace(v).shown, true);
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

test('in a browser the page decodes itself and never places a picture', async () => {
  const v = await openViewer(browser, { init: stubDecoder, handlers: { 'plugin:picture|place': () => null } });
  try {
    assert.equal('picture' in v.bridge.callsOf('connect')[0].args, false);
    await until('the key-frame request of the page decoder', () => v.keyframeRequests() === 1);
    assert.equal(places(v).length, 0);
  } finally {
    await v.close();
  }
});
