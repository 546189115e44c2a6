// Pieces the end-to-end tests and the glass-to-glass benchmark share: the test window on a
// host's display, the monitors of a display and a look at its pixels, a tap on the page's bridge
// socket, and opening a session between two programs.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawnBound } from './children.mjs';
import { until, WAIT_MS } from './programs.mjs';

const buildDir = process.env.TERVALON_BUILD_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../build');
const xwindowPath = process.env.TERVALON_E2E_XWINDOW ?? path.join(buildDir, 'apps/desktop/tervalon_e2e_xwindow');
const xdeskPath = process.env.TERVALON_E2E_XDESK ?? path.join(buildDir, 'apps/desktop/tervalon_e2e_xdesk');

/** Reads a child's answers line by line; `ask` sends a line and resolves with the next answer. */
function lineChannel(child, what) {
  const queue = [];
  const waiting = [];
  let rest = '';
  let ended = false;
  child.stdout.on('data', (d) => {
    rest += d.toString();
    for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
      const line = rest.slice(0, nl);
      rest = rest.slice(nl + 1);
      if (waiting.length) waiting.shift().resolve(line);
      else queue.push(line);
    }
  });
  const end = (why) => {
    ended = true;
    for (const w of waiting.splice(0)) w.reject(new Error(`${what} ${why}`));
  };
  child.once('exit', (code) => end(`ended (${code})`));
  child.once('error', (err) => end(`failed: ${err.message}`));
  const next = () =>
    queue.length
      ? Promise.resolve(queue.shift())
      : ended
        ? Promise.reject(new Error(`${what} ended`))
        : new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  return {
    next,
    ask(line) {
      child.stdin.write(`${line}\n`);
      return next();
    },
  };
}

/**
 * The monitors of a display, held while it runs ("NAME:WxH+X+Y", ":output" to give one the
 * display's output), and a look at what the display shows. See xdesk.cpp.
 */
export async function startXDesk(display, monitors) {
  const child = spawnBound(xdeskPath, monitors, {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const io = lineChannel(child, 'the desk helper');
  const ready = await io.next();
  if (!ready.startsWith('ready')) throw new Error(`the desk helper said ${ready}`);
  return {
    /** The monitors as the server lists them, "NAME:WxH+X+Y". */
    listed: ready.split(' ').slice(1),
    /** Of the pixels in a rectangle: how many, how many dark, how many like the colour. */
    async look({ x, y, width, height }, colour) {
      const [, pixels, dark, like] = (await io.ask(`look ${x} ${y} ${width} ${height} ${colour}`)).split(' ').map(Number);
      return { pixels, dark, like };
    },
    /** The bounding box of the pixels like the colour on the whole screen, or null. */
    async find(colour) {
      const [, ...n] = (await io.ask(`find ${colour}`)).split(' ');
      if (n[0] === 'none') return null;
      const [x, y, width, height] = n.map(Number);
      return { x, y, width, height };
    },
    /** The viewable top-level windows with this title, "WxH+X+Y/<override redirect 0|1>", sorted. */
    async titled(title) {
      return (await io.ask(`titled ${title}`)).split(' ').slice(1);
    },
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

/** The test window on a display: its reports as lines, and a way to repaint it. */
export function startXWindow(display, { width, height, x = 0, y = 0, colour }) {
  const child = spawnBound(xwindowPath, [String(width), String(height), String(x), String(y), colour], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  const waiters = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d.toString();
    for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
      const line = rest.slice(0, nl);
      rest = rest.slice(nl + 1);
      lines.push(line);
      for (const w of [...waiters]) w();
    }
  });
  const waitLine = (match, ms = WAIT_MS) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = lines.find(match);
        if (!found) return false;
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        reject(new Error(`the test window did not report it; it said: ${lines.join(' | ')}`));
      }, ms);
      waiters.push(check);
      check();
    });
  const command = (line) => {
    const n = lines.length;
    child.stdin.write(`${line}\n`);
    return waitLine((l, i) => i >= n && l.startsWith('painted')).then((l) => Number(l.split(' ')[1]));
  };
  return {
    lines,
    waitLine,
    ready: () => waitLine((l) => l === 'ready'),
    /** Paints the window one colour; resolves with the unix µs at which the server had drawn it. */
    paint(hex) {
      return command(`colour ${hex}`);
    },
    /** Shows page `n` of small text with a box of colour `hex` in the middle; as paint. */
    page(n, hex) {
      return command(`page ${n} ${hex}`);
    },
    /** The keys down on the display's server now, by keysym name. */
    async held() {
      const n = lines.length;
      child.stdin.write('held\n');
      const l = await waitLine((l, i) => i >= n && l.startsWith('held'));
      return l.split(' ').slice(1);
    },
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

/** Forwards the page's bridge socket and lets the test add frames as the program would send them. */
export async function tapBridge(page) {
  const tap = { toPage: null };
  await page.routeWebSocket(/\/bridge\?/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => ws.send(m));
    tap.toPage = (frame) => ws.send(JSON.stringify(frame));
  });
  await page.reload();
  return tap;
}

