// Glass-to-glass delay through the program's own window: the controller is tervalon-desktop's
// WebKitGTK window on one Xvfb, the host a second tervalon-desktop on another, both 1920x1080 on
// loopback. The session is opened in the window's page as a user would, typed with xdotool. A
// window on the host's display changes colour (the time is taken once the X server has drawn it);
// on the controller's display a helper reads a small area inside the viewer through shared memory
// (over a thousand times a second) until the colour shows there.
//
// Two scenes: the window changes colour, or it shows a new page of small text across the whole
// screen with a box of the new colour in the middle (where the helper reads). Prints for each, for
// changes after at least 200 ms of still screen and for a screen that changes all the time, how
// many changes reached the glass, the delay's median, p99 and min, the frames per second that reach
// the glass, the host side's and the controller side's CPU and the machine's load beside them: for
// the window drawing the video itself, the window with the page decoding it (WebCodecs), and
// x11vnc with TigerVNC's viewer (Debian's packages) between the same two displays; then, as further
// baselines from the same run, the window with WebKit's own compositing, the engine alone
// (bench_session, desktop-like picture) and the same session shown in headless Chromium
// (glass_to_glass.mjs). A change that never reaches the glass fails the run.
//
//   node bench/desktop/window_glass_to_glass.mjs [changes] [--no-baselines] [--split] [--profile DIR]
//   (after building tervalon-desktop, tervalon_e2e_xwindow, bench_pixel_watch and bench_session
//   in ./build, or TERVALON_BUILD_DIR)
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import readline from 'node:readline';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
process.env.TERVALON_BUILD_DIR ??= path.join(root, 'build');
const build = process.env.TERVALON_BUILD_DIR;
process.env.TERVALON_E2E_XWINDOW ??= path.join(build, 'apps/desktop/tervalon_e2e_xwindow');
const e2e = path.join(root, 'apps/desktop/tests/e2e');
const { startProgram, startXvfb, stopAll, until } = await import(path.join(e2e, 'programs.mjs'));
const { startXWindow, admitWithControl, placeProgramWindow, typeSessionIntoWindow } = await import(path.join(e2e, 'session-kit.mjs'));
const { spawnBound } = await import(path.join(e2e, 'children.mjs'));

const args = process.argv.slice(2);
const changes = Number(args.find((a, i) => /^\d+$/.test(a) && args[i - 1] !== '--profile') ?? 60);
const baselines = !args.includes('--no-baselines');
// --split: also where an isolated change's time goes, stage by stage, in the same web engine.
const splitToo = args.includes('--split');
// --profile DIR: per-thread CPU and perf profiles of both programs while the screen changes.
const profile = args.includes('--profile') ? path.resolve(args[args.indexOf('--profile') + 1]) : null;
const W = 1920;
const H = 1080;
const LIMIT_MS = 60_000;
const watchPath = path.join(build, 'bench/desktop/bench_pixel_watch');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const hexRgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
const distance = (a, b) => Math.max(...hexRgb(a).map((v, k) => Math.abs(v - hexRgb(b)[k])));
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (x) => (x === undefined ? '-' : x.toFixed(1));
const figures = (xs) => `median ${fmt(quantile(xs, 0.5))} ms, p99 ${fmt(quantile(xs, 0.99))} ms, min ${fmt(Math.min(...xs))} ms`;

/** CPU seconds a process and its children (the web view's processes) have used so far. */
function cpuSeconds(pid) {
  let total = 0;
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    total = (Number(f[11]) + Number(f[12])) / 100;
  } catch {
    return 0;  // gone meanwhile
  }
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const c of children.split(' ').filter(Boolean)) total += cpuSeconds(Number(c));
  }
  return total;
}

/** The pids of a process and its descendants. */
function tree(pid) {
  const out = [pid];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
      for (const c of children.split(' ').filter(Boolean)) out.push(...tree(Number(c)));
    }
  } catch {
    // gone meanwhile
  }
  return out;
}

