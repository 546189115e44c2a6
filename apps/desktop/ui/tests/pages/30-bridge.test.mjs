// The bridge client and the command layer, driven in chromium through the harness page.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { launch, openPage, until } from '../browser.mjs';
import { startFakeBridge } from '../fake-bridge.mjs';

const harness = process.env.TERVALON_UI_HARNESS;
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The native command table as the program's source declares it: name -> argument keys in order.
function dispatcherTable() {
  const source = readFileSync(new URL('../../../src/application/command_table.cpp', import.meta.url), 'utf8');
  const table = new Map();
  const entry = /(?:on_main|as_task)\("([a-z_]+)",\s*\{/g;
  for (let m; (m = entry.exec(source)); ) {
    let depth = 1;
    let i = entry.lastIndex;
    while (depth > 0) depth += { '{': 1, '}': -1 }[source[i++]] ?? 0;
    const args = source.slice(entry.lastIndex, i - 1);
    table.set(m[1], [...args.matchAll(/\{"([A-Za-z]+)",/g)].map((k) => k[1]));
  }
  return table;
}

async function harnessPage(bridge) {
  const opened = await openPage(browser, bridge.url());
  await opened.page.waitForFunction(() => document.title === 'harness ready');
  return opened;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 50));

test('a throwing video handler loses only its packet; number arrays arrive as bytes', async () => {
  let channels;
  const bridge = await startFakeBridge(harness, {
    connect: (args) => {
      channels = { video: args.video.__channel, events: args.events.__channel };
      return { tab: 1, peerName: 'p', peerOs: 'linux', displays: [], activeDisplay: 0, controlAllowed: true, relayed: false, chat: true, actions: true };
    },
  });
  try {
    const { page, logs } = await harnessPage(bridge);
    await page.evaluate(async () => {
      const w = window;
      w.packets = [];
      w.events = [];
      w.session = await w.tervalon.commands.connect(
        '123 456 789',
        'pw',
        true,
        (p) => {
          if (p[0] === 2) throw new Error('bad packet');
          w.packets.push([p.constructor.name, ...p]);
        },
        (e) => w.events.push(e),
        '123456',
      );
    });
    const [call] = bridge.callsOf('connect');
    assert.deepEqual(call.args, {
      target: '123 456 789',
      password: 'pw',
      code: '123456',
      remember: true,
      video: { __channel: channels.video },
      events: { __channel: channels.events },
    });
    bridge.channelBytes(channels.video, [1, 10, 11]);
    bridge.channelBytes(channels.video, [2, 20]);
    bridge.channel(channels.events, { kind: 'info', text: 'between' });
    bridge.channelBytes(channels.video, [3]);
    bridge.channel(channels.video, [4, 40, 255]);
    bridge.channelBytes(channels.video, []);
    bridge.channel(channels.events, { kind: 'privacy', on: true });
    await page.waitForFunction(() => window.events.length === 2);
    const got = await page.evaluate(() => ({ packets: window.packets, events: window.events }));
    assert.deepEqual(got.packets, [
      ['Uint8Array', 1, 10, 11],
      ['Uint8Array', 3],
      ['Uint8Array', 4, 40, 255],
      ['Uint8Array'],
    ]);
    assert.deepEqual(got.events, [
      { kind: 'info', text: 'between' },
      { kind: 'privacy', on: true },
    ]);
    // After the end of the session both channels are let go.
    bridge.channel(channels.events, { kind: 'closed', reason: null });
    bridge.channelBytes(channels.video, [5]);
    bridge.channel(channels.events, { kind: 'info', text: 'after the end' });
    bridge.channelBytes(channels.video, [6]);
    await page.waitForFunction(() => window.events.length === 3);
    await settle();
    assert.deepEqual(await page.evaluate(() => [window.packets.length, window.events.length]), [4, 3]);
    const failures = logs.filter((l) => l.type === 'error');
    assert.equal(failures.length, 1, JSON.stringify(failures));
    assert.match(failures[0].text, /^video packet handler failed/);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('invoke answers and rejects with the text; events reach listeners until released', async () => {
  const bridge = await startFakeBridge(harness, {
    set_server: (args) => {
      if (!args.address) throw new Error('Enter the server address');
      return { echoed: args };
    },
  });
  try {
    const { page } = await harnessPage(bridge);
    const results = await page.evaluate(async () => {
      const c = window.tervalon.commands;
      const out = [];
      out.push(await c.setServer('example.org:21116', 'k3y'));
      for (const f of [() => c.setServer('', 'k'), () => c.getDeviceInfo(), () => window.tervalon.bridge.invoke('plugin:process|exit')]) {
        try {
          await f();
          out.push('resolved');
        } catch (e) {
          out.push(`${e.name}: ${e.message} / ${String(e)}`);
        }
      }
      return out;
    });
    assert.deepEqual(results, [
      { echoed: { address: 'example.org:21116', key: 'k3y' } },
      'CommandError: Enter the server address / Enter the server address',
      'CommandError: Command get_device_info not found / Command get_device_info not found',
      'CommandError: Command plugin:process|exit not allowed by ACL / Command plugin:process|exit not allowed by ACL',
    ]);

    // Two listeners of one event share one subscription; it is released with the last one.
    await page.evaluate(async () => {
      const w = window;
      w.seen = [];
      w.offA = await w.tervalon.commands.onServerStatus((s) => w.seen.push(['a', s.state]));
      w.offB = await w.tervalon.bridge.listen('server-status', (s) => w.seen.push(['b', s.state]));
      w.offH = await w.tervalon.commands.onHostEvent((e) => w.seen.push(['h', e.kind]));
    });
    assert.deepEqual(bridge.callsOf('plugin:event|listen').map((c) => c.args.event), ['server-status', 'host-event']);
    bridge.emit('server-status', { state: 'connecting' });
    bridge.emit('host-event', { kind: 'passwordChanged' });
    await page.waitForFunction(() => window.seen.length === 3);
    await page.evaluate(() => window.offA());
    await settle();
    assert.deepEqual(bridge.callsOf('plugin:event|unlisten'), []);
    bridge.emit('server-status', { state: 'ready' });
    await page.waitForFunction(() => window.seen.length === 4);
    await page.evaluate(() => {
      window.offB();
      window.offB();
    });
    // The one unlisten, then room for a wrong second one.
    await until('the unlisten', () => bridge.callsOf('plugin:event|unlisten').length > 0);
    await settle();
    assert.deepEqual(bridge.callsOf('plugin:event|unlisten').map((c) => c.args), [{ event: 'server-status' }]);
    assert.equal(bridge.emit('server-status', { state: 'error', detail: 'x' }), false);
    assert.deepEqual(await page.evaluate(() => window.seen), [
      ['a', 'connecting'],
      ['b', 'connecting'],
      ['h', 'passwordChanged'],
      ['b', 'ready'],
    ]);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('each command sends exactly its keys', async () => {
  const bridge = await startFakeBridge(harness, {});
  try {
    const { page } = await harnessPage(bridge);
    await page.evaluate(async () => {
      const c = window.tervalon.commands;
      const calls = [
        c.permissions(), c.requestPermission('accessibility'), c.appInfo(), c.revealPath('/p'), c.getAutostart(), c.setAutostart(true),
        c.getDeviceInfo(), c.regeneratePassword(), c.setAskBeforeConnect(false), c.setPermanentPassword(null), c.twoFactorSetup(),
        c.twoFactorEnable('123456'), c.twoFactorDisable(), c.setServer('a', 'k'), c.respondIncoming(3, 'view'),
        c.hostDisconnect(1), c.hostSendFiles(1, ['/a']), c.hostSetFileAccess(1, false), c.hostCancelTransfer(1, 9),
        c.hostSendChat(1, 'hi'), c.hostSetMic(1, true), c.hostRecordRequest(1, true), c.hostRecordRespond(1, 2, false), c.hostRecordStop(1),
        c.partnersList(), c.partnerAdd('123456789', 'al', 'gr'), c.partnerUpdate('123456789', { favorite: true }), c.partnerRemove('1'),
        c.partnerForgetPassword('1'), c.wakePartner('1'), c.partnersExport('/e'), c.partnersImport('/i'), c.partnersPresence(),
        c.disconnect(2), c.sendControl(2, 'quality', 1), c.sendControl(2, 'keyframe'), c.sendInput(2, [{ t: 'key', code: 'KeyA', down: true }]),
        c.setMic(2, true), c.recordRequest(2, false), c.recordRespond(2, 5, true), c.recordStop(2), c.remoteAction(2, 'lock'),
        c.sendChat(2, 'yo'), c.listRemoteDir(2, ''), c.downloadRemote(2, ['/r']), c.uploadFiles(2, ['/u']), c.cancelTransfer(2, 8),
      ];
      await Promise.allSettled(calls);
    });
    // Every command the layer sends has exactly the keys the program's table reads.
    const table = dispatcherTable();
    assert.equal(table.size, 49);
    for (const call of bridge.calls) {
      assert.deepEqual(Object.keys(call.args).sort(), [...(table.get(call.cmd) ?? ['<unknown command>'])].sort(), call.cmd);
    }
    // connect has its own test; the page's kept values are read and written by prefs.ts.
    assert.deepEqual(table.get('get_page_prefs'), []);
    assert.deepEqual(table.get('set_page_pref'), ['key', 'value']);
    const elsewhere = ['connect', 'get_page_prefs', 'set_page_pref'];
    assert.deepEqual([...new Set([...bridge.calls.map((c) => c.cmd), ...elsewhere])].sort(), [...table.keys()].sort());
    const keys = Object.fromEntries(bridge.calls.map((c) => [`${c.cmd}${c.cmd === 'send_control' ? `#${c.args.kind}` : ''}`, c.args]));
    assert.deepEqual(keys, {
      permissions: {},
      request_permission: { kind: 'accessibility' },
      app_info: {},
      reveal_path: { path: '/p' },
      get_autostart: {},
      set_autostart: { enabled: true },
      get_device_info: {},
      regenerate_password: {},
      set_ask_before_connect: { ask: false },
      set_permanent_password: { password: null },
      two_factor_setup: {},
      two_factor_enable: { code: '123456' },
      two_factor_disable: {},
      set_server: { address: 'a', key: 'k' },
      respond_incoming: { id: 3, decision: 'view' },
      host_disconnect: { session: 1 },
      host_send_files: { session: 1, paths: ['/a'] },
      host_set_file_access: { session: 1, allowed: false },
      host_cancel_transfer: { session: 1, id: 9 },
      host_send_chat: { session: 1, text: 'hi' },
      host_set_mic: { session: 1, on: true },
      host_record_request: { session: 1, saveHere: true },
      host_record_respond: { session: 1, id: 2, accept: false },
      host_record_stop: { session: 1 },
      partners_list: {},
      partner_add: { target: '123456789', alias: 'al', group: 'gr' },
      partner_update: { id: '123456789', change: { favorite: true } },
      partner_remove: { id: '1' },
      partner_forget_password: { id: '1' },
      wake_partner: { id: '1' },
      partners_export: { path: '/e' },
      partners_import: { path: '/i' },
      partners_presence: {},
      disconnect: { tab: 2 },
      'send_control#quality': { tab: 2, kind: 'quality', value: 1 },
      'send_control#keyframe': { tab: 2, kind: 'keyframe', value: 0 },
      send_input: { tab: 2, events: [{ t: 'key', code: 'KeyA', down: true }] },
      set_mic: { tab: 2, on: true },
      record_request: { tab: 2, saveHere: false },
      record_respond: { tab: 2, id: 5, accept: true },
      record_stop: { tab: 2 },
      remote_action: { tab: 2, kind: 'lock' },
      send_chat: { tab: 2, text: 'yo' },
      list_remote_dir: { tab: 2, path: '' },
      download_remote: { tab: 2, paths: ['/r'] },
      upload_files: { tab: 2, paths: ['/u'] },
      cancel_transfer: { tab: 2, id: 8 },
    });
    await page.close();
  } finally {
    await bridge.close();
  }
});
