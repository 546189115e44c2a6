// The program's own window as a user sees it, on an X display with a window manager: the window
// draws the host's picture itself (decoded natively, not by the page), keeps it up to date, shows
// the page's toasts and panels over it, and a click on it lands on the right point of the host's
// screen.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { spawnBound } from './children.mjs';
import { startProgram, startXvfb, stopAll, until } from './programs.mjs';
import { admitWithControl, startXDesk, startXWindow, placeProgramWindow, typeSessionIntoWindow } from './session-kit.mjs';

const W = 1280;
const H = 800;
const shots = process.env.TERVALON_E2E_SHOTS ?? path.join(os.tmpdir(), 'tervalon-e2e-shots');
const stack = [];
let dir;
let view;
let host;
let controller;
let xwin;
let desk;
let hostSession = null;

before(async () => {
  mkdirSync(shots, { recursive: true });
  dir = mkdtempSync(path.join(os.tmpdir(), 'tervalon-e2e-window-'));
  const hostX = await startXvfb(dir, { width: W, height: H, log: 'host-x.log' });
  stack.push(hostX.stop);
  view = await startXvfb(dir, { width: W, height: H, log: 'view-x.log' });
  stack.push(view.stop);
  const onView = { env: { ...process.env, DISPLAY: view.display } };
  // So the window takes the keyboard focus as on a desktop.
  const wm = spawnBound('openbox', ['--sm-disable'], { ...onView, stdio: 'ignore' });
  stack.push(() => process.kill(-wm.pid, 'SIGTERM'));
  await until('the window manager', () =>
    execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], onView).toString().includes('window id'),
  );
  [host, controller] = await Promise.all([
    startProgram({ name: 'window-host', display: hostX.display, args: ['--autostart'] }),
    startProgram({ name: 'window-controller', display: view.display }),
  ]);
  stack.push(() => stopAll(host, controller));
  await admitWithControl(host);
  await host.listen('host-event', (e) => {
    if (e.kind === 'connected') hostSession = e.session;
  });
  xwin = startXWindow(host.display, { width: W, height: H, colour: '2060c0' });
  stack.push(() => xwin.stop());
  await xwin.ready();
  desk = await startXDesk(view.display, []);
  stack.push(() => desk.stop());
});

after(async () => {
  for (const f of stack.reverse()) {
    try {
      await f();
    } catch {
      // keep stopping the rest
    }
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const shoot = (name) => {
  try {
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${W}x${H}`, '-i', view.display, '-frames:v', '1', path.join(shots, name)]);
  } catch {
    // a picture for the reader only
  }
};

test('the window draws the host picture itself, with the page over it, and clicks land', { timeout: 300_000 }, async () => {
  // The whole window on the screen, title bar included.
  const { xdo, wid, geometry: g } = await placeProgramWindow(view.display, 1100, 700);

  // Where the partner field is: the same page at the window's size in headless Chromium.
  const probe = await controller.page({ viewport: { width: Number(g.WIDTH), height: Number(g.HEIGHT) } });
  const field = await probe.locator('#target').boundingBox();
  await probe.close();
  await until("the window's page", () => controller.log().includes('window main loaded its page'));

  const info = await host.invoke('get_device_info');
  let picture = null;
  for (let attempt = 1; !picture; attempt++) {
    // On a loaded machine the first keys can go astray before the field has the focus.
    typeSessionIntoWindow(xdo, wid, field, host, info.tempPassword);
    try {
      // The host's 1280×800 screen fitted into the stage: most of the window's width or height.
      picture = await until('the host picture on the glass', async () => {
        const box = await desk.find('2060c0');
        return box && (box.width > W * 0.6 || box.height > H * 0.6) ? box : null;
      }, { ms: attempt < 3 ? 30_000 : 60_000 });
    } catch (err) {
      if (attempt >= 3) {
        shoot('window-no-picture.png');
        throw new Error(`${err.message}\n--- controller:\n${controller.log().slice(-4000)}`);
      }
    }
  }
  shoot('window-picture.png');
  console.log(`picture on the glass: ${JSON.stringify(picture)}`);
  const log = controller.log();
  assert.ok(!log.includes('the page decodes and draws the video'), log.slice(-3000));
  // The picture keeps the host's aspect.
  assert.ok(Math.abs(picture.width / picture.height - W / H) < 0.02, JSON.stringify(picture));

  // A repaint on the host reaches the glass.
  await xwin.paint('30a050');
  const red = await until('the repainted picture', async () => {
    const box = await desk.find('30a050');
    return box && box.width > picture.width * 0.9 ? box : null;
  });
  assert.deepEqual(red, picture);

  // A click in the picture lands at the same point of the host's screen; the pointer goes
  // through the window's picture to the page, which maps it.
  const at = (fx, fy) => [Math.round(picture.x + picture.width * fx), Math.round(picture.y + picture.height * fy)];
  for (const [fx, fy] of [[0.5, 0.5], [0.25, 0.75]]) {
    const [x, y] = at(fx, fy);
    const n = xwin.lines.length;
    xdo('mousemove', x - 10, y);
    xdo('mousemove', x, y);
    xdo('click', 1);
    const click = await xwin.waitLine((l, i) => i >= n && l.startsWith('button 1 '));
    const [, , cx, cy] = click.split(' ').map(Number);
    // One pixel of the glass is W / picture.width pixels of the host.
    const tol = Math.ceil(W / picture.width) + 2;
    assert.ok(Math.abs(cx - W * fx) <= tol && Math.abs(cy - H * fy) <= tol, `${click} for ${fx},${fy}`);
  }

  // A chat line from the host shows as a toast over the bottom of the picture.
  const session = await until('the host session', () => hostSession);
  const toastArea = { x: picture.x + picture.width / 2 - 40, y: picture.y + picture.height - 45, width: 80, height: 16 };
  for (const k of ['x', 'y']) toastArea[k] = Math.round(toastArea[k]);
  const before = await desk.look(toastArea, '30a050');
  assert.ok(before.like > before.pixels * 0.9, `the picture under the toast's place: ${JSON.stringify(before)}`);
  await host.invoke('host_send_chat', { session, text: 'over the picture' });
  const covered = await until('the chat toast over the picture', async () => {
    const seen = await desk.look(toastArea, '30a050');
    return seen.like < seen.pixels * 0.5 ? seen : null;
  });
  shoot('window-toast.png');
  assert.ok(covered.like < covered.pixels * 0.5);
  // The rest of the picture stays drawn.
  const elsewhere = await desk.look({ x: picture.x + 10, y: picture.y + 10, width: 60, height: 60 }, '30a050');
  assert.equal(elsewhere.like, elsewhere.pixels);

  // Minimised and restored while the host's screen stays still, the window shows the picture
  // again in the same place, with no new picture from the host to draw it.
  xdo('windowminimize', wid);
  await until('the window minimised', async () => (await desk.find('30a050')) === null);
  xdo('windowactivate', wid);
  const restored = await until('the picture after restoring', async () => {
    const box = await desk.find('30a050');
    return box && box.width > picture.width * 0.9 ? box : null;
  });
  assert.deepEqual(restored, picture);
});
