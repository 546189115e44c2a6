// A headless GNOME session for end-to-end tests: a private session bus and runtime folder,
// PipeWire with WirePlumber, and mutter as a Wayland compositor with one small virtual monitor;
// and the Wayland test window of the device layers' tests on it.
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
