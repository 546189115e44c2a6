// Debian's chromium driven by playwright-core: headless, no sandbox as root, a fresh profile.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

/** How long a test waits for what it expects: far above normal, so a busy machine passes too. */
export const WAIT_MS = 60_000;

/** Polls `check` until it gives a truthy value and returns that; fails after `ms`. */
export async function until(what, check, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function launch() {
  const profile = mkdtempSync(path.join(tmpdir(), 'tervalon-ui-chromium-'));
  const args = [
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TERVALON_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 920, height: 620 },
  });
  // Every wait of playwright's (locators, waitForFunction, clicks) gets the same generous limit.
  context.setDefaultTimeout(WAIT_MS);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A page whose console errors, failed requests and uncaught exceptions are collected. */
export async function openPage(browser, url, { colorScheme = 'light', viewport, clock = false, init } = {}) {
  const page = await browser.context.newPage();
  // A script that runs before the page's own, e.g. a stand-in for a browser interface.
  if (init) await page.addInitScript(init);
  // A fake clock that still runs, so a test can jump over the page's timeouts.
  if (clock) await page.clock.install();
  const problems = [];
  const logs = [];
  page.on('console', (msg) => {
    logs.push({ type: msg.type(), text: msg.text() });
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`exception: ${err.message}`));
  page.on('requestfailed', (req) => problems.push(`request failed: ${req.url()}`));
  await page.emulateMedia({ colorScheme });
  if (viewport) await page.setViewportSize(viewport);
  await page.goto(url);
  return { page, problems, logs };
}
