// Glass-to-glass delay of a session on loopback at 1920×1080: a window on the host's display
// changes colour; the delay runs from the moment the X server has drawn the change to the moment
// the controller's page draws a frame showing it. Also prints the frames per second while the
// screen changes all the time, and, as the baseline from the same run, the page's own share
// (decode call to draw of the same frame).
//
//   node bench/desktop/glass_to_glass.mjs [changes]     (after building tervalon-desktop and
//                                                      tervalon_e2e_xwindow in ./build)
import { spawn } from 'node:child_process';
import { mkdtempSync, openSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
process.env.TERVALON_BUILD_DIR ??= path.join(root, 'build');
process.env.TERVALON_E2E_XWINDOW ??= path.join(process.env.TERVALON_BUILD_DIR, 'apps/desktop/tervalon_e2e_xwindow');
const { startProgram, stopAll } = await import(path.join(root, 'apps/desktop/tests/e2e/programs.mjs'));
const { startXWindow, tapBridge, connectTab, admitWithControl } = await import(path.join(root, 'apps/desktop/tests/e2e/session-kit.mjs'));

const changes = Number(process.argv[2] ?? 60);
const W = 1920;
const H = 1080;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function xvfb(dir) {
  const log = openSync(path.join(dir, 'xvfb.log'), 'w');
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${W}x${H}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', log, log, 'pipe'],
    detached: true,
  });
  const n = await new Promise((resolve, reject) => {
    let t = '';
    child.stdio[3].on('data', (d) => {
      t += d;
      if (t.includes('\n')) resolve(t.trim());
    });
    child.once('exit', () => reject(new Error('Xvfb ended')));
  });
  return { display: `:${n}`, stop: () => process.kill(-child.pid, 'SIGTERM') };
}

// In the controller's page: the time and colour of every frame the viewer draws, and when each
// frame was handed to the decoder.
function instrument() {
  window.__draws = [];
  const decodeAt = new Map();
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    decodeAt.set(chunk.timestamp, performance.now());
    return decode.call(this, chunk);
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const r = draw.call(this, img, ...rest);
    if (typeof VideoFrame !== 'undefined' && img instanceof VideoFrame) {
      const now = performance.now();
      const c = this.canvas;
      const d = this.getImageData(Math.floor(c.width * 0.3), Math.floor(c.height * 0.3), 1, 1).data;
      const sent = decodeAt.get(img.timestamp);
      decodeAt.delete(img.timestamp);
      const drawn = { at: performance.timeOrigin + now, rgb: [d[0], d[1], d[2]], page: sent === undefined ? null : now - sent };
      window.__draws.push(drawn);
      for (const w of [...waiters]) w(drawn);
    }
    return r;
  };
  // Resolves with the time of the first draw from `since` on that shows `rgb`, or null.
  const waiters = new Set();
  window.__waitColour = (since, rgb, ms) =>
    new Promise((resolve) => {
      const check = (d) => {
        if (d.at < since - 1 || !d.rgb.every((v, k) => Math.abs(v - rgb[k]) <= 24)) return;
        waiters.delete(check);
        resolve(d.at);
      };
      for (const d of window.__draws) check(d);
      waiters.add(check);
      setTimeout(() => {
        waiters.delete(check);
        resolve(null);
      }, ms);
    });
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (x) => x.toFixed(1);

const dir = mkdtempSync(path.join(os.tmpdir(), 'tervalon-g2g-'));
const x = await xvfb(dir);
let host;
let controller;
let xwin;
try {
  [host, controller] = await Promise.all([
    startProgram({ name: 'bench-host', display: x.display, args: ['--autostart'] }),
    startProgram({ name: 'bench-controller' }),
  ]);
  await admitWithControl(host);
  xwin = startXWindow(host.display, { width: W, height: H, colour: '202020' });
  await xwin.ready();
  const page = await controller.page({ viewport: { width: 1920, height: 1140 } });
  await page.addInitScript(instrument);
  await tapBridge(page);
  await connectTab(page, host);
  await page.waitForFunction((w) => document.querySelector('.viewer canvas')?.width === w, W, { timeout: 30000 });
  await sleep(1000);

  // Latency: one change at a time, each waited for.
  const colours = [['c02020', [0xc0, 0x20, 0x20]], ['20a040', [0x20, 0xa0, 0x40]]];
  const delays = [];
  let missed = 0;
  for (let i = 0; i < changes; i++) {
    const [hex, rgb] = colours[i % 2];
    const t0 = (await xwin.paint(hex)) / 1000;
    const at = await page.evaluate(([t, c]) => window.__waitColour(t, c, 3000), [t0, rgb]);
    if (at !== null) delays.push(at - t0);
    else missed++;
    await sleep(120 + Math.random() * 40);
  }

  // Frames per second while the screen changes at every capture.
  const n0 = await page.evaluate(() => window.__draws.length);
  const t1 = Date.now();
  let flip = 0;
  while (Date.now() - t1 < 4000) {
    await xwin.paint(flip++ % 2 ? '3050d0' : 'd0b030');
    await sleep(8);
  }
  const seconds = (Date.now() - t1) / 1000;
  await sleep(300);
  const all = await page.evaluate(() => window.__draws);
  const busy = all.slice(n0);
  const fps = busy.length / seconds;
  const pageShare = all.slice(0, n0).map((d) => d.page).filter((v) => v !== null);
  const pageBusy = busy.map((d) => d.page).filter((v) => v !== null);
  const stats = await page.locator('.stats').textContent();

  console.log(`glass-to-glass on loopback, ${W}x${H}, ${delays.length} changes (${missed} missed)`);
  console.log(`  capture -> draw in the controller's page: median ${fmt(quantile(delays, 0.5))} ms, p99 ${fmt(quantile(delays, 0.99))} ms, min ${fmt(Math.min(...delays))} ms`);
  console.log(`  frames drawn while the screen changes continuously: ${fmt(fps)} fps (viewer: ${stats})`);
  console.log(`  baseline, the page alone (decode call -> draw): median ${fmt(quantile(pageShare, 0.5))} ms, p99 ${fmt(quantile(pageShare, 0.99))} ms; while changing continuously median ${fmt(quantile(pageBusy, 0.5))} ms`);
  console.log(`  machine load (1 min): ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  console.log(`  baseline, the host's capture period at 30 fps: 33.3 ms`);
} finally {
  xwin?.stop();
  await stopAll(host, controller);
  x.stop();
  rmSync(dir, { recursive: true, force: true });
}
