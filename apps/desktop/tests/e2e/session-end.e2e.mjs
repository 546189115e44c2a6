// Two real programs on loopback: a host that ends every session the moment it admits it, and a
// controller page that connects to it over and over. No tab may outlive its session; afterwards a
// normal connect works, and the host's page says when its sessions ended.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startProgram, stopAll } from './programs.mjs';

let host;
let controller;
before(async () => {
  [host, controller] = await Promise.all([startProgram({ name: 'host' }), startProgram({ name: 'controller' })]);
  // Nobody is asked: the session starts, and ends, as soon as the password is right.
  await host.invoke('set_ask_before_connect', { ask: false });
});
after(async () => {
  await stopAll(host, controller);
});

test('sessions that end as their connect finishes leave no tab; the next connect works', { timeout: 400000 }, async () => {
  let endAtOnce = true;
  const ended = [];
  await host.listen('host-event', (e) => {
    if (e.kind === 'connected' && endAtOnce) host.invoke('host_disconnect', { session: e.session }).catch(() => {});
    if (e.kind === 'disconnected') ended.push(e.session);
  });
  const info = await host.invoke('get_device_info');
  const hostPage = await host.page();
  const page = await controller.page();
  const connectButton = page.getByRole('button', { name: 'Connect', exact: true });
  const connect = async () => {
    await page.locator('#target').fill(`127.0.0.1:${host.hostPort}`);
    await page.locator('#password').fill(info.tempPassword);
    await connectButton.click();
  };
  const status = page.locator('.card .status');

  for (let round = 1; round <= 20; round++) {
    await connect();
    // The end is told, whether it came before or after the connect's answer.
    await status.filter({ hasText: `Session with ${info.deviceName} ended: The partner ended the session` }).waitFor({ timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector('.tab-name'), null, { timeout: 30000 });
    assert.equal(await page.locator('.tab-page').count(), 0, `round ${round}: a tab outlived its session`);
    await page.locator('#target').fill('');
  }
  assert.equal(ended.length, 20);
  // The host's page says the last one ended, where its card was.
  await hostPage.locator('.host-sessions .host-note', { hasText: 'Session with' }).filter({ hasText: 'ended' }).waitFor();
  assert.equal(await hostPage.locator('.host-session').count(), 0);

  endAtOnce = false;
  await connect();
  const tab = page.locator('.tab-page:visible');
  await tab.locator('.viewer').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.tab-name').count(), 1);
  await hostPage.locator('.host-session').waitFor();
  assert.equal(await hostPage.locator('.host-note').count(), 0, 'the new session replaced the line');
  // The tab is connected: closing it reaches the host.
  await page.getByRole('button', { name: `Disconnect from ${info.deviceName}` }).click();
  await hostPage.locator('.host-note', { hasText: 'ended' }).waitFor();
  assert.deepEqual(page.problems, []);
  assert.deepEqual(hostPage.problems, []);
});
