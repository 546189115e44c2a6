// Input from the viewer: mouse, wheel, keys, view only and the releases, touch gestures and soft
// keys, and files dropped on the window.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, until } from '../browser.mjs';
import { openViewer, openWithPicture, session, stubDecoder } from './viewer-kit.mjs';

const shots = path.join(process.env.TERVALON_UI_WORK ?? '.', 'screenshots');
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const withPicture = (options) => openWithPicture(browser, options);

const near = (got, want) =>
  got.length === want.length &&
  got.every((g, i) => Object.keys(want[i]).every((k) => (typeof want[i][k] === 'number' ? Math.abs(g[k] - want[i][k]) < 0.002 : g[k] === want[i][k])));

test('mouse, wheel and keys become input records; releases on blur, hide and view only', async () => {
  // Tall enough for bars above and below the picture.
  const v = await withPicture({ viewport: { width: 920, height: 760 } });
  const { page } = v;
  try {
    const mouse = page.mouse;
    await mouse.move(...v.at(0.25, 0.5));
    await mouse.down();
    await mouse.move(...v.at(0.5, 0.5), { steps: 4 });
    // Out of the picture with the button held: positions beyond 0..1 still go.
    await mouse.move(v.at(0.5, 0)[0], v.pic.canvasTop - 5);
    await mouse.up();
    // Outside the picture (in the bar above it) without a button: nothing, not even a held button.
    await mouse.move(v.at(0.5, 0)[0], v.pic.canvasTop + 2);
    await mouse.down({ button: 'right' });
    await mouse.up({ button: 'right' });
    await mouse.move(...v.at(0.75, 0.25));
    await mouse.wheel(0, 100);
    await page.keyboard.down('ShiftLeft');
    await page.keyboard.press('KeyA');
    await page.keyboard.press('Tab');
    await page.keyboard.up('ShiftLeft');
    const aboveY = (v.pic.canvasTop - 5 - v.pic.top) / v.pic.height;
    const want = [
      { t: 'move', x: 0.25, y: 0.5 },
      { t: 'button', x: 0.25, y: 0.5, button: 0, down: true },
      { t: 'move', x: 0.5, y: aboveY },
      { t: 'button', x: 0.5, y: aboveY, button: 0, down: false },
      { t: 'move', x: 0.75, y: 0.25 },
      { t: 'wheel', x: 0.75, y: 0.25, dx: 0, dy: 100 },
      { t: 'key', code: 'ShiftLeft', down: true },
      { t: 'key', code: 'KeyA', down: true },
      { t: 'key', code: 'KeyA', down: false },
      { t: 'key', code: 'Tab', down: true },
      { t: 'key', code: 'Tab', down: false },
      { t: 'key', code: 'ShiftLeft', down: false },
    ];
    // Intermediate moves of the drag may be coalesced; compare without them.
    const got = () => v.inputs().filter((r, i, all) => !(r.t === 'move' && all[i + 1]?.t === 'move'));
    await until('the records', () => got().length >= want.length);
    assert.ok(near(got(), want), JSON.stringify(got()));
    assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('stage-keys')), 'Tab stayed on the stage');
    const calls = v.bridge.callsOf('send_input');
    assert.ok(calls.every((c) => c.args.tab === 1));

    // Held things go up when the window loses focus, when the page is hidden, on view only.
    const releases = [
      ['window blur', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
      [
        'page hidden',
        () =>
          page.evaluate(() => {
            Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
            document.dispatchEvent(new Event('visibilitychange'));
            delete document.visibilityState;
          }),
      ],
      ['pagehide', () => page.evaluate(() => window.dispatchEvent(new Event('pagehide')))],
      // The held button keeps the pointer on the canvas, so the toggle is clicked without it.
      ['view only', () => v.tab.getByRole('button', { name: 'Controlling' }).dispatchEvent('click')],
    ];
    for (const [name, release] of releases) {
      const n = v.inputs().length;
      await mouse.move(...v.at(0.5, 0.5));
      await mouse.down();
      await page.keyboard.down('ControlLeft');
      await until(`${name}: the press`, () => v.inputs().slice(n).some((r) => r.t === 'key' && r.code === 'ControlLeft' && r.down));
      await release();
      await until(`${name}: the release`, () => v.inputs().slice(n).some((r) => r.t === 'key' && r.code === 'ControlLeft' && !r.down));
      const tail = v.inputs().slice(-2);
      assert.ok(near(tail, [{ t: 'button', x: 0.5, y: 0.5, button: 0, down: false }, { t: 'key', code: 'ControlLeft', down: false }]), `${name}: ${JSON.stringify(tail)}`);
      if (name !== 'view only') {
        await mouse.up();
        await page.keyboard.up('ControlLeft');
      }
    }

    // View only: keys reach the page, wheels over the canvas are held back, nothing is sent.
    await page.keyboard.up('ControlLeft');
    await mouse.up();
    await v.tab.locator('.stage:not(.controlling)').waitFor();
    const n = v.inputs().length;
    const defaults = await page.evaluate(() => {
      const stage = document.querySelector('.stage');
      const canvas = document.querySelector('.viewer canvas');
      const key = new KeyboardEvent('keydown', { code: 'KeyB', key: 'b', bubbles: true, cancelable: true });
      stage.dispatchEvent(key);
      const wheel = new WheelEvent('wheel', { deltaY: 10, bubbles: true, cancelable: true, clientX: 400, clientY: 300 });
      canvas.dispatchEvent(wheel);
      return { key: key.defaultPrevented, wheel: wheel.defaultPrevented };
    });
    assert.deepEqual(defaults, { key: false, wheel: true });
    await mouse.move(...v.at(0.3, 0.3));
    await mouse.down();
    await mouse.up();
    await page.waitForTimeout(100);
    assert.equal(v.inputs().length, n, 'nothing sent while view only');
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

test('before the first frame, pointer and wheel send nothing but keys do', async () => {
  const v = await openViewer(browser, { init: stubDecoder });
  const { page } = v;
  try {
    await page.mouse.move(400, 300);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.wheel(0, 50);
    await page.keyboard.press('Enter');
    await until('the key records', () => v.inputs().length === 2);
    assert.deepEqual(v.inputs(), [
      { t: 'key', code: 'Enter', down: true },
      { t: 'key', code: 'Enter', down: false },
    ]);
  } finally {
    await v.close();
  }
});

const mobileApp = { version: '0.6.0', managedServer: true, debug: false, platform: 'android', canHost: false };

// Touches as the browser would deliver them: pointer events of type touch on the canvas.
async function touch(page, steps) {
  await page.evaluate((steps) => {
    const canvas = document.querySelector('.viewer canvas');
    for (const [type, id, x, y] of steps) {
      canvas.dispatchEvent(
        new PointerEvent(type, { pointerId: id, pointerType: 'touch', clientX: x, clientY: y, bubbles: true, cancelable: true, isPrimary: id === 1 }),
      );
    }
  }, steps);
}

test('touch: taps, drags and two-finger scrolls and zoom in both modes; the soft keys and the hidden field', async () => {
  const v = await withPicture({ app: mobileApp, viewport: { width: 420, height: 760 } });
  const { page } = v;
  try {
    await v.tab.locator('.viewer.mobile').waitFor();
    await v.tab.locator('.toast', { hasText: 'Touchpad: slide to move the cursor' }).waitFor();
    await v.tab.locator('.toast').click();
    const [cx, cy] = v.at(0.5, 0.5);

    // Touchpad: a quick tap clicks at the cursor (the middle until the partner's cursor says otherwise).
    v.send({ kind: 'cursor', x: 0.2, y: 0.3, visible: true });
    await until('the cursor', () => page.evaluate(() => !document.querySelector('.remote-cursor').hidden));
    let n = v.inputs().length;
    await touch(page, [['pointerdown', 1, cx, cy], ['pointerup', 1, cx, cy]]);
    await until('the tap', () => v.inputs().length >= n + 3);
    assert.ok(near(v.inputs().slice(n), [
      { t: 'move', x: 0.2, y: 0.3 },
      { t: 'button', x: 0.2, y: 0.3, button: 0, down: true },
      { t: 'button', x: 0.2, y: 0.3, button: 0, down: false },
    ]));

    // Two fingers moving up scroll; pinching out zooms and shows "Fit".
    n = v.inputs().length;
    const steps = [['pointerdown', 1, cx - 40, cy + 30], ['pointerdown', 2, cx + 40, cy + 30]];
    for (let d = 10; d <= 30; d += 10) steps.push(['pointermove', 1, cx - 40, cy + 30 - d], ['pointermove', 2, cx + 40, cy + 30 - d]);
    steps.push(['pointerup', 1, cx - 40, cy], ['pointerup', 2, cx + 40, cy]);
    await touch(page, steps);
    await until('the scroll', () => v.inputs().slice(n).filter((r) => r.t === 'wheel').length >= 3);
    const wheels = v.inputs().slice(n).filter((r) => r.t === 'wheel');
    assert.equal(wheels.reduce((s, w) => s + w.dy, 0), 60);
    const zoom = [['pointerdown', 3, cx - 50, cy], ['pointerdown', 4, cx + 50, cy]];
    for (let d = 55; d <= 100; d += 5) zoom.push(['pointermove', 4, cx + d, cy]);
    zoom.push(['pointerup', 3, cx - 50, cy], ['pointerup', 4, cx + 100, cy]);
    await touch(page, zoom);
    const fit = v.tab.getByRole('button', { name: 'Fit' });
    await fit.waitFor();
    assert.match(await page.evaluate(() => document.querySelector('.viewer canvas').style.transform), /scale\(1\.5/);
    await page.screenshot({ path: path.join(shots, 'viewer-mobile-zoomed.png') });
    await fit.click();
    await fit.waitFor({ state: 'detached' });

    // Direct mode: a tap clicks where it lands; the mode is kept for next time.
    await v.tab.getByRole('button', { name: '🖱 Touchpad' }).click();
    await v.tab.locator('.toast', { hasText: 'Direct: tap where you want to click' }).waitFor();
    // Kept by the program, not in the page's own storage (which would reach the disk).
    await until('the mode kept', () => v.bridge.callsOf('set_page_pref').some((c) => c.args.value === 'direct'));
    assert.deepEqual(v.bridge.callsOf('set_page_pref').at(-1).args, { key: 'tervalon.touchMode', value: 'direct' });
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    n = v.inputs().length;
    const [tx, ty] = v.at(0.6, 0.4);
    await touch(page, [['pointerdown', 5, tx, ty], ['pointerup', 5, tx, ty]]);
    await until('the direct tap', () => v.inputs().length >= n + 3);
    assert.ok(near(v.inputs().slice(n), [
      { t: 'move', x: 0.6, y: 0.4 },
      { t: 'button', x: 0.6, y: 0.4, button: 0, down: true },
      { t: 'button', x: 0.6, y: 0.4, button: 0, down: false },
    ]));

    // Soft keys: Ctrl armed, then "c" typed into the hidden field, then plain text.
    n = v.inputs().length;
    await v.tab.getByRole('button', { name: 'Ctrl' }).click();
    await v.tab.getByRole('button', { name: '⌨' }).click();
    await until('the hidden field focused', () => page.evaluate(() => document.activeElement?.classList.contains('ime-field')));
    await page.keyboard.type('c');
    await page.keyboard.type('v');
    await v.tab.getByRole('button', { name: 'Esc' }).click();
    await until('the soft key records', () => v.inputs().length >= n + 7);
    assert.deepEqual(v.inputs().slice(n), [
      { t: 'key', code: 'ControlLeft', down: true },
      { t: 'key', code: 'KeyC', down: true },
      { t: 'key', code: 'KeyC', down: false },
      { t: 'key', code: 'ControlLeft', down: false },
      { t: 'text', text: 'v' },
      { t: 'key', code: 'Escape', down: true },
      { t: 'key', code: 'Escape', down: false },
    ]);
    assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('ime-field')), 'the field kept the focus');
    n = v.inputs().length;
    await page.keyboard.press('Backspace');
    await until('the backspace', () => v.inputs().length >= n + 2);
    assert.deepEqual(v.inputs().slice(n), [
      { t: 'key', code: 'Backspace', down: true },
      { t: 'key', code: 'Backspace', down: false },
    ]);
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

test('the sending toast counts in words and goes once the transfer list has every file ended', async () => {
  const cases = [
    { name: 'one file', answer: [{ id: 7, name: 'a.txt' }], toast: 'Sending 1 file to Ann', ends: [['finished', 7]] },
    {
      name: 'three files, one refused',
      answer: [{ id: 7, name: 'a.txt' }, { id: 8, name: 'b.txt' }, { id: 9, name: 'c.txt' }],
      toast: 'Sending 3 files to Ann',
      ends: [['finished', 8], ['failed', 7], ['finished', 9]],
    },
  ];
  for (const c of cases) {
    const v = await openViewer(browser, { clock: true, handlers: { upload_files: () => c.answer } });
    const { page, bridge, tab } = v;
    try {
      // Time stands still but for the steps below (the page's effects wait for a display frame),
      // far less than the toast's own 7 s: only the transfers can take it away.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await until(`${c.name}: listening`, () => bridge.listening.has('drag-drop'));
      bridge.emit('drag-drop', { type: 'drop', paths: c.answer.map((t) => `/home/u/${t.name}`), position: { x: 10, y: 10 } });
      const toast = tab.locator('.toast', { hasText: c.toast });
      await toast.waitFor();
      for (const t of c.answer) v.send({ kind: 'transfer', transfer: { kind: 'started', id: t.id, name: t.name, size: 10, incoming: false, clipboard: false } });
      for (const [i, [kind, id]] of c.ends.entries()) {
        v.send({ kind: 'transfer', transfer: kind === 'finished' ? { kind, id, savedAs: '' } : { kind, id, error: 'Refused' } });
        const last = i === c.ends.length - 1;
        await tab.getByRole('button', { name: last ? 'Files' : `Files (${c.ends.length - i - 1})`, exact: true }).waitFor();
        await page.clock.runFor(100);
        if (!last) assert.equal(await toast.count(), 1, `${c.name}: gone while ${c.ends.length - i - 1} still run`);
      }
      await toast.waitFor({ state: 'detached' });
      if (c.ends.length === 1) {
        await tab.getByRole('button', { name: 'Files', exact: true }).click();
        await tab.locator('.transfer', { hasText: 'Delivered' }).waitFor();
        await page.screenshot({ path: path.join(shots, 'viewer-sent-toast-gone.png') });
      }
      assert.deepEqual(v.problems, [], c.name);
    } finally {
      await v.close();
    }
  }
});

test('files dropped on the window: sent only with control and file access, to the shown tab', async () => {
  const cases = [
    { name: 'allowed', connected: session(), answer: [{ id: 3, name: 'a.txt' }, { id: 4, name: 'b.txt' }], toast: 'Sending 2 files to Ann' },
    { name: 'empty folder', connected: session(), answer: [], toast: 'Nothing to send (empty folder)' },
    { name: 'refused', connected: session(), answer: 'disk on fire', toast: 'disk on fire' },
    { name: 'viewing only', connected: session({ controlAllowed: false, actions: false }), answer: null },
    { name: 'file access off', connected: session(), fileAccessOff: true, answer: null },
  ];
  for (const c of cases) {
    const v = await openViewer(browser, {
      connected: c.connected,
      handlers: {
        upload_files: () => {
          if (typeof c.answer === 'string') throw new Error(c.answer);
          return c.answer;
        },
      },
    });
    const { page, bridge } = v;
    try {
      if (c.fileAccessOff) {
        v.send({ kind: 'fileAccess', allowed: false });
        await v.tab.getByRole('button', { name: 'Files' }).and(page.locator(':disabled')).waitFor();
      }
      const listening = c.answer !== null;
      if (listening) await until(`${c.name}: listening`, () => bridge.listening.has('drag-drop'));
      // Access taken away: the listener it had is let go.
      else if (c.fileAccessOff) await until(`${c.name}: let go`, () => bridge.callsOf('plugin:event|unlisten').some((x) => x.args.event === 'drag-drop'));
      // Never allowed: a listener gets a moment to show up wrongly.
      else await page.waitForTimeout(150);
      assert.equal(bridge.listening.has('drag-drop'), listening, `${c.name}: listening`);
      bridge.emit('drag-drop', { type: 'enter', paths: ['/home/u/a.txt'], position: { x: 10, y: 10 } });
      if (listening) {
        await v.tab.locator('.drop-overlay', { hasText: 'Drop to send to Ann' }).waitFor();
        if (c.name === 'allowed') await page.screenshot({ path: path.join(shots, 'viewer-dropping.png') });
      }
      bridge.emit('drag-drop', { type: 'drop', paths: ['/home/u/a.txt', '/home/u/b.txt'], position: { x: 10, y: 10 } });
      if (c.toast) {
        await v.tab.locator('.toast', { hasText: c.toast }).waitFor();
        assert.deepEqual(bridge.callsOf('upload_files').map((x) => x.args), [{ tab: 1, paths: ['/home/u/a.txt', '/home/u/b.txt'] }]);
        assert.equal(await v.tab.locator('.drop-overlay').count(), 0);
      } else {
        await page.waitForTimeout(150);
        assert.equal(bridge.callsOf('upload_files').length, 0, c.name);
      }
      if (c.name === 'allowed') await v.tab.getByRole('button', { name: 'Files (2)' }).waitFor();
      assert.deepEqual(v.problems, [], c.name);
    } finally {
      await v.close();
    }
  }
});
