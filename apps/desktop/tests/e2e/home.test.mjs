// The home page of two real programs on loopback, one hosting, driven in Chromium: the ID and the
// password, a wrong and a right password, a saved partner reconnecting from the address book, the
// book's export and import, the approval dialog, and two-factor sign-in.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startProgram, stopAll, until } from './programs.mjs';

let host;
let controller;
let hostPage;
let page;
let replies;

before(async () => {
  [host, controller] = await Promise.all([startProgram({ name: 'host' }), startProgram({ name: 'controller' })]);
  [hostPage, page] = await Promise.all([
    host.page(),
    controller.page({ beforeLoad: (p) => void (replies = connectReplies(p)) }),
  ]);
});
after(async () => {
  await stopAll(host, controller);
});

/** The six-digit code of a base32 secret at a time step (RFC 6238, SHA-1, 30 s). */
function totp(secret, unixSeconds = Date.now() / 1000) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/[\s=]/g, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / 30)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

/** The connect replies the page received, as the program sent them. */
function connectReplies(p) {
  const replies = [];
  p.on('websocket', (ws) => {
    const ids = new Set();
    ws.on('framesent', ({ payload }) => {
      const m = typeof payload === 'string' ? JSON.parse(payload) : null;
      if (m?.t === 'call' && m.cmd === 'connect') ids.add(m.id);
    });
    ws.on('framereceived', ({ payload }) => {
      const m = typeof payload === 'string' ? JSON.parse(payload) : null;
      if (m?.t === 'reply' && ids.has(m.id)) replies.push(m);
    });
  });
  return replies;
}

const target = () => `127.0.0.1:${host.hostPort}`;

async function connectFromForm(password, { remember = false } = {}) {
  await page.locator('#target').fill(target());
  await page.locator('#password').fill(password);
  if (remember) await page.getByText('Remember password for this computer').check();
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
}

/** Waits for a tab, then closes it and waits for the host to see the session end. */
async function closeTab() {
  const close = page.getByRole('button', { name: /^Disconnect from / });
  await close.waitFor();
  await hostPage.locator('.host-session').waitFor();
  await close.click();
  await page.locator('.tabbar').waitFor({ state: 'detached' });
  await hostPage.locator('.host-session').waitFor({ state: 'detached' });
}

test('the home page of a real program: grouped ID, password, renewal', async () => {
  const info = await host.invoke('get_device_info');
  assert.match(info.deviceId, /^\d{3} \d{3} \d{3}$/);
  await hostPage.getByTestId('device-id').filter({ hasText: info.deviceId }).waitFor();
  const shownPassword = hostPage.getByTestId('one-time-password');
  await shownPassword.filter({ hasText: info.tempPassword }).waitFor();
  await hostPage.getByRole('button', { name: '↻' }).click();
  await hostPage.waitForFunction((old) => {
    const t = document.querySelector('[data-testid="one-time-password"]')?.textContent;
    return t && t !== old;
  }, info.tempPassword);
  const renewed = await host.invoke('get_device_info');
  assert.equal(await shownPassword.textContent(), renewed.tempPassword);
  assert.notEqual(renewed.tempPassword, info.tempPassword);
  assert.deepEqual(hostPage.problems, []);
});

test('connecting: a wrong password shows the program text unchanged; the right one opens a tab and a saved one reconnects', async () => {
  await connectFromForm('wrong-pass');
  const error = page.locator('.app .status.error');
  await error.waitFor();
  assert.equal(replies.length, 1);
  assert.equal(replies[0].ok, false);
  assert.equal(await error.textContent(), replies[0].error);
  await hostPage.locator('.status.error', { hasText: 'Rejected a connection attempt with a wrong password (' }).waitFor();

  const { tempPassword } = await host.invoke('get_device_info');
  await connectFromForm(tempPassword, { remember: true });
  await page.locator('.tab-name').waitFor();
  await hostPage.locator('.host-session-text', { hasText: 'is controlling this computer' }).waitFor();
  await closeTab();

  // The partner is in the book; with its password saved one click connects.
  const card = page.locator('.partner', { hasText: target() });
  await card.waitFor();
  if (process.env.TERVALON_TEST_KEYRING === '1') {
    await card.getByTitle('Password saved — connects with one click').waitFor();
    await card.locator('.partner-main').click();
    await closeTab();
  } else {
    test.diagnostic('no Secret Service: the saved-password reconnect is left out');
  }
  assert.deepEqual(page.problems, []);
});

