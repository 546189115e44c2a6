// The page side of bench_desktop: node page_bench.mjs <url> <ui folder> <count> <size> <rate>.
// Loads the fixture page in headless Chromium, asks the program for a stream of binary channel
// messages and prints one JSON line with what arrived and the delays send -> page handler.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [url, uiDir, count, size, rate] = process.argv.slice(2);
const require = createRequire(path.join(uiDir, 'package.json'));
const { chromium } = require('playwright-core');
const profile = mkdtempSync(path.join(os.tmpdir(), 'tervalon-bench-'));
const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-renderer-backgrounding',
  '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium', headless: true, args,
});
try {
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const r = await page.evaluate(async (a) => {
    await window.bridge.opened;
    return window.bridge.measure('bench_stream', a);
  }, { count: Number(count), size: Number(size), rate: Number(rate) });
  const d = r.delays.sort((x, y) => x - y);
  const at = (q) => d[Math.min(d.length - 1, Math.floor(q * d.length))];
  process.stdout.write(`${JSON.stringify({
    received: r.received, errors: r.errors, bytes: r.bytes, seconds: r.seconds,
    median: at(0.5), p99: at(0.99), sent: r.reply.sent, retries: r.reply.retries,
  })}\n`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
