// Drives the real program's page in headless Chromium: node drive_program.mjs <url> <ui folder>.
// The page must load without a content-policy violation; from the page's own origin a command
// resolves, and an event and a burst of binary channel messages arrive whole and in order.
// Exits 0 when every check holds.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [url, uiDir] = process.argv.slice(2);
const require = createRequire(path.join(uiDir, 'package.json'));
const { chromium } = require('playwright-core');

const profile = mkdtempSync(path.join(os.tmpdir(), 'tervalon-chromium-'));
const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium', headless: true, args,
});
// Far above the normal time of each wait, so a busy machine passes too.
const WAIT_MS = 60_000;
context.setDefaultTimeout(WAIT_MS);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

try {
  const page = await context.newPage();
  const console = [];
  page.on('console', (m) => console.push(m.text()));
  page.on('pageerror', (e) => console.push(`page error: ${e.message}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  // The page's own scripts have run once their bridge has answered them.
  const answered = new Promise((resolve) => {
    setTimeout(() => resolve(false), WAIT_MS).unref();
    page.on('websocket', (ws) => ws.once('framereceived', () => resolve(true)));
  });
  const response = await page.goto(url, { waitUntil: 'load' });
  check(response.status() === 200, `page status ${response.status()}`);
  const csp = response.headers()['content-security-policy'] ?? '';
  check(csp.includes("default-src 'none'") && csp.includes("script-src 'self'"), `policy: ${csp}`);
  check(await answered, 'the page\'s own bridge never answered it');

  const count = 200;  // 20 MB: within what one socket may queue, however slowly the page reads
  const size = 100_000;
  const r = await page.evaluate(async ({ count, size, waitMs }) => {
    const token = new URLSearchParams(location.search).get('t');
    const ws = new WebSocket(`ws://${location.host}/bridge?t=${token}`);
    ws.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('bridge refused'));
    });
    const pending = new Map();
    const events = [];
    const messages = [];
    const order = [];
    let id = 0;
    ws.onmessage = (e) => {
      if (typeof e.data !== 'string') {
        messages.push(e.data);
        order.push('bytes');
        return;
      }
      const m = JSON.parse(e.data);
      if (m.t === 'reply') pending.get(m.id)(m);
      else if (m.t === 'event') {
        events.push(m);
        order.push('event');
      }
    };
    const call = (cmd, args = {}) => new Promise((resolve) => {
      const n = ++id;
      pending.set(n, resolve);
      ws.send(JSON.stringify({ t: 'call', id: n, cmd, args }));
    });
    const title = await call('plugin:window|title');
    const echo = await call('test_echo', { value: { hello: 'page' } });
    const exit = await call('plugin:process|exit');
    const listen = await call('plugin:event|listen', { event: 'test-burst' });
    const stream = await call('test_stream', { channel: { __channel: 7 }, count, size, event: 'test-burst' });
    const start = Date.now();
    while (messages.length < count && Date.now() - start < waitMs) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    let bad = 0;
    messages.forEach((data, i) => {
      const v = new DataView(data);
      const b = new Uint8Array(data);
      let ok = data.byteLength === size + 4 && v.getUint32(0) === 7 && v.getUint32(4) === i;
      for (let k = 4; ok && k < size; k += 997) ok = b[4 + k] === ((i + k) & 255);
      if (!ok) bad++;
    });
    ws.close();
    return {
      title, echo, exit, listen, stream, events, received: messages.length, bad,
      eventFirst: order[0] === 'event', violations: window.__violations, documentTitle: document.title,
    };
  }, { count, size, waitMs: WAIT_MS });

  check(r.title.ok && r.title.value === 'Tervalon', `window title: ${JSON.stringify(r.title)}`);
  check(r.echo.ok && r.echo.value?.hello === 'page', `echo: ${JSON.stringify(r.echo)}`);
  check(!r.exit.ok && r.exit.error === 'Command plugin:process|exit not allowed by ACL',
    `exit: ${JSON.stringify(r.exit)}`);
  check(r.listen.ok, `listen: ${JSON.stringify(r.listen)}`);
  check(r.stream.ok && r.stream.value.sent === count, `stream: ${JSON.stringify(r.stream)}`);
  check(r.events.length === 1 && r.events[0].event === 'test-burst' && r.events[0].payload.count === count,
    `events: ${JSON.stringify(r.events)}`);
  check(r.eventFirst, 'the event was emitted before the burst and arrives first');
  check(r.received === count && r.bad === 0, `received ${r.received} of ${count}, ${r.bad} damaged or out of order`);
  check(r.violations.length === 0, `policy violations: ${r.violations.join('; ')}`);
  check(r.documentTitle === 'Tervalon', `document title: ${r.documentTitle}`);
  const blocked = console.filter((t) => /Content Security Policy|Refused to/i.test(t));
  check(blocked.length === 0, `console: ${blocked.join('; ')}`);
  console.length && process.stdout.write(`page console:\n${console.join('\n')}\n`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

if (failures.length) {
  process.stdout.write(`FAILED:\n${failures.join('\n')}\n`);
  process.exit(1);
}
process.stdout.write('ok\n');
