// Two real programs on loopback: the controller's tab shows the host's screen, its clicks and keys
// reach a window on the host's display, a dropped file arrives on the host and the file panel
// lists a host folder.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startProgram, stopAll, until } from './programs.mjs';
import { admitWithControl, connectTab, startXWindow, tapBridge, typeWithInputMethod } from './session-kit.mjs';

const shots = process.env.TERVALON_E2E_SHOTS ?? path.join(os.tmpdir(), 'tervalon-e2e-shots');

const pixelAt = (page, fx, fy) =>
  page.evaluate(
    ([fx, fy]) => {
      const c = document.querySelector('.viewer canvas');
      if (!c || c.width <= 300) return null;
      const d = c.getContext('2d').getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data;
      return [c.width, c.height, d[0], d[1], d[2]];
    },
    [fx, fy],
  );

const close = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

let host;
let controller;
let xwin;
let home;
before(async () => {
  mkdirSync(shots, { recursive: true });
  home = mkdtempSync(path.join(os.tmpdir(), 'tervalon-e2e-home-'));
  mkdirSync(path.join(home, 'Downloads'));
  mkdirSync(path.join(home, 'Shared'));
  writeFileSync(path.join(home, 'Shared', 'note-from-host.txt'), 'hello from the host\n');
  [host, controller] = await Promise.all([
    startProgram({ name: 'host', env: { HOME: home }, args: ['--autostart'] }),
    startProgram({ name: 'controller' }),
  ]);
  await admitWithControl(host);
  // Covers the host's screen, so its picture is known whatever the program's own window does.
  xwin = startXWindow(host.display, { width: 1280, height: 800, colour: '2060c0' });
  await xwin.ready();
});
after(async () => {
  xwin?.stop();
  await stopAll(host, controller);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the controller draws the host screen, and its input and files reach the host', { timeout: 240_000 }, async () => {
  const page = await controller.page({ viewport: { width: 1100, height: 760 } });
  const tap = await tapBridge(page);
  const tab = await connectTab(page, host);

  // The picture: the host's 1280×800 screen in the test window's colour.
  const blue = await until('the host picture', async () => {
    const p = await pixelAt(page, 0.3, 0.3);
    return p && close(p, [1280, 800, 0x20, 0x60, 0xc0], 20) ? p : null;
  }).catch(async (err) => {
    await page.screenshot({ path: path.join(shots, 'e2e-no-picture.png') });
    const seen = await pixelAt(page, 0.3, 0.3);
    throw new Error(`${err.message}; drawn ${seen}; ${await tab.locator('.stats').textContent()}; page: ${page.problems.join(' | ')}\n--- host:\n${host.log().slice(-3000)}\n--- controller:\n${controller.log().slice(-3000)}`);
  });
  assert.deepEqual(blue.slice(0, 2), [1280, 800]);
  await tab.locator('.stats', { hasText: /^1280×800 · \d+ fps/ }).waitFor({ state: 'attached' });
  await page.screenshot({ path: path.join(shots, 'e2e-controller.png') });

  // A repaint on the host shows up in the controller.
  await xwin.paint('d04020');
  await until('the repainted picture', async () => close((await pixelAt(page, 0.25, 0.75)) ?? [0, 0, 0, 0, 0], [1280, 800, 0xd0, 0x40, 0x20], 20)).catch(async (err) => {
    await page.screenshot({ path: path.join(shots, 'e2e-no-repaint.png') });
    throw new Error(`${err.message}; drawn ${await pixelAt(page, 0.25, 0.75)}; ${await tab.locator('.stats').textContent()}; page: ${page.problems.join(' | ')}`);
  });

  // A click in the middle of the picture lands in the middle of the host's window.
  const at = await page.evaluate(() => {
    const r = document.querySelector('.viewer canvas').getBoundingClientRect();
    const s = Math.min(r.width / 1280, r.height / 800);
    return [r.left + (r.width - 1280 * s) / 2 + 1280 * s * 0.5, r.top + (r.height - 800 * s) / 2 + 800 * s * 0.5];
  });
  await page.mouse.move(at[0] - 20, at[1]);
  await page.mouse.move(...at);
  await page.mouse.down();
  await page.mouse.up();
  const click = await xwin.waitLine((l) => l.startsWith('button 1 '));
  const [, , cx, cy] = click.split(' ').map(Number);
  assert.ok(Math.abs(cx - 640) <= 3 && Math.abs(cy - 400) <= 3, click);

  // Typed keys go by their physical code.
  await page.keyboard.type('hi');
  await xwin.waitLine((l) => l === 'key h');
  await xwin.waitLine((l) => l === 'key i');

  // Text from an input method reaches the host once, in its place between the keys.
  const from = xwin.lines.length;
  await typeWithInputMethod(page);
  const typed = () => xwin.lines.slice(from).filter((l) => l.startsWith('key ') && l !== 'key Shift_L').map((l) => l.slice(4));
  const phrase = ['H', 'e', 'l', 'l', 'o', 'space', 'G', 'r', 'udiaeresis', 'ssharp', 'e', 'space', 'U20AC', 'space',
    'U03B1', 'U03B2', 'U03B3', 'space', 'U65E5', 'U672C'].map((k) => (k.length === 1 ? k.toLowerCase() : k));
  await until(`the typed phrase on the host: ${typed().join(' ')}`, () => typed().length >= phrase.length);
  // A key bound for a character a moment ago may be bound anew before this window reads its
  // press: its name is then unknown ("?"), but it came once and in its place.
  assert.deepEqual(
    typed().map((k, i) => (k === '?' && phrase[i].length > 1 && phrase[i] !== 'space' ? phrase[i] : k)),
    phrase,
  );

  // A file dropped onto the window goes to the host's Downloads.
  const local = mkdtempSync(path.join(os.tmpdir(), 'tervalon-e2e-send-'));
  const file = path.join(local, 'dropped-on-viewer.txt');
  writeFileSync(file, 'sent by dropping\n');
  tap.toPage({ t: 'event', event: 'drag-drop', payload: { type: 'enter', paths: [file], position: { x: 300, y: 300 } } });
  await tab.locator('.drop-overlay').waitFor();
  tap.toPage({ t: 'event', event: 'drag-drop', payload: { type: 'drop', paths: [file], position: { x: 300, y: 300 } } });
  const find = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        const f = find(p);
        if (f) return f;
      } else if (e.name === 'dropped-on-viewer.txt') return p;
    }
    return null;
  };
  const arrived = await until('the dropped file on the host', () => {
    const f = find(path.join(home, 'Downloads'));
    return f && existsSync(f) && readFileSync(f, 'utf8') === 'sent by dropping\n' ? f : null;
  });
  assert.ok(arrived.startsWith(path.join(home, 'Downloads')));
  rmSync(local, { recursive: true, force: true });

  // The file panel lists the host's folders, and the transfer as delivered, with no toast still
  // saying that it is being sent (a small file may go before its toast could be seen at all).
  await tab.getByRole('button', { name: /^Files/ }).click();
  const panel = tab.locator('aside.file-panel');
  await panel.locator('.transfer', { hasText: 'dropped-on-viewer.txt' }).filter({ hasText: 'Delivered' }).waitFor();
  await tab.locator('.toast', { hasText: /^Sending 1 file to / }).waitFor({ state: 'detached' });
  await panel.getByRole('option', { name: /Home/ }).click();
  await panel.getByRole('option', { name: /Shared/ }).click();
  await panel.getByRole('option', { name: /note-from-host\.txt/ }).waitFor();
  assert.equal(await panel.locator('.path-text').textContent(), path.join(home, 'Shared'));
  await page.screenshot({ path: path.join(shots, 'e2e-files.png') });
  assert.deepEqual(page.problems, []);
});