/** CPU seconds by "process: thread" name over a process tree. */
function cpuByThread(pid) {
  const out = new Map();
  for (const p of tree(pid)) {
    try {
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      for (const task of readdirSync(`/proc/${p}/task`)) {
        const stat = readFileSync(`/proc/${p}/task/${task}/stat`, 'utf8');
        const thread = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const key = `${name}: ${thread}`;
        out.set(key, (out.get(key) ?? 0) + (Number(f[11]) + Number(f[12])) / 100);
      }
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** The pixel helper watching an area: every colour it reports, as { colour, at } in unix ms. */
function startWatch(display, { x, y, width, height }) {
  const child = spawnBound(watchPath, ['watch', x, y, width, height].map(String), {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const seen = [];
  const waiters = new Set();
  let rest = '';
  let reads = null;
  child.stdout.on('data', (d) => {
    rest += d.toString();
    for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
      const [kind, a, b] = rest.slice(0, nl).split(' ');
      rest = rest.slice(nl + 1);
      if (kind === 'colour') {
        seen.push({ colour: a, at: Number(b) / 1000 });
        for (const w of [...waiters]) w();
      } else if (kind === 'reads') {
        reads = Number(a) / Number(b);
      }
    }
  });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  return {
    seen,
    /** The first report of a colour like `hex` at or after `since`, or null after `ms`. */
    waitFor(hex, since, ms = 5000) {
      return new Promise((resolve) => {
        const check = () => {
          const hit = seen.find((s) => s.at >= since && like(s.colour, hex));
          if (!hit) return;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(hit.at);
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          resolve(null);
        }, ms);
        waiters.add(check);
        check();
      });
    },
    /** Ends the watch; resolves with the reads per second it made. */
    async stop() {
      child.stdin.end();
      await ended;
      return reads;
    },
  };
}

// Colours at least 0x60 apart in some channel, from each other and from the start colour, none
// of them grey: the page of text's video moves a colour by up to 0x20, so the nearest is still it.
const palette = ['e02020', '20e020', '2080e0', 'e0e020', '20e0e0', 'e020e0', '808020', '208080',
  'e08020', '80e080', 'e02080', '20e080', '802020', '80e020', 'e08080', '208020'];
const START = '7a20b0';
// What the glass shows is the palette's colour nearest to it: the video path moves colours by
// some steps (compression, and the web view's colour conversion), never from one to another.
const like = (seen, hex) => {
  const nearest = [START, ...palette].reduce((a, b) => (distance(seen, a) <= distance(seen, b) ? a : b));
  return nearest === hex && distance(seen, hex) < 0x40;
};

/** Waits for the host's picture on a display, then watches a small area in its middle. */
async function watchPicture(display, limitMs = LIMIT_MS) {
  // The picture is on the glass once the host's colour covers a screen's worth.
  const box = await until('the host\'s picture on the controller\'s display', () => {
    const [at, ...n] = execFileSync(watchPath, ['find', START], { env: { ...process.env, DISPLAY: display } })
      .toString()
      .trim()
      .split(' ');
    if (at !== 'at') return null;
    const [x, y, width, height] = n.map(Number);
    return width > W / 2 && height > H / 2 ? { x, y, width, height } : null;
  }, { ms: limitMs });
  const area = { x: box.x + Math.floor(box.width / 2) - 8, y: box.y + Math.floor(box.height / 2) - 8, width: 16, height: 16 };
  const watch = startWatch(display, area);
  await watch.waitFor(START, 0, LIMIT_MS);
  await sleep(1000);
  return { watch, area };
}

// What changes on the host's screen: `show(xwin, i, hex)` makes change i, whose colour is `hex`
// where the helper reads, and resolves with the unix µs at which the X server had drawn it.
const scenes = [
  { name: 'flat colour', show: (xwin, i, hex) => xwin.paint(hex) },
  { name: 'page of small text', show: (xwin, i, hex) => xwin.page(i, hex) },
];

/** Changes one at a time, each after at least 200 ms of still screen; `each(t0)` after each seen. */
async function isolatedChanges(xwin, watch, each = async () => {}, scene = scenes[0]) {
  const delays = [];
  // A missed change, and what the glass showed instead, tells a lost frame from a wrong colour.
  const misses = [];
  for (let i = 0; i < changes; i++) {
    const hex = palette[i % palette.length];
    await sleep(200 + Math.random() * 100);
    const t0 = (await scene.show(xwin, i, hex)) / 1000;
    const at = await watch.waitFor(hex, t0);
    if (at === null) {
      misses.push(`${i}: ${hex}, glass ${watch.seen.at(-1)?.colour ?? '-'}`);
      continue;
    }
    delays.push(at - t0);
    await each(t0, at);
  }
  return { delays, missed: misses.length, misses };
}

/** A screen that changes every few milliseconds: every frame the host sends shows a new colour. */
async function continuousChanges(xwin, watch, hostPid, controllerPid, scene) {
  const paints = [];
  const first = watch.seen.length;
  const busyStart = Date.now();
  const busyCpu0 = [cpuSeconds(hostPid), cpuSeconds(controllerPid)];
  // The profile is of the flat scene.
  const profiling = profile && scene === scenes[0];
  const threads0 = profiling ? [cpuByThread(hostPid), cpuByThread(controllerPid)] : null;
  // A CPU profile of both programs' process trees while the screen changes.
  const perf = profiling
    ? [['host', hostPid], ['controller', controllerPid]].map(([side, pid]) =>
        spawnBound('perf', ['record', '-q', '-F', '999', '-g', '-o', path.join(profile, `${side}.perf.data`), '-p', tree(pid).join(','), '--', 'sleep', '5'], { stdio: 'ignore' }),
      )
    : [];
  for (let i = 0; Date.now() - busyStart < 6000; i++) {
    const hex = palette[i % palette.length];
    paints.push({ colour: hex, at: (await scene.show(xwin, changes + i, hex)) / 1000 });
    await sleep(6);
  }
  const busyS = (Date.now() - busyStart) / 1000;
  const busyCpu = [cpuSeconds(hostPid), cpuSeconds(controllerPid)].map((c, k) => ((c - busyCpu0[k]) / busyS) * 100);
  const threads = profiling
    ? [cpuByThread(hostPid), cpuByThread(controllerPid)].map((now, k) =>
        [...now].map(([name, secs]) => [name, ((secs - (threads0[k].get(name) ?? 0)) / busyS) * 100]).filter(([, pc]) => pc >= 1).sort((a, b) => b[1] - a[1]),
      )
    : null;
  await Promise.all(perf.map((c) => new Promise((resolve) => (c.exitCode !== null ? resolve() : c.once('exit', resolve)))));
  await sleep(500);
  // Each colour shown is matched with its latest paint before it; the palette's cycle is far
  // longer than the delay, so it is the paint that was captured.
  const continuous = [];
  const shown = watch.seen.slice(first).filter((s) => s.at <= busyStart + busyS * 1000 + 300);
  for (const s of shown) {
    const p = paints.filter((q) => q.at < s.at && like(s.colour, q.colour)).at(-1);
    if (p && s.at - p.at < 500) continuous.push(s.at - p.at);
  }
  const settled = shown.filter((s) => s.at > busyStart + 500 && s.at <= busyStart + busyS * 1000);
  return { continuous, fps: settled.length / (busyS - 0.5), busyCpu, threads };
}

/** The figures of one viewer, per scene: isolated changes, then a screen that changes all the time; then a still screen's CPU. */
async function timings(title, xwin, { watch, area }, hostPid, controllerPid) {
  const loadNow = () => os.loadavg()[0].toFixed(1);
  const results = [];
  for (const scene of scenes) {
    // Each scene starts from the first colour, so its first change shows.
    const since = (await xwin.paint(START)) / 1000;
    if (!like(watch.seen.at(-1).colour, START) && (await watch.waitFor(START, since, LIMIT_MS)) === null) {
      throw new Error(`${title}: the start colour never reached the glass`);
    }
    await sleep(500);
    const { delays: isolated, missed, misses } = await isolatedChanges(xwin, watch, undefined, scene);
    const isolatedLoad = loadNow();
    const busy = await continuousChanges(xwin, watch, hostPid, controllerPid, scene);
    results.push({ scene, isolated, missed, misses, isolatedLoad, ...busy, busyLoad: loadNow() });
  }

  // The CPU both programs use while nothing changes.
  await sleep(1000);
  const cpu0 = [cpuSeconds(hostPid), cpuSeconds(controllerPid)];
  const still0 = Date.now();
  await sleep(5000);
  const stillS = (Date.now() - still0) / 1000;
  const stillCpu = [cpuSeconds(hostPid), cpuSeconds(controllerPid)].map((c, k) => ((c - cpu0[k]) / stillS) * 100);
  const stillLoad = loadNow();
  const reads = await watch.stop();

  console.log(`${title}: glass-to-glass, ${W}x${H} on loopback`);
  console.log(`  controller's glass read ${Math.round(reads)} times a second (${area.width}x${area.height} px inside the viewer)`);
  for (const r of results) {
    console.log(`  ${r.scene.name}:`);
    console.log(`    isolated changes: ${r.isolated.length} of ${changes} reached the glass; ${figures(r.isolated)}; load ${r.isolatedLoad}`);
    console.log(`    continuous changes (${r.continuous.length} frames): ${figures(r.continuous)}; ${fmt(r.fps)} fps on the glass; load ${r.busyLoad}`);
    console.log(`    CPU while changing: host side ${fmt(r.busyCpu[0])} %, controller side ${fmt(r.busyCpu[1])} % of a core`);
    if (r.missed > 0) {
      console.log(`    FAILED: ${r.missed} isolated changes never reached the glass (${r.misses.join('; ')})`);
      process.exitCode = 1;
    }
  }
  console.log(`  CPU on a still screen: host side ${fmt(stillCpu[0])} %, controller side ${fmt(stillCpu[1])} % of a core; load ${stillLoad}`);
  console.log(`  (load: the machine's 1-minute load average, on ${os.cpus().length} cores)`);
  const threads = results.find((r) => r.threads)?.threads;
  if (threads) {
    for (const [k, side] of ['host', 'controller'].entries()) {
      console.log(`  ${side}'s threads while changing, flat colour (% of a core):`);
      for (const [name, pc] of threads[k]) console.log(`    ${pc.toFixed(1).padStart(6)}  ${name}`);
    }
    console.log(`  CPU profiles: perf report -i ${profile}/{host,controller}.perf.data`);
  }
  return {
    title,
    scenes: results.map((r) => ({
      name: r.scene.name,
      reached: r.isolated.length,
      isolated: quantile(r.isolated, 0.5),
      p99: quantile(r.isolated, 0.99),
      continuous: quantile(r.continuous, 0.5),
      fps: r.fps,
      cpu: r.busyCpu,
      load: r.busyLoad,
    })),
  };
}

/** Two displays, a host and a controller on them, the host's test window; `stack` stops them. */
async function startPair(dir, stack, { controllerArgs = [], controllerEnv = {}, windowManager = false } = {}) {
  mkdirSync(path.join(dir, 'x'));
  const hostX = await startXvfb(path.join(dir, 'x'), { width: W, height: H, log: 'host.log' });
  stack.push(hostX.stop);
  const viewX = await startXvfb(path.join(dir, 'x'), { width: W, height: H, log: 'controller.log' });
  stack.push(viewX.stop);
  if (windowManager) {
    // So the window takes the keyboard focus as on a desktop.
    const onView = { env: { ...process.env, DISPLAY: viewX.display } };
    const wm = spawnBound('openbox', ['--sm-disable'], { ...onView, stdio: 'ignore' });
    stack.push(() => process.kill(-wm.pid, 'SIGTERM'));
    await until('the window manager', () =>
      execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], onView).toString().includes('window id'),
    );
  }
  const [host, controller] = await Promise.all([
    startProgram({ name: 'wg2g-host', display: hostX.display, args: ['--autostart'] }),
    startProgram({ name: 'wg2g-controller', display: viewX.display, args: controllerArgs, env: controllerEnv }),
  ]);
  stack.push(() => stopAll(host, controller));
  await admitWithControl(host);
  const xwin = startXWindow(host.display, { width: W, height: H, colour: START });
  stack.push(() => xwin.stop());
  await xwin.ready();
  return { viewX, host, controller, xwin };
}

async function unwind(stack, dir) {
  for (const f of stack.reverse()) {
    try {
      await f();
    } catch {
      // keep stopping the rest
    }
  }
  rmSync(dir, { recursive: true, force: true });
}

async function measure(title = '', controllerEnv = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tervalon-wg2g-'));
  const stack = [];
  try {
    const { viewX, host, controller, xwin } = await startPair(dir, stack, { controllerEnv, windowManager: true });
    // The user makes the window as large as the screen.
    const { xdo, wid, geometry } = await placeProgramWindow(viewX.display, W, H);
    const viewport = { width: Number(geometry.WIDTH), height: Number(geometry.HEIGHT) };

    // Where the partner field is: the same page at the window's size in headless Chromium.
    const probe = await controller.page({ viewport });
    const field = await probe.locator('#target').boundingBox({ timeout: LIMIT_MS });
    await probe.close();

    await until('the window\'s page', () => controller.log().includes('window main loaded its page'));
    const info = await host.invoke('get_device_info');
    // On a loaded machine the first keys can go astray before the field has the focus; the user
    // then types again over what is there.
    let watching = null;
    for (let attempt = 1; !watching; attempt++) {
      typeSessionIntoWindow(xdo, wid, field, host, info.tempPassword);
      try {
        watching = await watchPicture(viewX.display, attempt < 3 ? 20_000 : LIMIT_MS);
      } catch (err) {
        if (attempt >= 3) throw err;
      }
    }
    const { watch, area } = watching;
    stack.push(() => watch.stop());

    return await timings(title || 'tervalon-desktop\'s window', xwin, watching, host.pid, controller.pid);
  } finally {
    await unwind(stack, dir);
  }
}

const gpuRenderNode = () => {
  try {
    return readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
  } catch {
    return false;
  }
};

// The program's window runs no script but its own, so the split of an isolated change's time
// comes from the same page in a WebKitGTK view of the bench's own, with hooks on the page socket,
// the decoder and the canvas.
function hooks() {
  const now = () => performance.timeOrigin + performance.now();
  const seen = { arrived: new Map(), decoding: new Map(), drawn: new Map() };
  window.__split = seen;
  const Socket = window.WebSocket;
  window.WebSocket = class extends Socket {
    constructor(...a) {
      super(...a);
      this.addEventListener('message', (e) => {
        // Binary messages: the channel (4 bytes), then the video packet (flags, then the timestamp).
        if (e.data instanceof ArrayBuffer && e.data.byteLength > 13)
          seen.arrived.set(Number(new DataView(e.data).getBigUint64(5, false)), now());
      });
    }
  };
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    seen.decoding.set(chunk.timestamp, now());
    return decode.call(this, chunk);
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const r = draw.call(this, img, ...rest);
    if (img instanceof VideoFrame) seen.drawn.set(img.timestamp, now());
    return r;
  };
}

