// The real program hosting inside a headless GNOME Wayland session (its own window and page under
// Wayland, no X display at all), controlled from a second program on loopback: the controller's
// tab shows a Wayland window's colours where it draws them, its clicks and keys reach it, the
// privacy screen is refused with the reason, and the task manager opens inside the session.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startProgram, stopAll, until } from './programs.mjs';
import { admitWithControl, connectTab, INPUT_METHOD_PHRASE, typeWithInputMethod } from './session-kit.mjs';
import { sessionProcesses, startGnome, startWaylandWindow } from './wayland-kit.mjs';

const shots = process.env.TERVALON_E2E_SHOTS ?? path.join(os.tmpdir(), 'tervalon-e2e-shots');
const size = { width: 640, height: 480 };
const square = { x: 100, y: 80, width: 120, height: 90 };
const blue = [0x20, 0x60, 0xc0];
const orange = [0xd0, 0x40, 0x20];

const close = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// The decoded picture's size and the colours at points of the host's screen.
const picture = (page, points) =>
  page.evaluate(
    ([points, w, h]) => {
      const c = document.querySelector('.viewer canvas');
      if (!c || c.width !== w || c.height !== h) return null;
      const g = c.getContext('2d');
      return points.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data].slice(0, 3));
    },
    [points, size.width, size.height],
  );

let gnome;
let host;
let controller;
let win;
let monitors = [];
before(async () => {
  mkdirSync(shots, { recursive: true });
  gnome = await startGnome(size);
  [host, controller] = await Promise.all([
    startProgram({ name: 'host', wayland: gnome.env, env: { GDK_BACKEND: 'wayland' }, args: ['--autostart'] }),
    startProgram({ name: 'controller' }),
  ]);
  await admitWithControl(host);
});
after(async () => {
  win?.stop();
  // Started by the host in a session of its own, so no stop of the host's reaches it.
  for (const pid of monitors) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
  await stopAll(host, controller);
  await gnome?.stop();
});

test('a host in a GNOME Wayland session is seen and operated from another program', { timeout: 240_000 }, async () => {
  const info = await host.invoke('get_device_info');
  assert.equal(info.deviceLayer, 'GNOME remote desktop (Wayland)');
  // Nothing to allow: the page asks for no permission.
  const permissions = await host.invoke('permissions');
  assert.equal(permissions.screenRecording, true);
  assert.equal(permissions.accessibility, true);
  assert.equal(permissions.session, 'wayland');

  const page = await controller.page({ viewport: { width: 1100, height: 760 } });
  const tab = await connectTab(page, host);
  // Over the host's own window: a Wayland window with a known picture.
  win = startWaylandWindow(gnome, { background: '2060c0', square: 'd04020', at: square });
  await win.ready();

  const probes = [
    [[square.x + 10, square.y + 10], orange],
    [[square.x + square.width - 10, square.y + square.height - 10], orange],
    [[square.x - 10, square.y + 40], blue],
    [[600, 20], blue],
    [[20, 460], blue],
  ];
  await until('the Wayland window in the controller', async () => {
    const seen = await picture(page, probes.map(([p]) => p));
    return { ok: !!seen && seen.every((px, i) => close(px, probes[i][1], 24)), seen };
  }).catch(async (err) => {
    await page.screenshot({ path: path.join(shots, 'e2e-wayland-no-picture.png') });
    throw new Error(`${err.message}; ${await tab.locator('.stats').textContent()}; page: ${page.problems.join(' | ')}\n--- host:\n${host.log().slice(-3000)}`);
  });
  await tab.locator('.stats', { hasText: /^640×480 · \d+ fps/ }).waitFor({ state: 'attached' });

  // A click on the middle of the square lands there in the Wayland window (and gives it the
  // keyboard); a window that appeared under a still pointer hears of it only with a later move.
  const centre = [square.x + square.width / 2, square.y + square.height / 2];
  const at = await page.evaluate(
    ([x, y, w, h]) => {
      const r = document.querySelector('.viewer canvas').getBoundingClientRect();
      const s = Math.min(r.width / w, r.height / h);
      return [r.left + (r.width - w * s) / 2 + x * s, r.top + (r.height - h * s) / 2 + y * s];
    },
    [...centre, size.width, size.height],
  );
  await until('the pointer over the Wayland window', async () => {
    await page.mouse.move(at[0] - 10, at[1]);
    await page.mouse.move(...at);
    return win.reports.some((r) => r.event === 'motion' || r.event === 'enter');
  });
  await page.mouse.down();
  await page.mouse.up();
  const press = await win.waitReport((r) => r.event === 'button' && r.kind === 'press');
  assert.equal(press.button, 1);
  assert.ok(Math.abs(press.x - centre[0]) <= 3 && Math.abs(press.y - centre[1]) <= 3, JSON.stringify(press));

  // Typed keys go by their physical code.
  await page.keyboard.type('hi');
  await win.waitReport((r) => r.event === 'key' && r.pressed && r.keyval === 'h');
  await win.waitReport((r) => r.event === 'key' && r.pressed && r.keyval === 'i');

  // Text from an input method reaches the Wayland window once, in its place between the keys.
  const from = win.reports.length;
  await typeWithInputMethod(page);
  const committed = () =>
    win.reports
      .slice(from)
      .filter((r) => r.event === 'commit')
      .map((r) => r.text)
      .join('');
  await until(`the typed phrase in the Wayland window: ${committed()}`, () => committed().length >= INPUT_METHOD_PHRASE.length);
  assert.equal(committed(), INPUT_METHOD_PHRASE);
  await page.screenshot({ path: path.join(shots, 'e2e-wayland-controller.png') });

  // The privacy screen is what Wayland gives no ordinary program: refused, and the controller
  // is told why.
  await tab.locator('.actions-menu > button').click();
  await tab.locator('.actions-menu [role="menu"]').getByRole('menuitem', { name: 'Privacy mode (dark screen there)', exact: true }).click();
  await page.locator('.toast', { hasText: 'a Wayland session does not let a program hold back the local keyboard and mouse' }).waitFor({ state: 'attached' });
  assert.equal(await tab.locator('.privacy-badge').count(), 0);

  // The task manager: GNOME's system monitor starts inside the Wayland session, its window comes
  // up over the test window in the controller's picture, and the reply names it.
  await tab.locator('.actions-menu > button').click();
  await tab.locator('.actions-menu [role="menu"]').getByRole('menuitem', { name: 'Task manager', exact: true }).click();
  await page.locator('.toast', { hasText: 'Opened System Monitor on the remote computer' }).waitFor({ state: 'attached' });
  monitors = await until('the system monitor in the Wayland session', () => {
    const pids = sessionProcesses(gnome, 'gnome-system-mo');
    return pids.length > 0 && pids;
  });
  const grid = [];
  for (let y = 20; y < size.height; y += 40) for (let x = 20; x < size.width; x += 40) grid.push([x, y]);
  await until('the system monitor in the controller', async () => {
    const seen = await picture(page, grid);
    const covered = seen?.filter((px) => !close(px, blue, 24) && !close(px, orange, 24)).length ?? 0;
    return { ok: covered >= grid.length / 4, seen: `${covered} of ${grid.length} points covered` };
  }).catch(async (err) => {
    await page.screenshot({ path: path.join(shots, 'e2e-wayland-no-task-manager.png') });
    throw err;
  });
  await page.screenshot({ path: path.join(shots, 'e2e-wayland-task-manager.png') });
});