test('the same viewer decodes in a WebKitGTK view', { timeout: 150_000 }, async () => {
  await xwin.paint('30a050');
  const info = await host.invoke('get_device_info');
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'webkit_viewer.py');
  const out = await new Promise((resolve, reject) => {
    execFile(
      '/usr/bin/python3',
      [script, controller.url, `127.0.0.1:${host.hostPort}`, info.tempPassword],
      { env: { ...process.env, DISPLAY: controller.display }, timeout: 140_000 },
      (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(stdout)),
    );
  });
  const seen = JSON.parse(out.trim().split('\n').at(-1));
  assert.equal(seen.error, undefined, JSON.stringify(seen));
  assert.deepEqual([seen.width, seen.height], [1280, 800]);
  assert.ok(close(seen.rgb, [0x30, 0xa0, 0x50], 20), `drawn ${seen.rgb}`);
  assert.equal(seen.overlay, null);
});

test('a controller that vanishes with a key held: the host lets go of it long before the connection times out', { timeout: 180_000 }, async () => {
  const ended = [];
  await host.listen('host-event', (e) => {
    if (e.kind === 'disconnected') ended.push(e.session);
  });
  const page = await controller.page({ viewport: { width: 1100, height: 760 } });
  await connectTab(page, host);
  await until('the host picture', async () => (await pixelAt(page, 0.5, 0.5)) !== null);
  const at = await page.evaluate(() => {
    const r = document.querySelector('.tab-page:not([hidden]) .viewer canvas').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  });
  await page.mouse.click(...at);
  const from = xwin.lines.length;
  await page.keyboard.down('j');
  await xwin.waitLine((l, i) => i >= from && l === 'key j');
  assert.ok((await xwin.held()).includes('j'));
  const endedBefore = ended.length;
  // Its program is killed: no goodbye, no packet more.
  process.kill(controller.pid, 'SIGKILL');
  await until('J let go on the host', async () => !(await xwin.held()).includes('j'));
  assert.equal(ended.length, endedBefore, 'J was let go only when the session ended');
  const repeats = xwin.lines.slice(from).filter((l) => l === 'key j').length;
  console.log(`J was typed ${repeats} times before the host let go of it`);
});
