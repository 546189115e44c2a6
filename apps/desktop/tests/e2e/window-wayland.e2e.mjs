// The program's own window in a headless GNOME Wayland session, as the controller: the window
// draws the host's picture itself (on a subsurface of its own surface), shows the page's toasts
// over it, and a click on it lands on the right point of the host's screen. The screen is read and operated through mutter's own remote-desktop session.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { spawnBound } from './children.mjs';
import { startProgram, stopAll, until } from './programs.mjs';
import { admitWithControl, startXWindow } from './session-kit.mjs';
import { startGnome } from './wayland-kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = process.env.TERVALON_E2E_SHOTS ?? path.join(os.tmpdir(), 'tervalon-e2e-shots');
const W = 1280;
const H = 800;
let gnome;
let host;
let controller;
let xwin;
let glass;
let hostSession = null;

/** The helper on the session's screen: one answer per question. */
function startGlass(env) {
  const child = spawnBound('/usr/bin/python3', [path.join(here, 'wayland_glass.py')], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d.toString();
    for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
      const line = rest.slice(0, nl);
      rest = rest.slice(nl + 1);
      if (waiting.length) waiting.shift()(line);
      else lines.push(line);
    }
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiting.push(resolve)));
  const ask = (q) => {
    child.stdin.write(`${q}\n`);
    return next();
  };
  return {
    ready: next,
    ask,
    async find(colour) {
      const [, ...n] = (await ask(`find ${colour}`)).split(' ');
      if (n[0] === 'none') return null;
      const [x, y, width, height] = n.map(Number);
      return { x, y, width, height };
    },
    async look({ x, y, width, height }, colour) {
      const [, pixels, like] = (await ask(`look ${x} ${y} ${width} ${height} ${colour}`)).split(' ').map(Number);
      return { pixels, like };
    },
    stop: () => child.kill(),
  };
}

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
  // Where the partner field lies from the Connect button, the largest patch of its colour while it
  // waits for the fields (brand red at half strength over white; the logo's and a link's edges
  // have a few such pixels too).
  const boxes = await probe.evaluate(() => {
    const box = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    };
    return { field: box('#target'), connect: box('button.primary[type="submit"]') };
  });
  await probe.close();
  assert.ok(tabs, 'the partner field is reached with Tab');
  const connect = await until('the Connect button on the Wayland screen', () => glass.find('f28992'));
  const field = {
    x: connect.x + boxes.field.x + boxes.field.width / 2 - boxes.connect.x,
    y: connect.y + boxes.field.y + boxes.field.height / 2 - boxes.connect.y,
  };

  const info = await host.invoke('get_device_info');
  let picture = null;
  for (let attempt = 1; !picture; attempt++) {
    // A click into the field, wherever the focus was (a card the page shows for a moment can take
    // a Tab); the surface takes the keyboard on the first key it is sent, which it then misses, so
    // a lone Shift goes first.
    await glass.ask(`click ${field.x} ${field.y}`);
    await glass.ask('key Shift_L');
    await glass.ask('key Control_L+a');
    await glass.ask(`type 127.0.0.1:${host.hostPort}`);
    await glass.ask('key Tab');
    await glass.ask('key Control_L+a');
    await glass.ask(`type ${info.tempPassword}`);
    await glass.ask('key Return');
    try {
      picture = await until('the host picture on the Wayland screen', async () => {
        const box = await glass.find('2060c0');
        return box && (box.width > 400 || box.height > 300) ? box : null;
      }, { ms: attempt < 2 ? 40_000 : 60_000 });
    } catch (err) {
      if (attempt >= 2) {
        await glass.ask(`shot ${path.join(shots, 'wayland-window-no-picture.png')}`);
        throw new Error(`${err.message}\n--- controller:\n${controller.log().slice(-4000)}`);
      }
    }
  }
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
