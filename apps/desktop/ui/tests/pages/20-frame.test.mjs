import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, openPage } from '../browser.mjs';
import { connected, deviceInfo, startFakeBridge } from '../fake-bridge.mjs';

const dist = process.env.TERVALON_UI_DIST;
const shots = path.join(process.env.TERVALON_UI_WORK ?? '.', 'screenshots');
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const later = () => new Promise((resolve) => setImmediate(resolve));

/**
 * A bridge whose connect answers tab 1, 2, ... named after the target. Per tab it remembers the
 * events channel; `early` events go out before the answer, `late` ones right after it.
 */
async function sessionBridge({ early = () => [], late = () => [] } = {}) {
  const tabs = new Map();
  let next = 1;
  // Like the program, the device information carries the last server status sent: the page
  // reads it again after it opens, and that answer may come after the event.
  let serverStatus = deviceInfo.serverStatus;
  const bridge = await startFakeBridge(dist, {
    get_device_info: () => ({ ...deviceInfo, serverStatus }),
    connect: async (args) => {
      const tab = next++;
      const events = args.events.__channel;
      tabs.set(tab, { events, video: args.video.__channel, target: args.target });
      bridge.channel(events, { kind: 'progress', stage: 'connecting' });
      for (const e of early(tab)) bridge.channel(events, e);
      // Sent once the answer has left: setImmediate runs after the reply is written.
      setImmediate(() => {
        for (const e of late(tab)) bridge.channel(events, e);
      });
      return connected(tab, args.target.trim());
    },
    disconnect: ({ tab }) => {
      const t = tabs.get(tab);
      // Like the program: the session's end follows the disconnect.
      if (t) setImmediate(() => bridge.channel(t.events, { kind: 'closed', reason: null }));
      return null;
    },
    send_chat: ({ text }) => {
      if (text === 'fail me') throw new Error('not connected');
      return null;
    },
    record_respond: () => null,
    set_mic: () => null,
    record_request: () => 1,
    cancel_transfer: () => null,
    list_remote_dir: () => ({ path: '', parent: '', entries: [] }),
  });
  bridge.tabs = tabs;
  bridge.serverStatus = (status) => {
    serverStatus = status;
    return bridge.emit('server-status', status);
  };
  return bridge;
}

async function openTab(page, target) {
  if (await page.locator('.tabbar').count()) await page.getByRole('tab', { name: 'New', exact: true }).click();
  await page.locator('#target').fill(target);
  await page.locator('#password').fill('secret12');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.locator('.tab-name', { hasText: target }).waitFor();
}

test('the build is one page, the favicon, one script, one style sheet and the two wordmarks', () => {
  const files = readdirSync(dist, { recursive: true, withFileTypes: true })
    .filter((d) => d.isFile())
    .map((d) => path.relative(dist, path.join(d.parentPath ?? d.path, d.name)))
    .sort();
  assert.equal(files.length, 6, files.join(', '));
  const patterns = [
    /^assets\/[\w-]+\.css$/,
    /^assets\/[\w-]+\.js$/,
    /^assets\/tervalon-wordmark-[\w-]+\.png$/,
    /^assets\/tervalon-wordmark-dark-[\w-]+\.png$/,
    /^favicon\.svg$/,
    /^index\.html$/,
  ];
  for (const p of patterns) assert.ok(files.some((f) => p.test(f)), `${p} in ${files.join(', ')}`);
});

