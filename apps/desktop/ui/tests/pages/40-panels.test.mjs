// The call bar, the chat panel and the transfer list inside a tab, fed through the tab's events.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, openPage, until } from '../browser.mjs';
import { deviceInfo, startFakeBridge } from '../fake-bridge.mjs';

const dist = process.env.TERVALON_UI_DIST;
const shots = path.join(process.env.TERVALON_UI_WORK ?? '.', 'screenshots');
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function tabWith(handlers) {
  let events;
  const bridge = await startFakeBridge(dist, {
    get_device_info: () => deviceInfo,
    connect: (args) => {
      events = args.events.__channel;
      return {
        tab: 1,
        peerName: 'Ann',
        peerOs: 'macos',
        displays: [{ id: 4, name: 'Studio', width: 2560, height: 1440, primary: true }],
        activeDisplay: 4,
        controlAllowed: true,
        relayed: true,
        chat: true,
        actions: true,
      };
    },
    list_remote_dir: () => ({ path: '', parent: '', entries: [] }),
    ...handlers,
  });
  const opened = await openPage(browser, bridge.url(), { clock: true });
  const { page } = opened;
  await page.locator('#target').fill('Ann');
  await page.locator('#password').fill('pw');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  const tab = page.locator('.tab-page[data-tab="1"]');
  await tab.waitFor();
  const send = (e) => bridge.channel(events, e);
  return { bridge, ...opened, tab, send };
}

const rec = (recording) => ({ kind: 'recording', recording });

