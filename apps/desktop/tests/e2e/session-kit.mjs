// Pieces the end-to-end tests and the glass-to-glass benchmark share: the test window on a
// host's display, a tap on the page's bridge socket, and opening a session between two programs.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const buildDir = process.env.TERVALON_BUILD_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../build');
const xwindowPath = process.env.TERVALON_E2E_XWINDOW ?? path.join(buildDir, 'apps/desktop/tervalon_e2e_xwindow');

/** The test window on a display: its reports as lines, and a way to repaint it. */
export function startXWindow(display, { width, height, x = 0, y = 0, colour }) {
  const child = spawn(xwindowPath, [String(width), String(height), String(x), String(y), colour], {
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
  const waitLine = (match, ms = 15000) =>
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
  return {
    lines,
    waitLine,
    ready: () => waitLine((l) => l === 'ready'),
    paint(hex) {
      const n = lines.length;
      child.stdin.write(`colour ${hex}\n`);
      return waitLine((l, i) => i >= n && l.startsWith('painted')).then((l) => Number(l.split(' ')[1]));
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
  await tab.locator('.viewer').waitFor({ timeout: 30000 });
  return tab;
}

export const admitWithControl = (host) =>
  host.listen('incoming-request', (r) => {
    host.invoke('respond_incoming', { id: r.id, decision: 'control' }).catch(() => {});
  });