test("the address book goes out and in through the program's own file dialogs", async () => {
  const file = path.join(controller.dir, 'exported book.json');
  controller.answerDialogs(file);
  await page.getByRole('button', { name: 'Address book options' }).click();
  await page.getByRole('menuitem', { name: 'Export address book…' }).click();
  await until('the exported file', () => existsSync(file));
  const text = readFileSync(file, 'utf8');
  assert.ok(text.includes(target()), text);
  const { tempPassword } = await host.invoke('get_device_info');
  assert.ok(!text.includes(tempPassword), 'no password in the exported file');
  assert.deepEqual(
    controller.dialogsAsked().map(({ dialog, title, defaultPath }) => ({ dialog, title, defaultPath })),
    [{ dialog: 'save', title: 'Export address book', defaultPath: 'Tervalon address book.json' }],
  );

  // The host takes it in; a second import finds nothing new.
  host.answerDialogs(file, file);
  const importBook = async () => {
    await hostPage.getByRole('button', { name: 'Address book options' }).click();
    await hostPage.getByRole('menuitem', { name: 'Import address book…' }).click();
  };
  await importBook();
  await hostPage.locator('.status.info', { hasText: 'Imported 1 computer(s)' }).waitFor();
  await hostPage.locator('.partner', { hasText: target() }).waitFor();
  await importBook();
  await hostPage.locator('.status.info', { hasText: 'Everything in that file was already here' }).waitFor();
  assert.equal(host.dialogsAsked()[0].title, 'Import address book');
  assert.deepEqual(hostPage.problems, []);
});

test('"Ask me before someone connects": the host allows, then declines', async () => {
  const ask = hostPage.getByRole('switch', { name: /Ask me before someone connects/ });
  if (!(await ask.isChecked())) await ask.click();
  await hostPage.getByText("You'll see Allow / Decline when someone enters your ID and password.").waitFor();
  assert.equal((await host.invoke('get_device_info')).askBeforeConnect, true);

  const { tempPassword } = await host.invoke('get_device_info');
  const dialog = hostPage.getByRole('alertdialog', { name: 'Incoming connection' });
  await connectFromForm(tempPassword);
  await page.locator('.status.info', { hasText: 'Waiting for your partner to accept…' }).waitFor();
  await dialog.waitFor();
  await hostPage.locator('.modal.incoming.armed').waitFor();
  await dialog.getByRole('button', { name: 'Allow control' }).click();
  await dialog.waitFor({ state: 'detached' });
  await closeTab();

  await connectFromForm(tempPassword);
  await dialog.waitFor();
  await hostPage.locator('.modal.incoming.armed').waitFor();
  await dialog.getByRole('button', { name: 'Decline' }).click();
  await page.locator('.app .status.error').waitFor();
  assert.equal(await page.locator('.tabbar').count(), 0);
  await ask.click();
  await hostPage.getByText('Off: anyone with your ID and this password connects right away.').waitFor();
  assert.deepEqual(hostPage.problems, []);
});

test('two-factor sign-in: enrolment with a computed code, then a connect that asks for the code', async () => {
  await hostPage.locator('summary', { hasText: 'Unattended access' }).click();
  await hostPage.getByPlaceholder('Permanent password (8+ chars)').fill('unattended-pw');
  await hostPage.locator('.unattended').getByRole('button', { name: 'Save' }).click();
  await hostPage.locator('.status.info', { hasText: 'Unattended access enabled' }).waitFor();
  await hostPage.getByRole('button', { name: 'Set up two-factor sign-in…' }).click();
  const qr = hostPage.locator('img.qr');
  await qr.waitFor();
  assert.match(await qr.getAttribute('src'), /^blob:/);
  await hostPage.waitForFunction(() => {
    const img = document.querySelector('img.qr');
    return img?.complete && img.naturalWidth > 0;
  });
  const secret = await hostPage.locator('.secret').textContent();
  await hostPage.getByPlaceholder('6-digit code').fill(totp(secret));
  await hostPage.getByRole('button', { name: 'Turn on' }).click();
  await hostPage.locator('.status.info', { hasText: 'Two-factor sign-in is on' }).waitFor();
  assert.equal((await host.invoke('get_device_info')).twoFactor, true);

  await connectFromForm('unattended-pw');
  await page.getByText(`Two-factor code for ${target()}`).waitFor();
  await page.locator('.status.info', { hasText: 'This computer uses two-factor sign-in.' }).waitFor();
  await page.locator('#two-factor-code').fill(totp(secret));
  await page.locator('.code-prompt').getByRole('button', { name: 'Connect' }).click();
  await closeTab();
  assert.deepEqual(hostPage.problems, []);
  assert.deepEqual(page.problems, []);
});