test('call bar: microphone, our recording from request to result, the partner asking', async () => {
  let micFails = false;
  const { bridge, page, tab, send, problems } = await tabWith({
    set_mic: () => {
      if (micFails) throw new Error('No microphone found');
      return null;
    },
    record_request: () => 11,
    record_respond: () => null,
    record_stop: () => null,
    reveal_path: () => null,
  });
  try {
    const mic = tab.getByRole('button', { name: '🎤 Off' });
    assert.equal(await mic.getAttribute('title'), 'Talk to Ann');
    await mic.click();
    await tab.locator('button.active.mic', { hasText: '🎤 On' }).waitFor();
    assert.equal(await tab.locator('button.mic').getAttribute('title'), 'Turn your microphone off');
    micFails = true;
    await tab.locator('button.mic').click();
    await tab.locator('.toast', { hasText: 'No microphone found' }).waitFor();
    assert.equal(await tab.locator('button.mic').textContent(), '🎤 On');
    assert.deepEqual(bridge.callsOf('set_mic').map((c) => c.args), [{ tab: 1, on: true }, { tab: 1, on: false }]);

    send({ kind: 'peerMic', on: true });
    await tab.locator('.peer-mic', { hasText: 'Ann talking' }).waitFor();
    assert.equal(await tab.locator('.peer-mic').getAttribute('title'), 'Ann has their microphone on');

    // Our request: menu, waiting badge, recording with its clock, stop, saved result.
    await tab.getByRole('button', { name: '● Record' }).click();
    await tab.getByRole('menu').getByText('Save the recording on…').waitFor();
    assert.deepEqual(await tab.getByRole('menuitem').allTextContents(), ['This computer', "Ann's computer"]);
    await tab.getByRole('menuitem', { name: 'This computer' }).click();
    await tab.locator('.badge', { hasText: 'Waiting for Ann to allow recording…' }).waitFor();
    assert.equal(await tab.getByRole('button', { name: '● Record' }).count(), 0);
    assert.deepEqual(bridge.callsOf('record_request').map((c) => c.args), [{ tab: 1, saveHere: true }]);
    send(rec({ kind: 'started', id: 11, savingHere: true }));
    const indicator = tab.locator('.rec-indicator');
    await indicator.waitFor();
    assert.equal(await indicator.getAttribute('title'), 'Saving on this computer');
    await page.clock.fastForward(62_000);
    await indicator.locator('.rec-clock', { hasText: /^01:0[23]$/ }).waitFor();
    await indicator.getByRole('button', { name: 'Stop' }).click();
    assert.equal(await indicator.count(), 1, 'the indicator stays until the stopped event');
    send(rec({ kind: 'stopped', id: 11, savedHere: '/home/ann/Videos/rec 1.mkv', savedOnPeer: null, error: null }));
    const result = tab.locator('.rec-result');
    await result.getByText('rec 1.mkv').waitFor();
    assert.match(await result.textContent(), /^Recording saved: rec 1\.mkv Show in folder/);
    await result.getByRole('button', { name: 'Show in folder' }).click();
    await page.waitForFunction(() => true);
    await tab.getByRole('button', { name: '● Record' }).waitFor();
    assert.deepEqual(bridge.callsOf('record_stop').map((c) => c.args), [{ tab: 1 }]);
    // A saved result clears itself after 15 s.
    await page.clock.fastForward(14_000);
    assert.equal(await result.count(), 1);
    await page.clock.fastForward(2_000);
    await result.waitFor({ state: 'detached' });
    assert.deepEqual(bridge.callsOf('reveal_path').map((c) => c.args), [{ path: '/home/ann/Videos/rec 1.mkv' }]);

    // A decline result goes after 6 s.
    await tab.getByRole('button', { name: '● Record' }).click();
    await tab.getByRole('menuitem', { name: "Ann's computer" }).click();
    send(rec({ kind: 'declined', id: 12 }));
    await tab.locator('.rec-result', { hasText: "Ann didn't allow recording." }).waitFor();
    await page.clock.fastForward(6_500);
    await tab.locator('.rec-result').waitFor({ state: 'detached' });

    // The partner asks; the answer goes out and the dialog closes at once.
    send(rec({ kind: 'requested', id: 5, saveHere: false }));
    const dialog = page.getByRole('alertdialog', { name: 'Record this session?' });
    await dialog.waitFor();
    assert.equal(
      (await dialog.textContent()).replace(/\s+/g, ' '),
      "Record this session?Ann wants to record the screen and both voices.The recording will be saved on Ann's computer. You'll see a REC sign while it runs and either of you can stop it.Don't allowAllow recording",
    );
    // The stage kept the keys after the record menu; the buttons work after a moment.
    assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('stage-keys')));
    await page.locator('.modal.armed').waitFor();
    await dialog.getByRole('button', { name: 'Allow recording' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(bridge.callsOf('record_respond').map((c) => c.args), [{ tab: 1, id: 5, accept: true }]);

    // A "started" closes a request still open.
    send(rec({ kind: 'requested', id: 6, saveHere: true }));
    await dialog.waitFor();
    send(rec({ kind: 'started', id: 6, savingHere: true }));
    await dialog.waitFor({ state: 'detached' });
    assert.equal(bridge.callsOf('record_respond').length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('chat: sending, refusing blank text, a failed send keeps the text; partner lines', async () => {
  const { bridge, page, tab, send, problems } = await tabWith({
    send_chat: ({ text }) => {
      if (text === 'fail me') throw new Error('not connected');
      return null;
    },
  });
  try {
    send({ kind: 'chat', text: 'hi from Ann' });
    await tab.getByRole('button', { name: 'Chat (1)' }).click();
    const panel = tab.locator('aside.chat-panel');
    await panel.getByText('Chat with Ann').waitFor();
    const field = panel.getByPlaceholder('Message Ann');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), 'Message Ann');
    await field.fill('   ');
    assert.ok(await panel.getByRole('button', { name: 'Send' }).isDisabled());
    await field.fill('  hello there ');
    await field.press('Enter');
    await panel.locator('.chat-line.mine .chat-text', { hasText: 'hello there' }).waitFor();
    assert.equal(await field.inputValue(), '');
    await field.fill('fail me');
    await panel.getByRole('button', { name: 'Send' }).click();
    await panel.locator('.status.error', { hasText: 'not connected' }).waitFor();
    assert.equal(await field.inputValue(), 'fail me');
    assert.deepEqual(await panel.locator('.chat-line .chat-text').allTextContents(), ['hi from Ann', 'hello there']);
    transfer: {
      send({ kind: 'transfer', transfer: { kind: 'started', id: 4, name: 'holiday.mov', size: 50_000_000, incoming: true, clipboard: false } });
      send({ kind: 'transfer', transfer: { kind: 'progress', id: 4, bytes: 20_000_000 } });
      send({ kind: 'peerMic', on: true });
      await tab.getByRole('button', { name: 'Files (1)' }).click();
      await tab.locator('.transfer.active').waitFor();
      await page.screenshot({ path: path.join(shots, 'tab-light.png') });
      await tab.getByRole('button', { name: 'Chat', exact: true }).click();
      await panel.waitFor();
      break transfer;
    }
    assert.deepEqual(bridge.callsOf('send_chat').map((c) => c.args), [
      { tab: 1, text: 'hello there' },
      { tab: 1, text: 'fail me' },
    ]);
    assert.match(await panel.locator('.chat-time').first().textContent(), /^\d{1,2}:\d{2}/);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('transfer list, file access and notices from the tab events', async () => {
  const { bridge, page, tab, send, problems } = await tabWith({ cancel_transfer: () => null, reveal_path: () => null });
  try {
    const transfer = (t) => send({ kind: 'transfer', transfer: t });
    transfer({ kind: 'started', id: 1, name: 'report.pdf', size: 3 * 1024 * 1024, incoming: true, clipboard: false });
    transfer({ kind: 'started', id: 2, name: 'notes.txt', size: 0, incoming: false, clipboard: false });
    transfer({ kind: 'started', id: 3, name: 'pic.png', size: 100, incoming: true, clipboard: true });
    transfer({ kind: 'progress', id: 1, bytes: 1536 * 1024 });
    transfer({ kind: 'finished', id: 3, savedAs: '/tmp/pic.png' });
    await tab.getByRole('button', { name: 'Files (2)' }).click();
    const list = tab.locator('.transfers');
    await list.locator('.transfer.done').waitFor();
    assert.deepEqual(await list.locator('.transfer-name').allTextContents(), ['pic.png', 'notes.txt', 'report.pdf']);
    const row = (id) => list.locator(`.transfer[data-id="${id}"]`);
    assert.equal(await row(1).locator('.small').textContent(), '1.5 MB of 3.0 MB');
    assert.equal(await row(1).getByRole('progressbar').getAttribute('aria-label'), '50%');
    assert.equal(await row(2).locator('.small').textContent(), 'Starting…');
    assert.equal(await row(2).locator('.transfer-dir').getAttribute('title'), 'Sent');
    assert.equal(await row(3).locator('.small').textContent(), 'Copied — ready to paste');
    assert.equal(await row(3).getByRole('button', { name: 'Show in folder' }).count(), 0);

    await row(2).getByRole('button', { name: '✕' }).click();
    assert.equal(await row(2).getByRole('button', { name: '✕' }).getAttribute('title'), 'Cancel');
    transfer({ kind: 'failed', id: 2, error: 'Cancelled' });
    await row(2).locator('.error-text', { hasText: 'Cancelled' }).waitFor();
    transfer({ kind: 'finished', id: 1, savedAs: '/home/u/Downloads/report.pdf' });
    await row(1).getByText('Saved to Downloads').waitFor();
    await row(1).getByRole('button', { name: 'Show in folder' }).click();
    await list.getByRole('button', { name: 'Clear finished' }).click();
    await list.waitFor({ state: 'detached' });
    // Wait for the reveal call too; a cancel's answer is not awaited.
    await page.waitForFunction(() => true);
    assert.deepEqual(bridge.callsOf('cancel_transfer').map((c) => c.args), [{ tab: 1, id: 2 }]);
    assert.deepEqual(bridge.callsOf('reveal_path').map((c) => c.args), [{ path: '/home/u/Downloads/report.pdf' }]);

    send({ kind: 'fileAccess', allowed: false });
    const toast = tab.locator('.toast');
    await toast.getByText('Your partner turned off file access').waitFor();
    await toast.click();
    await toast.waitFor({ state: 'detached' });
    send({ kind: 'info', text: '2 copied item(s) ready to paste on this computer' });
    await toast.getByText('2 copied item(s) ready to paste on this computer').waitFor();
    await page.clock.fastForward(6_500);
    await toast.waitFor({ state: 'detached' });
    send({ kind: 'notice', text: 'The partner is choosing a screen', fatal: false });
    await tab.locator('.overlay', { hasText: 'The partner is choosing a screen' }).waitFor();
    send({ kind: 'privacy', on: true });
    await tab.locator('.badge', { hasText: 'Privacy on' }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('a device that cannot host: one column, no record button, requests to save here refused unasked', async () => {
  const { bridge, page, tab, send, problems } = await tabWith({
    app_info: () => ({ version: '0.6.0', managedServer: true, debug: false, platform: 'android', canHost: false }),
    record_respond: () => null,
  });
  try {
    await page.locator('.workspace.mobile').waitFor();
    assert.equal(await tab.getByRole('button', { name: '● Record' }).count(), 0);
    send({ kind: 'recording', recording: { kind: 'requested', id: 8, saveHere: true } });
    send({ kind: 'chat', text: 'marker' });
    await tab.getByRole('button', { name: 'Chat (1)' }).waitFor();
    await until('the refusal', () => bridge.callsOf('record_respond').length > 0);
    assert.deepEqual(bridge.callsOf('record_respond').map((c) => c.args), [{ tab: 1, id: 8, accept: false }]);
    assert.equal(await page.getByRole('alertdialog').count(), 0);
    // A request to save on the partner's side is still put to the user.
    send({ kind: 'recording', recording: { kind: 'requested', id: 9, saveHere: false } });
    const dialog = page.getByRole('alertdialog', { name: 'Record this session?' });
    await dialog.waitFor();
    await page.locator('.modal.armed').waitFor();
    await dialog.getByRole('button', { name: "Don't allow" }).click();
    await dialog.waitFor({ state: 'detached' });

    await page.getByRole('tab', { name: 'New', exact: true }).click();
    assert.equal(await page.getByRole('heading', { name: 'This computer' }).isVisible(), false);
    assert.equal(await page.getByRole('heading', { name: 'Connect to a computer' }).isVisible(), true);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});
