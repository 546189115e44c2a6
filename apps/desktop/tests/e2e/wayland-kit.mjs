// A headless GNOME session for end-to-end tests: a private session bus and runtime folder,
// PipeWire with WirePlumber, and mutter as a Wayland compositor with one small virtual monitor;
// and the Wayland test window of the device layers' tests on it; the screen read and operated
// through mutter's remote-desktop session, and the program's window signed in to a host there.
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawnBound } from './children.mjs';
import { until, WAIT_MS } from './programs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const testWindowScript = path.resolve(here, '../../../../components/wayland/tests/support/test_window.py');

const readText = (p) => {
  try {
    return readFileSync(p, 'utf8');
  } catch {
    return '';
  }
};

const nameOwned = (env, name) =>
  new Promise((resolve) => {
    execFile(
      'dbus-send',
      ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`],
      { env },
      (err, out) => resolve(!err && /boolean true/.test(out)),
    );
  });

// The processes with a connection to the session's PipeWire; null while it takes none.
const pipewireClients = (env) =>
  new Promise((resolve) => {
    execFile('pw-dump', [], { env, maxBuffer: 64 << 20 }, (err, out) => {
      if (err) return resolve(null);
      try {
        const objects = JSON.parse(out);
        resolve(objects.filter((o) => o.type === 'PipeWire:Interface:Client').map((o) => Number(o.info?.props?.['pipewire.sec.pid'])));
      } catch {
        resolve(null);
      }
    });
  });

/**
 * Starts the session; resolves with { env, dir, log, stop }. `env` is what a program needs to
 * run inside it (no DISPLAY: GTK finds only the Wayland display).
 */
export async function startGnome({ width = 640, height = 480 } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tervalon-e2e-gnome-'));
  const children = [];
  const stop = async () => {
    for (const c of children.reverse()) {
      if (c.exitCode !== null || c.signalCode !== null) continue;
      const exited = new Promise((resolve) => c.once('exit', resolve));
      try {
        process.kill(-c.pid, 'SIGTERM');
      } catch {
        continue;
      }
      const late = await Promise.race([exited, new Promise((r) => setTimeout(() => r('late'), 5000))]);
      if (late === 'late') {
        try {
          process.kill(-c.pid, 'SIGKILL');
        } catch {
          // gone
        }
      }
    }
    if (process.env.TERVALON_E2E_KEEP !== '1') rmSync(dir, { recursive: true, force: true });
  };
  const runtime = path.join(dir, 'run');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  mkdirSync(path.join(dir, 'home'));
  const env = { ...process.env };
  delete env.DISPLAY;
  Object.assign(env, {
    XDG_RUNTIME_DIR: runtime,
    HOME: path.join(dir, 'home'),
    XDG_SESSION_TYPE: 'wayland',
    XDG_CURRENT_DESKTOP: 'GNOME',
    GSETTINGS_BACKEND: 'memory',
    WAYLAND_DISPLAY: 'wayland-tervalon',
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(runtime, 'bus')}`,
  });
  const start = (program, args, log) => {
    const out = openSync(path.join(dir, log), 'w');
    const child = spawnBound(program, args, { env, stdio: ['ignore', out, out] });
    children.push(child);
    return child;
  };
  const log = () => readText(path.join(dir, 'mutter.log'));
  try {
    start('dbus-daemon', ['--session', '--nofork', `--address=${env.DBUS_SESSION_BUS_ADDRESS}`], 'bus.log');
    await until('the session bus', () => existsSync(path.join(runtime, 'bus')));
    start('pipewire', [], 'pipewire.log');
    // WirePlumber gives up at once when PipeWire is not there yet, and without it no stream is
    // ever linked.
    await until('PipeWire', async () => (await pipewireClients(env)) !== null, { log: () => readText(path.join(dir, 'pipewire.log')) });
    const wireplumber = start('wireplumber', [], 'wireplumber.log');
    const mutter = start(
      'mutter',
      ['--headless', '--wayland', '--no-x11', '--wayland-display', env.WAYLAND_DISPLAY, '--virtual-monitor', `${width}x${height}`],
      'mutter.log',
    );
    await until(
      'WirePlumber',
      async () => {
        if (wireplumber.exitCode !== null) throw new Error(`WirePlumber ended\n${readText(path.join(dir, 'wireplumber.log'))}`);
        return (await pipewireClients(env))?.includes(wireplumber.pid) ?? false;
      },
      { log: () => readText(path.join(dir, 'wireplumber.log')) },
    );
    await until(
      'mutter',
      async () => {
        if (mutter.exitCode !== null) throw new Error(`mutter ended\n${log()}`);
        return (
          existsSync(path.join(runtime, env.WAYLAND_DISPLAY)) &&
          existsSync(path.join(runtime, 'pipewire-0')) &&
          (await nameOwned(env, 'org.gnome.Mutter.RemoteDesktop')) &&
          (await nameOwned(env, 'org.gnome.Mutter.ScreenCast'))
        );
      },
      { log },
    );
  } catch (err) {
    await stop();
    throw err;
  }
  return { env, dir, log, stop };
}