/** Opens a session from the controller's page to the host, admitted with control. */
export async function connectTab(page, host) {
  const info = await host.invoke('get_device_info');
  await page.locator('#target').fill(`127.0.0.1:${host.hostPort}`);
  await page.locator('#password').fill(info.tempPassword);
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  const tab = page.locator('.tab-page:visible');
  await tab.locator('.viewer').waitFor();
  return tab;
}

export const admitWithControl = (host) =>
  host.listen('incoming-request', (r) => {
    host.invoke('respond_incoming', { id: r.id, decision: 'control' }).catch(() => {});
  });


/**
 * The program's window on an X display, moved to the top left, sized and activated: xdotool bound to
 * that display, the window's id and its geometry (xdotool's WIDTH, HEIGHT and the rest).
 */
export async function placeProgramWindow(display, width, height) {
  const onDisplay = { env: { ...process.env, DISPLAY: display } };
  const xdo = (...a) => execFileSync('xdotool', a.map(String), onDisplay).toString().trim();
  const wid = await until('the window', () => {
    try {
      return xdo('search', '--onlyvisible', '--name', '^Tervalon$').split('\n')[0];
    } catch {
      return null;
    }
  });
  xdo('windowmove', wid, 0, 0);
  xdo('windowsize', wid, width, height);
  xdo('windowactivate', '--sync', wid);
  const geometry = Object.fromEntries(xdo('getwindowgeometry', '--shell', wid).split('\n').map((l) => l.split('=')));
  return { xdo, wid, geometry };
}

/**
 * Types a session into the program's own window as a user would (xdotool on its display): a click
 * into the partner field at `field` (the field's box in the page), the host's address, Tab, the
 * password, Return.
 */
export function typeSessionIntoWindow(xdo, wid, field, host, password) {
  xdo('mousemove', '--window', wid, Math.round(field.x + 20), Math.round(field.y + field.height / 2));
  xdo('click', 1);
  xdo('key', 'ctrl+a');
  xdo('type', '--delay', 30, `127.0.0.1:${host.hostPort}`);
  xdo('key', 'Tab');
  xdo('key', 'ctrl+a');
  xdo('type', '--delay', 30, password);
  xdo('key', 'Return');
}

/** What `typeWithInputMethod` types. */
export const INPUT_METHOD_PHRASE = 'Hello Grüße € αβγ 日本';

/**
 * Types INPUT_METHOD_PHRASE into the focused viewer of a Chromium page: the Latin letters and
 * spaces as keys (Shift held for capitals), ü € αβγ 日本 composed by an input method, ß committed
 * at once as a compose key gives it.
 */
export async function typeWithInputMethod(page) {
  const cdp = await page.context().newCDPSession(page);
  const compose = async (...steps) => {
    for (const text of steps.slice(0, -1)) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
    await cdp.send('Input.insertText', { text: steps.at(-1) });
  };
  const keys = async (text) => {
    for (const ch of text) {
      if (ch === ' ') await page.keyboard.press('Space');
      else if (ch === ch.toUpperCase()) await page.keyboard.press(`Shift+Key${ch}`);
      else await page.keyboard.press(`Key${ch.toUpperCase()}`);
    }
  };
  await keys('Hello Gr');
  await compose('¨', 'ü');
  await cdp.send('Input.insertText', { text: 'ß' });
  await keys('e ');
  await compose('e', '€');
  await keys(' ');
  await compose('α', 'αβ', 'αβγ');
  await keys(' ');
  await compose('に', 'にほん', '日本', '日本');
  await cdp.detach();
}