test('the privacy page draws its texts and talks to nothing', async () => {
  const bridge = await startFakeBridge(dist, {});
  try {
    for (const colorScheme of ['light', 'dark']) {
      const { page, problems } = await openPage(browser, bridge.url('#privacy'), { colorScheme });
      await page.getByRole('heading', { name: 'This computer is being worked on remotely' }).waitFor();
      await page.getByText('The keyboard and mouse here are paused until the session ends.').waitFor();
      await page.getByText('To take back control, press Esc three times.').waitFor();
      assert.equal(await page.locator('.privacy svg').count(), 1);
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(shots, `privacy-${colorScheme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    }
    assert.equal(bridge.sockets.size, 0);
    assert.deepEqual(bridge.calls, []);
    assert.ok(
      bridge.requests.every((u) => /^\/(index\.html\?t=[0-9a-f]+|assets\/[\w-]+\.(js|css)|favicon\.svg)$/.test(u)),
      bridge.requests.join(' '),
    );
  } finally {
    await bridge.close();
  }
});

test('home: the ID, no tab bar, the four broadcast events, and screenshots in both schemes', async () => {
  const bridge = await sessionBridge();
  try {
    for (const colorScheme of ['light', 'dark']) {
      const { page, problems } = await openPage(browser, bridge.url('#other'), { colorScheme });
      await page.getByTestId('device-id').filter({ hasText: '123 456 789' }).waitFor();
      await page.waitForFunction(() => [...document.images].every((i) => i.complete));
      assert.equal(await page.locator('.tabbar').count(), 0);
      const shown = page.locator('img.wordmark:visible');
      assert.equal(await shown.count(), 1);
      assert.match(await shown.getAttribute('src'), colorScheme === 'dark' ? /wordmark-dark/ : /wordmark-[^d]/);
      assert.equal(await shown.getAttribute('alt'), 'Tervalon');
      assert.equal((await shown.boundingBox()).height, 34);
      await page.screenshot({ path: path.join(shots, `home-${colorScheme}.png`) });
      assert.deepEqual(problems, []);

      await page.waitForFunction(() => true);
      for (let i = 0; i < 50 && bridge.listening.size < 4; i++) await later();
      assert.deepEqual([...bridge.listening].sort(), ['host-event', 'incoming-closed', 'incoming-request', 'server-status']);
      assert.ok(bridge.serverStatus({ state: 'ready' }));
      await page.locator('.status-pill.ready', { hasText: 'Ready' }).waitFor();
      await page.close();
    }
  } finally {
    await bridge.close();
  }
});

test('events that come before the tab page is drawn reach it in order', async () => {
  const lines = (tab, from, to) => Array.from({ length: to - from }, (_, i) => ({ kind: 'chat', text: `tab ${tab} line ${from + i}` }));
  const bridge = await sessionBridge({
    early: (tab) => [...lines(tab, 0, 3), { kind: 'transfer', transfer: { kind: 'started', id: 7, name: 'early.bin', size: 2048, incoming: true, clipboard: false } }],
    late: (tab) => [...lines(tab, 3, 8), { kind: 'transfer', transfer: { kind: 'progress', id: 7, bytes: 1024 } }],
  });
  try {
    const { page, problems } = await openPage(browser, bridge.url());
    await openTab(page, '111 222 333');
    const tabPage = page.locator('.tab-page:visible');
    await tabPage.getByRole('button', { name: /^Chat/ }).click();
    const want = Array.from({ length: 8 }, (_, i) => `tab 1 line ${i}`);
    await page.waitForFunction((n) => document.querySelectorAll('.chat-line .chat-text').length >= n, want.length);
    assert.deepEqual(await tabPage.locator('.chat-line .chat-text').allTextContents(), want);
    // The transfer list lives in the file panel; its button counts the running ones.
    await tabPage.getByRole('button', { name: 'Files (1)' }).click();
    await tabPage.locator('.transfer.active', { hasText: '1.0 KB of 2.0 KB' }).waitFor();
    assert.equal(await page.locator('.status').count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('closing tabs: which view shows, which texts appear, and stale ends change nothing', async () => {
  const bridge = await sessionBridge();
  try {
    const { page, problems } = await openPage(browser, bridge.url());
    const selectedTab = () => page.locator('.tabbar [aria-selected="true"]').textContent();
    const status = () => page.locator('.app .status').allTextContents();
    // Everything sent before this marker has been handled once the page shows it.
    let marks = 0;
    const handled = async () => {
      const state = marks++ % 2 ? 'ready' : 'connecting';
      assert.ok(bridge.serverStatus({ state }));
      await page.locator(`.status-pill.${state}`, { hasText: state === 'ready' ? 'Ready' : 'Connecting…' }).waitFor({ state: 'attached' });
    };

    await openTab(page, 'Ann');
    await openTab(page, 'Bo');
    assert.equal(await selectedTab(), 'Bo');
    const close = page.getByRole('button', { name: 'Disconnect from Bo' });
    assert.equal(await close.getAttribute('title'), 'Disconnect');
    assert.equal(await page.locator('.tab-name', { hasText: 'Ann' }).getAttribute('title'), 'Ann (linux)');
    assert.equal(await page.getByRole('tab', { name: 'New', exact: true }).getAttribute('title'), 'Connect to another computer');

    // Closing a hidden tab leaves the shown one; its end afterwards says nothing.
    await page.getByRole('tab', { name: 'Ann' }).click();
    await page.getByRole('button', { name: 'Disconnect from Bo' }).click();
    await page.locator('.tab-name', { hasText: 'Bo' }).waitFor({ state: 'detached' });
    assert.equal(await selectedTab(), 'Ann');
    assert.deepEqual(bridge.callsOf('disconnect').map((c) => c.args), [{ tab: 2 }]);

    // Closing the shown tab (the tab page's own button) shows home, and the tab bar goes.
    await page.locator('.tab-page:visible').getByRole('button', { name: 'Disconnect', exact: true }).click();
    await page.locator('.tabbar').waitFor({ state: 'detached' });
    assert.ok(await page.locator('#target').isVisible());
    // The end that follows our disconnect must have left before the marker.
    for (let i = 0; i < 2000 && bridge.callsOf('disconnect').length < 2; i++) await later();
    assert.deepEqual(bridge.callsOf('disconnect').map((c) => c.args), [{ tab: 2 }, { tab: 1 }]);
    await later();
    await later();
    await handled();
    assert.deepEqual(await status(), []);

    // The partner ends a session with a reason; then a stale end for the same tab changes nothing.
    await openTab(page, 'Cy');
    await page.getByRole('tab', { name: 'New', exact: true }).click();
    bridge.channel(bridge.tabs.get(3).events, { kind: 'closed', reason: 'The partner ended the session' });
    await page.locator('.app .status.error', { hasText: 'Session with Cy ended: The partner ended the session' }).waitFor();
    bridge.channel(bridge.tabs.get(3).events, { kind: 'closed', reason: 'again' });
    await openTab(page, 'Di');
    bridge.channel(bridge.tabs.get(3).events, { kind: 'closed', reason: 'again' });
    await handled();
    assert.deepEqual(await status(), []);
    assert.deepEqual(await page.locator('.tab-name').allTextContents(), ['Di']);

    // An end without a reason is an info line, and the shown tab going shows home.
    bridge.channel(bridge.tabs.get(4).events, { kind: 'closed', reason: null });
    await page.locator('.app .status.info', { hasText: 'Session with Di ended' }).waitFor();
    assert.deepEqual(await status(), ['Session with Di ended']);
    assert.equal(await page.locator('.tabbar').count(), 0);
    assert.ok(await page.locator('#target').isVisible());
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('a failed connect shows its text unchanged', async () => {
  const bridge = await startFakeBridge(dist, {
    get_device_info: () => deviceInfo,
    connect: () => {
      throw new Error('That is this computer’s own ID');
    },
  });
  try {
    const { page } = await openPage(browser, bridge.url());
    await page.locator('#target').fill('123456789');
    await page.locator('#password').fill('x');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.status.error', { hasText: 'That is this computer’s own ID' }).waitFor();
    const [call] = bridge.callsOf('connect');
    assert.deepEqual(Object.keys(call.args), ['target', 'password', 'code', 'remember', 'video', 'events']);
    assert.equal(call.args.code, null);
    assert.notEqual(call.args.video.__channel, call.args.events.__channel);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('markup in a partner name or a chat line is shown as text', async () => {
  const markup = '<img src=x onerror="window.__ran=1">';
  const bridge = await sessionBridge({ early: () => [{ kind: 'chat', text: `<b>hi</b>${markup}` }] });
  try {
    const { page, problems } = await openPage(browser, bridge.url());
    await openTab(page, markup);
    const tabPage = page.locator('.tab-page:visible');
    await tabPage.getByRole('button', { name: /^Chat/ }).click();
    await tabPage.locator('.chat-line .chat-text').first().waitFor();
    assert.equal(await page.locator('.tab-name').first().textContent(), markup);
    assert.equal(await tabPage.locator('.chat-line .chat-text').first().textContent(), `<b>hi</b>${markup}`);
    assert.equal(await page.locator('img[src="x"], b').count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});