/**
 * The device layers' Wayland test window on the session: full screen in `background` with a
 * square of `square` at `at` ({ x, y, width, height }); its reports are JSON lines.
 */
export function startWaylandWindow(gnome, { background, square, at }) {
  const child = spawnBound(
    '/usr/bin/python3',
    [testWindowScript, background, square, String(at.x), String(at.y), String(at.width), String(at.height)],
    { env: { ...gnome.env, GDK_BACKEND: 'wayland', NO_AT_BRIDGE: '1' }, stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const reports = [];
  const waiters = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d.toString();
    for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
      reports.push(JSON.parse(rest.slice(0, nl)));
      rest = rest.slice(nl + 1);
      for (const w of [...waiters]) w();
    }
  });
  /** The first report that `match` takes, now or within the limit. */
  const waitReport = (match, ms = WAIT_MS) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = reports.find(match);
        if (!found) return false;
        if (waiters.includes(check)) waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        reject(new Error(`the Wayland test window did not report it; it said: ${JSON.stringify(reports.slice(-20))}`));
      }, ms);
      if (!check()) waiters.push(check);
    });
  return {
    reports,
    waitReport,
    ready: () => waitReport((r) => r.event === 'ready'),
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

/**
 * The processes named `name` (as /proc shows it, at most 15 characters) that run inside the
 * session: their environment holds its runtime folder and Wayland display, and no X display.
 */
export function sessionProcesses(gnome, name) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    if (readText(`/proc/${entry}/comm`).trim() !== name) continue;
    const env = readText(`/proc/${entry}/environ`).split('\0');
    if (
      env.includes(`XDG_RUNTIME_DIR=${gnome.env.XDG_RUNTIME_DIR}`) &&
      env.includes(`WAYLAND_DISPLAY=${gnome.env.WAYLAND_DISPLAY}`) &&
      !env.some((v) => v.startsWith('DISPLAY='))
    ) {
      pids.push(Number(entry));
    }
  }
  return pids;
}

/**
 * The helper on the session's screen (wayland_glass.py): what mutter shows, read back through its
 * screen cast, and a pointer and keyboard of its remote-desktop session; one answer per question.
 */
export function startGlass(env) {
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

/**
 * Opens a session to `host` in the program's window on the session's screen as its user would:
 * the partner and password typed into the page, found on the glass. Resolves with the box of the
 * host's picture once `colour` (the host screen's) shows there. `shots`: a folder for a picture
 * of the screen when it never does.
 */
export async function openSessionOnGlass({ glass, controller, host, colour, shots }) {
  // Where the partner field lies from the Connect button, the largest patch of its colour while it
  // waits for the fields (brand red at half strength over white; the logo's and a link's edges
  // have a few such pixels too).
  const probe = await controller.page({ viewport: { width: 920, height: 620 } });
  const boxes = await probe.evaluate(() => {
    const box = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    };
    return { field: box('#target'), connect: box('button.primary[type="submit"]') };
  });
  await probe.close();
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
        const box = await glass.find(colour);
        return box && (box.width > 400 || box.height > 300) ? box : null;
      }, { ms: attempt < 2 ? 40_000 : 60_000 });
    } catch (err) {
      if (attempt >= 2) {
        if (shots) await glass.ask(`shot ${path.join(shots, 'wayland-window-no-picture.png')}`);
        throw new Error(`${err.message}\n--- controller:\n${controller.log().slice(-4000)}`);
      }
    }
  }
  return picture;
}
