import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, openPage } from '../browser.mjs';
import { deviceInfo, startFakeBridge } from '../fake-bridge.mjs';

const dist = process.env.TERVALON_UI_DIST;
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test('the page reaches the bridge and shows the device ID', async () => {
  const bridge = await startFakeBridge(dist, { get_device_info: () => ({ ...deviceInfo, deviceId: '987 654 321' }) });
  try {
    const { page, problems } = await openPage(browser, bridge.url());
    await page.getByTestId('device-id').filter({ hasText: '987 654 321' }).waitFor();
    assert.deepEqual(problems, []);
    // The home page reads it again 1500 ms after its start; each read sends no arguments.
    const reads = bridge.callsOf('get_device_info');
    assert.ok(reads.length === 1 || reads.length === 2, `${reads.length} reads`);
    for (const r of reads) assert.deepEqual(r, { cmd: 'get_device_info', args: {} });
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('a page without a valid token cannot open the bridge', async () => {
  const bridge = await startFakeBridge(dist, { get_device_info: () => deviceInfo });
  try {
    const wrong = bridge.url().replace(bridge.token, 'ab'.repeat(32));
    const { page } = await openPage(browser, wrong);
    await page.locator('.status.error').waitFor();
    assert.equal(bridge.calls.length, 0);
    await page.close();
  } finally {
    await bridge.close();
  }
});