async function split() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tervalon-wg2g-'));
  const stack = [];
  try {
    const { viewX, host, controller, xwin } = await startPair(dir, stack, { controllerArgs: ['--autostart'] });
    const init = path.join(dir, 'hooks.js');
    writeFileSync(init, `(${hooks.toString()})();`);
    const view = spawnBound('/usr/bin/python3', [path.join(root, 'apps/desktop/ui/tests/webkit/webkit_page.py'), controller.url, W, H, init].map(String), {
      // Drawn as the program's window draws where OpenGL is software-rendered.
      env: { WEBKIT_DISABLE_COMPOSITING_MODE: gpuRenderNode() ? '0' : '1', ...process.env, DISPLAY: viewX.display },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    stack.push(() => view.kill());
    const waiting = new Map();
    let loaded;
    const ready = new Promise((resolve) => (loaded = resolve));
    readline.createInterface({ input: view.stdout }).on('line', (line) => {
      const m = JSON.parse(line);
      if ('ready' in m) loaded();
      else waiting.get(m.id)?.(m);
    });
    let next = 0;
    const js = (body) =>
      new Promise((resolve, reject) => {
        const id = ++next;
        waiting.set(id, (m) => (m.error ? reject(new Error(m.error)) : resolve(m.value)));
        view.stdin.write(`${JSON.stringify({ id, body })}\n`);
      });
    await ready;
    const info = await host.invoke('get_device_info');
    await js(`
      const set = (el, v) => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      };
      while (!document.querySelector('#target')) await new Promise((r) => setTimeout(r, 50));
      set(document.querySelector('#target'), ${JSON.stringify(`127.0.0.1:${host.hostPort}`)});
      set(document.querySelector('#password'), ${JSON.stringify(info.tempPassword)});
      await new Promise((r) => setTimeout(r, 0));
      [...document.querySelectorAll('button')].find((b) => b.textContent === 'Connect').click();`);
    const { watch } = await watchPicture(viewX.display);
    stack.push(() => watch.stop());
    const stages = { socket: [], queued: [], decode: [], glass: [] };
    const { delays, missed } = await isolatedChanges(xwin, watch, async (t0, at) => {
      // The first packet that arrived after the change is the one that carries it.
      const [arrived, decoding, drawn] = await js(`
        const s = window.__split;
        const first = [...s.arrived].filter(([, t]) => t >= ${t0}).sort((a, b) => a[1] - b[1])[0];
        return first ? [first[1], s.decoding.get(first[0]) ?? null, s.drawn.get(first[0]) ?? null] : [null, null, null];`);
      if (arrived === null || decoding === null || drawn === null) return;
      stages.socket.push(arrived - t0);
      stages.queued.push(decoding - arrived);
      stages.decode.push(drawn - decoding);
      stages.glass.push(at - drawn);
    });
    console.log(`where an isolated change's time goes in WebKitGTK (the same page in a view with hooks; ${delays.length} changes, ${missed} missed)`);
    console.log(`  in all:                                     ${figures(delays)}`);
    console.log(`  capture, encode, network, bridge, socket:   ${figures(stages.socket)}`);
    console.log(`  socket to the decoder:                      ${figures(stages.queued)}`);
    console.log(`  decode to drawn on the canvas:              ${figures(stages.decode)}`);
    console.log(`  canvas to glass (paint, compositing, X):    ${figures(stages.glass)}`);
    console.log(`  machine load (1 min): ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
    if (missed > 0) {
      console.log(`  FAILED: ${missed} isolated changes never reached the glass`);
      process.exitCode = 1;
    }
  } finally {
    await unwind(stack, dir);
  }
}

/** Runs a baseline bench, printing its lines indented. */
function baseline(title, program, argv) {
  console.log(`baseline: ${title}`);
  return new Promise((resolve) => {
    const child = spawn(program, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
    let rest = '';
    child.stdout.on('data', (d) => {
      rest += d.toString();
      for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
        console.log(`  ${rest.slice(0, nl)}`);
        rest = rest.slice(nl + 1);
      }
    });
    child.once('exit', resolve);
  });
}

/** The baseline: x11vnc serving the host's display, TigerVNC's viewer full screen on the controller's. */
async function measureVnc() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tervalon-wg2g-vnc-'));
  const stack = [];
  try {
    mkdirSync(path.join(dir, 'x'));
    const hostX = await startXvfb(path.join(dir, 'x'), { width: W, height: H, log: 'host.log' });
    stack.push(hostX.stop);
    const viewX = await startXvfb(path.join(dir, 'x'), { width: W, height: H, log: 'controller.log' });
    stack.push(viewX.stop);
    const xwin = startXWindow(hostX.display, { width: W, height: H, colour: START });
    stack.push(() => xwin.stop());
    await xwin.ready();
    const port = await new Promise((resolve) => {
      const probe = net.createServer().listen(0, '127.0.0.1', () => {
        const p = probe.address().port;
        probe.close(() => resolve(p));
      });
    });
    const server = spawnBound('x11vnc', ['-display', hostX.display, '-localhost', '-rfbport', String(port), '-forever', '-shared', '-nopw', '-quiet'], { stdio: 'ignore' });
    stack.push(() => process.kill(-server.pid, 'SIGTERM'));
    await until('x11vnc', () =>
      new Promise((resolve) => {
        const c = net.connect(port, '127.0.0.1', () => {
          c.destroy();
          resolve(true);
        });
        c.once('error', () => resolve(false));
      }),
    );
    const viewer = spawnBound('xtigervncviewer', ['-FullScreen', '-SecurityTypes', 'None', `127.0.0.1::${port}`], {
      env: { ...process.env, DISPLAY: viewX.display },
      stdio: 'ignore',
    });
    stack.push(() => process.kill(-viewer.pid, 'SIGTERM'));
    const watching = await watchPicture(viewX.display);
    stack.push(() => watching.watch.stop());
    return await timings("x11vnc with TigerVNC's viewer (Debian's)", xwin, watching, server.pid, viewer.pid);
  } finally {
    await unwind(stack, dir);
  }
}

const results = [];
results.push(await measure('window, video drawn by the window'));
results.push(await measure("window, video decoded by the page (WebCodecs)", { TERVALON_NATIVE_PICTURE: '0' }));
results.push(await measureVnc());
const [native, , vnc] = results;
console.log('summary (isolated reached of all, median / p99; continuous median at fps; host / controller side CPU while changing; load):');
for (const r of results) {
  console.log(`  ${r.title}:`);
  for (const c of r.scenes)
    console.log(`    ${c.name}: ${c.reached} of ${changes}, ${fmt(c.isolated)} / ${fmt(c.p99)} ms; ${fmt(c.continuous)} ms at ${fmt(c.fps)} fps; ${fmt(c.cpu[0])} / ${fmt(c.cpu[1])} %; load ${c.load}`);
}
for (const [k, c] of native.scenes.entries())
  console.log(`  ${c.name}: the window's isolated median is ${(c.isolated / vnc.scenes[k].isolated).toFixed(2)}x x11vnc with TigerVNC's`);
if (splitToo) await split();
if (baselines) {
  // The window as WebKit sets it up on its own, compositing through OpenGL even where that is
  // software-rendered (the program turns compositing off when the machine has no GPU).
  await measure('baseline: window with WebKit\'s own compositing, page decoding', { WEBKIT_DISABLE_COMPOSITING_MODE: '0', TERVALON_NATIVE_PICTURE: '0' });
  await baseline('the engine alone, host and controller over loopback', path.join(build, 'bench/session/bench_session'), ['10', '0', '--desktop']);
  await baseline('the same session shown in headless Chromium', process.execPath, [path.join(here, 'glass_to_glass.mjs'), String(changes)]);
}
