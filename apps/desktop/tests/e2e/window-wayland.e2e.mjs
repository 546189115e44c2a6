// The program's own window in a headless GNOME Wayland session, as the controller: the window
// draws the host's picture itself (on a subsurface of its own surface), shows the page's toasts
// over it, and a click on it lands on the right point of the host's screen. The screen is read
// and operated through mutter's own remote-desktop session.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startProgram, stopAll, until } from './programs.mjs';
import { admitWithControl, startXWindow } from './session-kit.mjs';
import { openSessionOnGlass, startGlass, startGnome } from './wayland-kit.mjs';

const shots = process.env.TERVALON_E2E_SHOTS ?? path.join(os.tmpdir(), 'tervalon-e2e-shots');
const W = 1280;
const H = 800;
let gnome;
let host;
let controller;
let xwin;
let glass;
let hostSession = null;

before(async () => {
  mkdirSync(shots, { recursive: true });
  gnome = await startGnome({ width: W, height: H });
  [host, controller] = await Promise.all([
    startProgram({ name: 'wl-window-host', args: ['--autostart'] }),
    startProgram({ name: 'wl-window-controller', wayland: gnome.env, env: { GDK_BACKEND: 'wayland' } }),
  ]);
  await admitWithControl(host);
  await host.listen('host-event', (e) => {
    if (e.kind === 'connected') hostSession = e.session;
  });
  xwin = startXWindow(host.display, { width: W, height: H, colour: '2060c0' });
  await xwin.ready();
  glass = startGlass(gnome.env);
  const ready = await glass.ready();
  assert.ok(ready.startsWith('ready'), ready);
});

after(async () => {
  glass?.stop();
  xwin?.stop();
  await stopAll(host, controller);
  await gnome?.stop();
});

test('under Wayland the window draws the host picture itself, with the page over it, and clicks land', { timeout: 300_000 }, async () => {
  await until("the window's page", () => controller.log().includes('window main loaded its page'));
  // The partner field is reached by the keyboard: as many Tabs from the page's start as the same
  // page needs in Chromium.
  const probe = await controller.page({ viewport: { width: 920, height: 620 } });
  const tabs = await probe.evaluate(() => {
    for (let n = 1; n < 60; n++) {
      const focusable = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')].filter(
        (e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0,
      );
      if (focusable[n - 1]?.id === 'target') return n;
    }
    return null;
  });
  await probe.close();
  assert.ok(tabs, 'the partner field is reached with Tab');
  const picture = await openSessionOnGlass({ glass, controller, host, colour: '2060c0', shots });
  await glass.ask(`shot ${path.join(shots, 'wayland-window-picture.png')}`);
  assert.ok(!controller.log().includes('the page decodes and draws the video'), controller.log().slice(-3000));
  assert.ok(controller.log().includes('the pictures are drawn on subsurfaces of the window'), controller.log().slice(-3000));
  assert.ok(Math.abs(picture.width / picture.height - W / H) < 0.03, JSON.stringify(picture));

  // A repaint on the host reaches the glass.
  await xwin.paint('30a050');
  await until('the repainted picture', async () => {
    const box = await glass.find('30a050');
    return box && box.width > picture.width * 0.9;
  });

  // A click in the middle of the picture lands in the middle of the host's screen.
  const n = xwin.lines.length;
  // The session's first input can be lost (the seat takes its devices on first use): click again
  // when the first click has not come through.
  let click = null;
  for (let attempt = 1; !click; attempt++) {
    await glass.ask(`click ${picture.x + picture.width / 2} ${picture.y + picture.height / 2}`);
    try {
      click = await until('the click on the host', () => xwin.lines.slice(n).find((l) => l.startsWith('button 1 ')), {
        ms: attempt < 3 ? 10_000 : 60_000,
      });
    } catch (err) {
      if (attempt >= 3) throw err;
    }
  }
  const [, , cx, cy] = click.split(' ').map(Number);
  const tol = Math.ceil(W / picture.width) * 2 + 2;
  assert.ok(Math.abs(cx - W / 2) <= tol && Math.abs(cy - H / 2) <= tol, click);

  // A chat line from the host: its toast lies over the bottom of the picture.
  const session = await until('the host session', () => hostSession);
  const toastArea = { x: Math.round(picture.x + picture.width / 2 - 40), y: Math.round(picture.y + picture.height - 45), width: 80, height: 16 };
  await host.invoke('host_send_chat', { session, text: 'over the picture' });
  await until('the chat toast over the picture', async () => {
    const seen = await glass.look(toastArea, '30a050');
    return seen.like < seen.pixels * 0.5;
  });
  await glass.ask(`shot ${path.join(shots, 'wayland-window-toast.png')}`);
  const elsewhere = await glass.look({ x: picture.x + 10, y: picture.y + 10, width: 40, height: 40 }, '30a050');
  assert.equal(elsewhere.like, elsewhere.pixels);
});
