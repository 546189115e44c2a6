// Starts real `tervalon-desktop` programs for end-to-end tests, each with its own configuration
// folder, its own X display (an Xvfb of its own unless one is given) and its own headless Chromium
// showing its page, and stops them all again.
//
//   const a = await startProgram();
//   const page = await a.page();          // the program's page in Chromium, problems collected
//   await a.invoke('get_device_info');    // a command over the page's bridge, from node
//   a.hostPort                            // UDP port its host accepts on (127.0.0.1:<port>)
//   a.answerDialogs('/tmp/x.json', null)  // the next file dialogs' answers (a path, paths, null)
//   await a.stop();
//
// Environment: TERVALON_DESKTOP (the program; default <build>/apps/desktop/tervalon-desktop with
// <build> from TERVALON_BUILD_DIR or ../../../../build), TERVALON_CHROMIUM (default
// /usr/bin/chromium), TERVALON_E2E_KEEP=1 keeps the temporary folders for a look afterwards.
import { createRequire } from 'node:module';
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawnBound } from './children.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, '../../ui');
const require = createRequire(path.join(uiDir, 'package.json'));
const { chromium } = require('playwright-core');
const { WebSocket } = require('ws');

const buildDir = process.env.TERVALON_BUILD_DIR ?? path.resolve(here, '../../../../build');
export const programPath = process.env.TERVALON_DESKTOP ?? path.join(buildDir, 'apps/desktop/tervalon-desktop');

/** How long a test waits for what it expects: far above normal, so a busy machine passes too. */
export const WAIT_MS = 60_000;

/**
 * Polls `fn` until it gives a truthy value, or one `{ ok, seen }` with `ok` set, and returns that;
 * fails after `ms` naming what was last seen, with the program's `log` when given.
 */
export async function until(what, fn, { ms = WAIT_MS, log } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const last = await fn();
    if (last?.ok ?? last) return last;
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}; last seen ${JSON.stringify(last?.seen ?? last)}${log ? `\n--- log:\n${log()}` : ''}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const readText = (p) => {
  try {
    return readFileSync(p, 'utf8');
  } catch {
    return '';
  }
};

/** Stops a child started in its own process group: TERM, then KILL after `graceMs`. */
async function stopChild(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    return;
  }
  const timer = new Promise((resolve) => setTimeout(() => resolve('late'), graceMs));
  if ((await Promise.race([exited, timer])) === 'late') {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await exited;
  }
}

/** An Xvfb of its own (its log in `dir`); resolves with { display, stop }. */
export async function startXvfb(dir, { width = 1280, height = 800, log: logName = 'xvfb.log' } = {}) {
  const log = path.join(dir, logName);
  const out = openSync(log, 'w');
  const child = spawnBound('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', out, out, 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start\n${readText(log)}`)), WAIT_MS);
    child.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended\n${readText(log)}`));
    });
  });
  return { display: `:${number}`, stop: () => stopChild(child) };
}

/** Node's side of the page bridge: commands and events, as a page of the program's origin would. */
async function openBridge(url) {
  const u = new URL(url);
  const ws = new WebSocket(`ws://${u.host}/bridge?t=${u.searchParams.get('t')}`, { origin: u.origin });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const pending = new Map();
  const handlers = new Map();
  let next = 1;
  ws.on('message', (data, binary) => {
    if (binary) return;
    const m = JSON.parse(data.toString());
    if (m.t === 'reply') {
      const p = pending.get(m.id);
      pending.delete(m.id);
      if (m.ok) p?.resolve(m.value);
      else p?.reject(new Error(m.error));
    } else if (m.t === 'event') {
      for (const h of handlers.get(m.event) ?? []) h(m.payload);
    }
  });
  const call = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ t: 'call', id, cmd, args }));
    });
  return {
    call,
    async listen(event, handler) {
      if (!handlers.has(event)) {
        handlers.set(event, []);
        await call('plugin:event|listen', { event });
      }
      handlers.get(event).push(handler);
    },
    close: () => ws.close(),
  };
}

/** The UDP ports the process holds on the unspecified address, from /proc. */
function udpPortsOf(pid) {
  const inodes = new Set();
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m) inodes.add(m[1]);
      } catch {
        // closed meanwhile
      }
    }
  } catch {
    return [];
  }
  const ports = [];
  for (const table of ['/proc/net/udp', '/proc/net/udp6']) {
    for (const line of readText(table).split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || !inodes.has(f[9])) continue;
      const [addr, port] = f[1].split(':');
      if (/^0+$/.test(addr)) ports.push(parseInt(port, 16));
    }
  }
  return ports;
}

/**
 * Starts one program. Options: display (use this X display instead of a new Xvfb), wayland (the
 * environment of a Wayland session to run in instead of X: see wayland-kit.mjs), env (more
 * variables for the program), args (program arguments), name (for logs and folders).
 */
