// Privacy mode asked for from a controller's page, between two real programs on loopback: every
// monitor of the host's X display goes dark, the controller goes on seeing the host's desktop
// underneath, and switching it off from the controller takes the dark windows away.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startProgram, startXvfb, stopAll, until } from './programs.mjs';
import { admitWithControl, connectTab, startXDesk, startXWindow } from './session-kit.mjs';

const shots = process.env.TERVALON_E2E_SHOTS ?? path.join(os.tmpdir(), 'tervalon-e2e-shots');
const title = 'Tervalon privacy screen';

// Two monitors side by side on the host's 1280×800 screen: the left one on the display's output,
// the right one without (as `xrandr --setmonitor NAME 640/160x800/200+640+0 none` makes it).
const monitors = [
  { name: 'TV-LEFT', x: 0, y: 0, width: 640, height: 800, output: true },
  { name: 'TV-RIGHT', x: 640, y: 0, width: 640, height: 800 },
];
const geometry = (m) => `${m.width}x${m.height}+${m.x}+${m.y}`;

const blue = '2060c0';
const orange = 'd04020';
const rgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
const close = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// The decoded picture on the controller's page: its size and the colour at a few points spread
// over it.
const picture = (page) =>
  page.evaluate(() => {
    const c = document.querySelector('.viewer canvas');
    if (!c || c.width <= 300) return null;
    const g = c.getContext('2d');
    const at = [
      [0.1, 0.1],
      [0.9, 0.1],
      [0.5, 0.5],
      [0.1, 0.9],
      [0.9, 0.9],
    ].map(([fx, fy]) => [...g.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data].slice(0, 3));
    return { width: c.width, height: c.height, at };
  });
const shows = (p, hex) => !!p && p.at.every((px) => close(px, rgb(hex), 24));

let dir;
let xvfb;
let desk;
let host;
let controller;
let xwin;
before(async () => {
  mkdirSync(shots, { recursive: true });
  dir = mkdtempSync(path.join(os.tmpdir(), 'tervalon-e2e-privacy-'));
  xvfb = await startXvfb(dir);
  desk = await startXDesk(
    xvfb.display,
    monitors.map((m) => `${m.name}:${geometry(m)}${m.output ? ':output' : ''}`),
  );
  assert.deepEqual(desk.listed, monitors.map((m) => `${m.name}:${geometry(m)}`), 'the host display has both monitors');
  [host, controller] = await Promise.all([
    startProgram({ name: 'host', display: xvfb.display }),
    startProgram({ name: 'controller' }),
  ]);
  await admitWithControl(host);
  // The host's desktop: one known colour over the whole screen, under whatever comes later.
  xwin = startXWindow(xvfb.display, { width: 1280, height: 800, colour: blue });
  await xwin.ready();
}, { timeout: 120_000 });
after(async () => {
  xwin?.stop();
  desk?.stop();
  await stopAll(host, controller);
  await xvfb?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Each monitor's pixels on the host's own screen.
const looks = (colour) => Promise.all(monitors.map((m) => desk.look(m, colour)));
const allDesktop = (ls) => ls.every((l) => l.pixels > 0 && l.like === l.pixels);
// Dark with its text in the middle, and nothing of the desktop anywhere.
const allDark = (ls) => ls.every((l) => l.pixels > 0 && l.dark >= 0.9 * l.pixels && l.like === 0);

test('privacy mode from the controller darkens every host monitor but not the controller\'s picture', { timeout: 180_000 }, async () => {
  const page = await controller.page({ viewport: { width: 1100, height: 760 } });
  const tab = await connectTab(page, host);
  const fail = async (name, err) => {
    await page.screenshot({ path: path.join(shots, `privacy-${name}.png`) }).catch(() => {});
    throw new Error(`${err.message}\npage: ${page.problems.join(' | ')}\n--- host:\n${host.log().slice(-3000)}`);
  };

  // Before: the controller sees the host's desktop, and so does anyone at the host.
  const before = await until('the host picture on the controller', async () => {
    const p = await picture(page);
    return { ok: shows(p, blue), seen: p };
  }).catch((err) => fail('no-picture', err));
  assert.deepEqual([before.seen.width, before.seen.height], [640, 800], 'the controller shows one host monitor');
  assert.ok(allDesktop(await looks(blue)), 'the host shows its desktop before');
  assert.deepEqual(await desk.titled(title), []);

  const menu = async () => {
    await tab.locator('.actions-menu > button').click();
    return tab.locator('.actions-menu [role="menu"]');
  };

  // On, from the controller's actions menu.
  await (await menu()).getByRole('menuitem', { name: 'Privacy mode (dark screen there)', exact: true }).click();
  await tab.locator('.privacy-badge').waitFor().catch((err) => fail('no-badge', err));
  await page.locator('.toast', { hasText: /^Privacy mode on/ }).waitFor({ state: 'attached' });

  // The host: one override-redirect window exactly over each monitor, and every monitor dark.
  const covers = monitors.map((m) => `${geometry(m)}/1`).sort();
  await until('a privacy window over each host monitor', async () => {
    const seen = await desk.titled(title);
    return { ok: JSON.stringify(seen) === JSON.stringify(covers), seen };
  }).catch((err) => fail('no-covers', err));
  await until('every host monitor dark', async () => {
    const seen = await looks(blue);
    return { ok: allDark(seen), seen };
  }).catch((err) => fail('not-dark', err));

  // The controller still sees the live desktop under the dark windows: a repaint there arrives.
  const painted = await xwin.paint(orange);
  assert.ok(painted > 0);
  const under = await until('the repainted desktop on the controller', async () => {
    const p = await picture(page);
    return { ok: shows(p, orange), seen: p };
  }).catch((err) => fail('dark-on-controller', err));
  assert.deepEqual([under.seen.width, under.seen.height], [640, 800]);
  const hidden = await looks(orange);
  assert.ok(allDark(hidden), `the repaint stays hidden at the host: ${JSON.stringify(hidden)}`);
  await page.screenshot({ path: path.join(shots, 'privacy-on-controller.png') });

  // Off, from the same menu: the windows go and the host shows its desktop again.
  await (await menu()).getByRole('menuitem', { name: '✓ Privacy mode (dark screen there)', exact: true }).click();
  await page.locator('.toast', { hasText: /^Privacy mode off/ }).waitFor({ state: 'attached' });
  await tab.locator('.privacy-badge').waitFor({ state: 'detached' });
  await until('no privacy window on the host', async () => {
    const seen = await desk.titled(title);
    return { ok: seen.length === 0, seen };
  }).catch((err) => fail('covers-left', err));
  await until('the host desktop visible again', async () => {
    const seen = await looks(orange);
    return { ok: allDesktop(seen), seen };
  }).catch((err) => fail('still-dark', err));
  await until('the desktop on the controller after privacy mode', async () => {
    const p = await picture(page);
    return { ok: shows(p, orange), seen: p };
  }).catch((err) => fail('dark-after', err));
  assert.deepEqual(page.problems, []);
});