export async function startProgram({ display, wayland, env = {}, args = [], name = 'program' } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), `tervalon-e2e-${name}-`));
  const cleanups = [];
  const stop = async () => {
    for (const f of cleanups.reverse()) {
      try {
        await f();
      } catch {
        // keep stopping the rest
      }
    }
    cleanups.length = 0;
    if (process.env.TERVALON_E2E_KEEP !== '1') rmSync(dir, { recursive: true, force: true });
  };
  try {
    if (!existsSync(programPath)) throw new Error(`no program at ${programPath}`);
    let shownOn = display;
    if (!shownOn && !wayland) {
      const x = await startXvfb(dir);
      cleanups.push(x.stop);
      shownOn = x.display;
    }
    const configDir = path.join(dir, 'config');
    for (const d of ['config', 'data', 'cache', 'xdg-config']) mkdirSync(path.join(dir, d), { recursive: true });
    const urlFile = path.join(dir, 'url');
    // The program's file and message dialogs answer from this script instead of showing.
    const dialogsFile = path.join(dir, 'dialogs.json');
    const dialogAnswers = [];
    writeFileSync(dialogsFile, '[]');
    const logFile = path.join(dir, 'program.log');
    const out = openSync(logFile, 'w');
    const child = spawnBound(programPath, args, {
      stdio: ['ignore', out, out],
      env: {
        ...(wayland ?? process.env),
        ...(shownOn ? { DISPLAY: shownOn } : {}),
        TERVALON_CONFIG_DIR: configDir,
        TERVALON_TEST_URL_FILE: urlFile,
        TERVALON_TEST_PAGE_CONSOLE: '1',
        TERVALON_TEST_DIALOGS: dialogsFile,
        XDG_CONFIG_HOME: path.join(dir, 'xdg-config'),
        XDG_DATA_HOME: path.join(dir, 'data'),
        XDG_CACHE_HOME: path.join(dir, 'cache'),
        ...env,
      },
    });
    cleanups.push(() => stopChild(child));
    const log = () => readText(logFile);
    const url = await until(
      'the page address',
      () => {
        if (child.exitCode !== null) throw new Error(`${name} ended (${child.exitCode})\n${log()}`);
        const t = readText(urlFile);
        return t.endsWith('\n') ? t.trim() : null;
      },
      { log },
    );

    const bridge = await openBridge(url);
    cleanups.push(() => bridge.close());

    // The host's port: from its LAN addresses when it has any, else from the socket it holds.
    const hostPort = await until(
      'the host to listen',
      async () => {
        const info = await bridge.call('get_device_info');
        if (info.hostError) throw new Error(`${name} does not host: ${info.hostError}`);
        const lan = info.lanAddresses.map((a) => Number(/:(\d+)$/.exec(a)?.[1])).find((p) => p > 0);
        if (lan) return lan;
        const held = udpPortsOf(child.pid);
        return held.length === 1 ? held[0] : null;
      },
      { log },
    );

    let browser = null;
    const pages = [];
    const program = {
      name,
      dir,
      url,
      configDir,
      display: shownOn,
      hostPort,
      pid: child.pid,
      log,
      /** Runs a command of the program, as its page would. */
      invoke: (cmd, args = {}) => bridge.call(cmd, args),
      /**
       * Queues answers for the next dialogs of the run, in order: for an open dialog a path, a list
       * of paths or null (cancelled); for a save dialog a path or null; for a question a boolean.
       */
      answerDialogs(...answers) {
        dialogAnswers.push(...answers);
        writeFileSync(dialogsFile, JSON.stringify(dialogAnswers));
      },
      /** The dialogs the program has shown so far, with their options. */
      dialogsAsked: () =>
        readText(`${dialogsFile}.asked`)
          .split('\n')
          .filter((l) => l !== '')
          .map((l) => JSON.parse(l)),
      /** Subscribes node to a broadcast event of the program. */
      listen: (event, handler) => bridge.listen(event, handler),
      /**
       * The program's page in headless Chromium (one per call). `problems` collects console
       * errors, uncaught exceptions and failed requests; `beforeLoad(page)` runs before it loads.
       */
      async page({ colorScheme = 'light', viewport = { width: 1000, height: 760 }, beforeLoad } = {}) {
        if (!browser) {
          const profile = path.join(dir, 'chromium');
          const flags = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
          if (process.getuid?.() === 0) flags.push('--no-sandbox');
          browser = await chromium.launchPersistentContext(profile, {
            executablePath: process.env.TERVALON_CHROMIUM ?? '/usr/bin/chromium',
            headless: true,
            args: flags,
            viewport,
          });
          // Every wait of playwright's (locators, waitForFunction, clicks) gets the same generous limit.
          browser.setDefaultTimeout(WAIT_MS);
          cleanups.push(() => browser.close());
        }
        const page = await browser.newPage();
        const problems = [];
        page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
        page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
        await page.emulateMedia({ colorScheme });
        await page.setViewportSize(viewport);
        // For listeners that must see the page's start, its bridge socket included.
        if (beforeLoad) await beforeLoad(page);
        await page.goto(url);
        page.problems = problems;
        pages.push(page);
        return page;
      },
      stop,
    };
    return program;
  } catch (err) {
    await stop();
    throw err;
  }
}

/** Stops every program given, in parallel; safe to call with some that failed to start. */
export async function stopAll(...programs) {
  await Promise.all(programs.filter(Boolean).map((p) => p.stop()));
}
