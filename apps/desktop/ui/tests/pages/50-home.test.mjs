// The home page against the fake bridge: the connect flow, waits, presence, host events, the
// dialogs and cards of this computer, and the address book.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, openPage, until } from '../browser.mjs';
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

const appInfo = { version: '0.6.0', managedServer: false, debug: false, platform: 'linux', canHost: true };

function partner(id, extra = {}) {
  return { id, name: '', os: 'linux', alias: '', favorite: false, group: '', note: '', lastConnectedMs: 0, hasPassword: false, canWake: false, ...extra };
}

/** A bridge with a whole home page's answers; `handlers` replace or add commands. */
async function homeBridge(handlers = {}, { info = {}, partners = [] } = {}) {
  const state = { info: { ...deviceInfo, ...info }, partners, presence: null, tab: 1 };
  const bridge = await startFakeBridge(dist, {
    get_device_info: () => state.info,
    app_info: () => appInfo,
    partners_list: () => state.partners,
    partners_presence: () => state.presence,
    permissions: () => ({ required: false, screenRecording: true, accessibility: true, session: 'x11' }),
    'plugin:updater|check': () => null,
    connect: (args) => connected(state.tab++, args.target.trim()),
    disconnect: () => null,
    ...handlers,
  });
  bridge.state = state;
  // Like the program, the device information carries the last server status sent: the page
  // reads it again after it opens, and that answer may come after the event.
  const emit = bridge.emit;
  bridge.emit = (event, payload) => {
    if (event === 'server-status') state.info = { ...state.info, serverStatus: payload };
    return emit(event, payload);
  };
  return bridge;
}

/** Opens the home page and waits until it listens to its four events. */
async function openHome(bridge, options = {}) {
  const opened = await openPage(browser, bridge.url(), options);
  await opened.page.getByTestId('device-id').filter({ hasText: /\d{3} \d{3} \d{3}/ }).waitFor();
  await until('the four subscriptions', () => bridge.listening.size === 4);
  return opened;
}

const statusLine = (page) => page.locator('.app .status');

/** Waits until the focused element matches; focus set after drawing may come a frame later. */
async function focusOn(page, selector) {
  await page.waitForFunction((sel) => document.activeElement?.matches(sel), selector);
}

test('connect: stage texts, the shown tab for a duplicate target, and the partner list after every attempt', async () => {
  const gates = [];
  const bridge = await homeBridge({
    connect: async (args) => {
      const ch = args.events.__channel;
      for (const stage of ['locating', 'connecting', 'authenticating', 'waiting']) {
        bridge.channel(ch, { kind: 'progress', stage });
        await new Promise((resolve) => gates.push(resolve));
      }
      if (args.target.includes('999')) throw new Error('The partner declined');
      setImmediate(() => bridge.channel(ch, { kind: 'progress', stage: 'waiting' }));
      return connected(bridge.state.tab++, 'Ann');
    },
  });
  try {
    const { page, problems } = await openHome(bridge);
    assert.equal(bridge.callsOf('partners_list').length, 1);
    const target = page.locator('#target');
    // Typing inside the groups keeps the caret after the digit typed.
    await target.pressSequentially('123456');
    assert.equal(await target.inputValue(), '123 456');
    await target.evaluate((el) => el.setSelectionRange(2, 2));
    await target.press('9');
    await target.press('0');
    assert.equal(await target.inputValue(), '129 034 56');
    assert.equal(await target.evaluate((el) => el.selectionStart), 5);
    await target.fill('');
    await target.pressSequentially('1112223334');
    assert.equal(await target.inputValue(), '111 222 333');
    await page.locator('#password').fill('pw');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByRole('button', { name: 'Connecting…' }).waitFor();
    for (const text of ['Finding your partner…', 'Connecting…', 'Checking password…', 'Waiting for your partner to accept…']) {
      await statusLine(page).filter({ hasText: text }).waitFor();
      await until('the stage gate', () => gates.length === 1);
      gates.shift()();
    }
    await page.locator('.tab-name', { hasText: 'Ann' }).waitFor();
    assert.equal(bridge.callsOf('connect')[0].args.target, '111 222 333');
    await until('the list after the attempt', () => bridge.callsOf('partners_list').length === 2);
    // The late progress event does not bring the status line back.
    await page.waitForTimeout(100);
    assert.equal(await statusLine(page).count(), 0);

    // The same target again, typed otherwise: its tab is shown and nothing is sent.
    await page.getByRole('tab', { name: 'New', exact: true }).click();
    assert.equal(await target.inputValue(), '');
    await target.fill('111222 333');
    await page.locator('#password').fill('pw');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.tab-page:visible').waitFor();
    assert.equal(bridge.callsOf('connect').length, 1);
    assert.equal(bridge.callsOf('partners_list').length, 2);

    // A refusal: its text unchanged, the list read again, the form kept.
    await page.getByRole('tab', { name: 'New', exact: true }).click();
    await target.fill('999 888 777');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    for (let i = 0; i < 4; i++) {
      await until('the stage gate', () => gates.length === 1);
      gates.shift()();
    }
    await page.locator('.status.error', { hasText: 'The partner declined' }).waitFor();
    await until('the list after the refusal', () => bridge.callsOf('partners_list').length === 3);
    assert.equal(await target.inputValue(), '999 888 777');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('two-factor: the prompt, its code field, a wrong code, and an old-version refusal', async () => {
  const bridge = await homeBridge({
    connect: (args) => {
      if (args.target.startsWith('old')) throw new Error('The partner needs a two-factor code — update Tervalon first');
      if (args.code === null) throw new Error('This computer needs a two-factor code');
      if (args.code !== '123456') throw new Error('Wrong two-factor code');
      return connected(1, 'Vault');
    },
  });
  try {
    const { page, problems } = await openHome(bridge);
    await page.locator('#target').fill('555 666 777 ');
    await page.locator('#password').fill('permanent-pw');
    await page.getByText('Remember password for this computer').click();
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText('Two-factor code for 555 666 777').waitFor();
    await page.locator('.status.info', { hasText: 'This computer uses two-factor sign-in.' }).waitFor();
    await focusOn(page, '#two-factor-code');

    const code = page.locator('#two-factor-code');
    const submit = page.locator('.code-prompt').getByRole('button', { name: 'Connect' });
    for (const [typed, kept, enabled] of [
      ['ab12 3x', '12 3', false],
      ['12345', '12345', false],
      ['111 111', '111 111', true],
      ['1111111', '1111111', false],
    ]) {
      await code.fill('');
      await code.pressSequentially(typed);
      assert.equal(await code.inputValue(), kept, typed);
      assert.equal(await submit.isEnabled(), enabled, typed);
    }
    await code.fill('111 111');
    await submit.click();
    await page.locator('.status.error', { hasText: 'Wrong two-factor code' }).waitFor();
    assert.equal(await code.inputValue(), '');
    await code.fill('123 456');
    await submit.click();
    await page.locator('.tab-name', { hasText: 'Vault' }).waitFor();
    const calls = bridge.callsOf('connect').map(({ args: { target, password, code, remember } }) => ({ target, password, code, remember }));
    assert.deepEqual(calls, [
      { target: '555 666 777', password: 'permanent-pw', code: null, remember: true },
      { target: '555 666 777', password: 'permanent-pw', code: '111111', remember: true },
      { target: '555 666 777', password: 'permanent-pw', code: '123456', remember: true },
    ]);
    await page.getByRole('tab', { name: 'New', exact: true }).click();
    assert.equal(await page.locator('.code-prompt').count(), 0);

    // Asked again, then cancelled: no prompt and no status line.
    await page.locator('#target').fill('444 555 666');
    await page.locator('#password').fill('pw');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.code-prompt').waitFor();
    await page.locator('.code-prompt').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.locator('.code-prompt').count(), 0);
    assert.equal(await statusLine(page).count(), 0);

    // A refusal that asks to update is a plain error.
    await page.locator('#target').fill('old.example');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.status.error', { hasText: 'update Tervalon first' }).waitFor();
    assert.equal(await page.locator('.code-prompt').count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('picking partners: a saved password connects at once, otherwise the password field gets the focus', async () => {
  const partners = [
    partner('123456789', { name: 'Ann', hasPassword: true }),
    partner('222333444', { name: 'kitchen', alias: 'Bob' }),
    partner('lab.example:21118', { hasPassword: true }),
  ];
  const bridge = await homeBridge(
    {
      connect: (args) => {
        if (args.target === '123456789') throw new Error('The saved password no longer works — enter the password');
        return connected(1, 'Lab');
      },
    },
    { partners },
  );
  try {
    const { page, problems } = await openHome(bridge);
    const pickCard = (name) => page.locator('.partner', { hasText: name }).locator('.partner-main').click();
    await pickCard('Ann');
    await page.locator('.status.error', { hasText: 'The saved password no longer works — enter the password' }).waitFor();
    assert.equal(await page.locator('#target').inputValue(), '123 456 789');
    await focusOn(page, '#password');

    await page.locator('#password').fill('stale');
    await pickCard('Bob');
    await page.locator('.status.info', { hasText: 'Enter the password for Bob' }).waitFor();
    assert.equal(await page.locator('#target').inputValue(), '222 333 444');
    assert.equal(await page.locator('#password').inputValue(), '');
    await focusOn(page, '#password');
    assert.equal(bridge.callsOf('connect').length, 1);

    await pickCard('lab.example:21118');
    await page.locator('.tab-name', { hasText: 'Lab' }).waitFor();
    const calls = bridge.callsOf('connect').map(({ args: { target, password, remember } }) => ({ target, password, remember }));
    assert.deepEqual(calls, [
      { target: '123456789', password: '', remember: false },
      { target: 'lab.example:21118', password: '', remember: false },
    ]);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('wake waits on the clock: back with a saved password, back without one, giving up, stopping', async () => {
  const partners = [
    partner('123456789', { name: 'Lab', canWake: true, hasPassword: true }),
    partner('222333444', { name: 'Den', canWake: true }),
  ];
  const bridge = await homeBridge({ wake_partner: () => null }, { partners });
  try {
    const { page, problems } = await openHome(bridge, { clock: true });
    const presence = () => bridge.callsOf('partners_presence').length;
    const wake = async (name) => {
      await page.locator('.partner', { hasText: name }).getByRole('button', { name: 'More' }).click();
      await page.getByRole('menuitem', { name: 'Wake up & connect' }).click();
      await page.getByRole('button', { name: `Stop waiting for ${name}` }).waitFor();
    };
    const tick = async () => {
      const before = presence();
      await page.clock.runFor(5000);
      await until('a presence query', () => presence() === before + 1);
    };

    await wake('Lab');
    assert.deepEqual(bridge.callsOf('wake_partner').map((c) => c.args), [{ id: '123456789' }]);
    await page.locator('.status.info', { hasText: "Waking Lab… Tervalon connects when it's online." }).waitFor();
    bridge.state.presence = [];
    await tick();
    await tick();
    assert.equal(bridge.callsOf('connect').length, 0);
    bridge.state.presence = ['123456789'];
    await tick();
    await page.locator('.tab-name', { hasText: '123456789' }).waitFor();
    assert.deepEqual(bridge.callsOf('connect').map((c) => [c.args.target, c.args.password, c.args.remember]), [['123456789', '', false]]);
    await page.getByRole('tab', { name: 'New', exact: true }).click();

    await wake('Den');
    bridge.state.presence = ['222333444'];
    await tick();
    await page.locator('.status.info', { hasText: 'Den is back online — enter the password to reconnect' }).waitFor();
    assert.equal(await page.locator('#target').inputValue(), '222 333 444');
    await focusOn(page, '#password');
    assert.equal(await page.getByRole('button', { name: /^Stop waiting/ }).count(), 0);

    // Never back: it gives up after five minutes.
    bridge.state.presence = [];
    await wake('Den');
    await tick();
    await page.clock.fastForward(5 * 60_000);
    await page
      .locator('.status.error', {
        hasText: "Den didn't wake up. Wake-on-LAN only works from the same network, and must be turned on there (in the BIOS or UEFI setup, and for the network card, as with “ethtool -s <card> wol g”).",
      })
      .waitFor();
    await page.screenshot({ path: path.join(shots, 'home-wake-failed.png') });
    assert.equal(await page.getByRole('button', { name: /^Stop waiting/ }).count(), 0);

    // Stopping ends the wait and the queries.
    await wake('Den');
    await page.getByRole('button', { name: 'Stop waiting for Den' }).click();
    assert.equal(await statusLine(page).count(), 0);
    const stopped = presence();
    await page.clock.runFor(20_000);
    await page.waitForTimeout(100);
    assert.equal(presence(), stopped);
    assert.equal(bridge.callsOf('connect').length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('the wait table on a paused clock: when a partner counts as back, when the page gives up, what ends a wait', async () => {
  const tooLate = (name) => `${name} didn't come back within 15 minutes. Check that Tervalon starts at sign-in there.`;
  const noWake = (name) =>
    `${name} didn't wake up. Wake-on-LAN only works from the same network, and must be turned on there (in the BIOS or UEFI setup, and for the network card, as with “ethtool -s <card> wol g”).`;
  // Each row has a partner of its own, so that rows share one page. A step moves the clock to
  // `at` ms after the wait began (one tick fires there) with `online` telling whether presence
  // lists the partner (null: no answer), and names what the page must show afterwards.
  const rows = [
    {
      name: 'restart, never seen offline: back only once 90 s have passed',
      start: 'restart',
      partner: partner('111111111', { name: 'Ann', hasPassword: true }),
      steps: [
        { at: 5_100, online: true, expect: 'waiting' },
        { at: 85_100, online: true, expect: 'waiting' },
        { at: 90_100, online: true, expect: 'connect' },
      ],
    },
    {
      name: 'restart, offline then online: back at that first online answer',
      start: 'restart',
      partner: partner('222222222', { name: 'Bob' }),
      steps: [
        { at: 5_100, online: true, expect: 'waiting' },
        { at: 10_100, online: null, expect: 'waiting' },
        { at: 15_100, online: true, expect: 'password' },
      ],
    },
    {
      name: 'restart, never back: gives up after 15 minutes without asking again',
      start: 'restart',
      partner: partner('333333333', { name: 'Cat', hasPassword: true }),
      steps: [
        { at: 5_100, online: false, expect: 'waiting' },
        { at: 899_000, online: false, expect: 'waiting' },
        { at: 904_000, online: true, expect: 'gaveUp', text: tooLate('Cat') },
      ],
    },
    {
      name: 'wake, never back: gives up after 5 minutes',
      start: 'wake',
      partner: partner('444444444', { name: 'Dan', canWake: true, hasPassword: true }),
      steps: [
        { at: 5_100, online: false, expect: 'waiting' },
        { at: 299_000, online: false, expect: 'waiting' },
        { at: 304_000, online: true, expect: 'gaveUp', text: noWake('Dan') },
      ],
    },
    {
      name: 'address with a saved password: back once 60 s have passed, without presence',
      start: 'restart',
      partner: partner('lab.example:21118', { name: 'Lab', hasPassword: true }),
      steps: [
        { at: 55_100, expect: 'waiting' },
        { at: 60_100, expect: 'connect' },
      ],
    },
    {
      name: 'address without a saved password: waits out the 15 minutes',
      start: 'restart',
      partner: partner('den.example:21118', { name: 'Den' }),
      steps: [
        { at: 65_100, expect: 'waiting' },
        { at: 899_000, expect: 'waiting' },
        { at: 904_000, expect: 'gaveUp', text: tooLate('Den') },
      ],
    },
    {
      name: 'restart, stopped by the user while a query is out',
      start: 'restart',
      partner: partner('555555555', { name: 'Eve', hasPassword: true }),
      steps: [
        { at: 5_100, online: false, expect: 'waiting' },
        { at: 10_100, online: true, act: 'stop while asking' },
      ],
    },
    {
      name: 'restart, ended by a new connect',
      start: 'restart',
      partner: partner('666666666', { name: 'Fay', hasPassword: true }),
      steps: [{ at: 5_100, online: false, expect: 'waiting' }, { act: 'connect elsewhere' }],
    },
  ];

  const named = new Map(rows.map((r) => [r.partner.id, r.partner.name]));
  const channels = new Map();
  let held = null;
  const bridge = await homeBridge(
    {
      connect: (args) => {
        const target = args.target.replace(/\s/g, '');
        channels.set(target, args.events.__channel);
        return connected(bridge.state.tab++, named.get(target) ?? 'Other');
      },
      remote_action: () => null,
      send_control: () => null,
      'plugin:dialog|confirm': () => true,
      wake_partner: () => null,
      partners_presence: async () => {
        await held;
        return bridge.state.presence;
      },
    },
    { partners: rows.map((r) => r.partner) },
  );
  let page;
  try {
    let problems;
    ({ page, problems } = await openHome(bridge, { clock: true }));
    const presence = () => bridge.callsOf('partners_presence').length;
    const connects = () => bridge.callsOf('connect').map((c) => [c.args.target, c.args.password, c.args.remember]);
    // Events on the page's socket are handled in order: once this one shows, every answer sent
    // before it has been handled too. The error state keeps presence polling off.
    let fences = 0;
    const fence = async () => {
      const detail = `fence ${++fences}`;
      assert.ok(bridge.emit('server-status', { state: 'error', detail }));
      await page.locator(`.card .status-pill[title="${detail}"]`).waitFor({ state: 'attached' });
    };
    await fence();

    for (const row of rows) {
      const p = row.partner;
      const id = /^\d{9}$/.test(p.id);
      const stopLink = page.getByRole('button', { name: `Stop waiting for ${p.name}` });
      if (await page.getByRole('tab', { name: 'New', exact: true }).count()) await page.getByRole('tab', { name: 'New', exact: true }).click();

      let startText;
      if (row.start === 'restart') {
        await page.locator('#target').fill(p.id);
        await page.locator('#password').fill('pw');
        await page.getByRole('button', { name: 'Connect', exact: true }).click();
        await page.locator('.tab-name', { hasText: p.name }).waitFor();
        const tab = page.locator('.tab-page:visible');
        const restarts = bridge.callsOf('remote_action').length;
        await tab.getByRole('button', { name: 'Actions ▾' }).click();
        await tab.getByRole('menuitem', { name: 'Restart…' }).click();
        await until('the restart', () => bridge.callsOf('remote_action').length === restarts + 1);
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        bridge.channel(channels.get(p.id), { kind: 'closed', reason: null });
        startText = `Waiting for ${p.name} to restart…`;
      } else {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        await page.locator('.partner', { hasText: p.name }).getByRole('button', { name: 'More' }).click();
        await page.getByRole('menuitem', { name: 'Wake up & connect' }).click();
        startText = `Waking ${p.name}… Tervalon connects when it's online.`;
      }
      await page.locator('.status.info', { hasText: startText }).waitFor();
      await stopLink.waitFor();
      // The clock stands still, so this is the moment the wait began.
      const since = await page.evaluate(() => Date.now());
      // Effects run after the next frame: this one starts the wait's 5 s ticks.
      await page.clock.runFor(100);
      const connectsBefore = connects().length;
      const moveTo = async (at) => page.clock.fastForward(since + at - (await page.evaluate(() => Date.now())));
      const setOnline = (online) => (bridge.state.presence = online === null || online === undefined ? null : online ? [p.id] : []);
      const queriesEnded = async () => {
        const asked = presence();
        await page.clock.fastForward(60_000);
        await fence();
        assert.equal(presence(), asked, `${row.name}: asked after the end`);
      };

      for (const step of row.steps) {
        if (step.act === 'stop while asking') {
          // The answer that comes after the stop (online, with a saved password) changes nothing.
          let release;
          held = new Promise((resolve) => (release = resolve));
          setOnline(step.online);
          const asked = presence();
          await moveTo(step.at);
          await until('the held query', () => presence() === asked + 1);
          await stopLink.click();
          await stopLink.waitFor({ state: 'detached' });
          assert.equal(await statusLine(page).count(), 0, row.name);
          release();
          held = null;
          await queriesEnded();
          assert.equal(await statusLine(page).count(), 0, row.name);
          assert.equal(connects().length, connectsBefore, row.name);
          continue;
        }
        if (step.act === 'connect elsewhere') {
          await page.locator('#target').fill('10.0.0.9');
          await page.locator('#password').fill('pw');
          await page.getByRole('button', { name: 'Connect', exact: true }).click();
          await page.locator('.tab-name', { hasText: 'Other' }).waitFor();
          await page.getByRole('tab', { name: 'New', exact: true }).click();
          assert.equal(await stopLink.count(), 0, row.name);
          await queriesEnded();
          assert.deepEqual(connects().slice(connectsBefore), [['10.0.0.9', 'pw', false]], row.name);
          continue;
        }
        const label = `${row.name} at ${step.at} ms`;
        setOnline(step.online);
        const asked = presence();
        await moveTo(step.at);
        // A nine-digit ID is looked up at every tick but the one that gives up; an address never.
        const lookup = id && step.expect !== 'gaveUp';
        if (lookup) await until(`the query of ${label}`, () => presence() === asked + 1);
        await fence();
        assert.equal(presence(), asked + (lookup ? 1 : 0), label);
        switch (step.expect) {
          case 'waiting':
            assert.ok(await stopLink.isVisible(), label);
            assert.equal(await statusLine(page).textContent(), startText, label);
            assert.equal(connects().length, connectsBefore, label);
            break;
          case 'connect':
            await page.locator('.tab-name', { hasText: p.name }).waitFor();
            assert.deepEqual(connects().slice(connectsBefore), [[p.id, '', false]], label);
            assert.equal(await stopLink.count(), 0, label);
            assert.equal(await statusLine(page).count(), 0, label);
            await queriesEnded();
            break;
          case 'password':
            await page.locator('.status.info', { hasText: `${p.name} is back online — enter the password to reconnect` }).waitFor();
            assert.equal(await page.locator('#target').inputValue(), p.id.replace(/(\d{3})(?=\d)/g, '$1 '), label);
            await focusOn(page, '#password');
            assert.equal(await stopLink.count(), 0, label);
            assert.equal(connects().length, connectsBefore, label);
            await queriesEnded();
            break;
          case 'gaveUp':
            assert.equal(await page.locator('.app .status.error').textContent(), step.text, label);
            assert.equal(await stopLink.count(), 0, label);
            assert.equal(connects().length, connectsBefore, label);
            await queriesEnded();
            break;
          default:
            assert.fail(`unknown step ${step.expect}`);
        }
      }
      // The next row's connect and menus run on a moving clock again.
      await page.clock.resume();
    }
    assert.deepEqual(problems, []);
  } finally {
    // The clock belongs to the browser context: a paused one would hold the next test's timers.
    if (page) {
      await page.clock.resume();
      await page.close();
    }
    await bridge.close();
  }
});

test('presence is polled only while home is shown, the server is ready and a partner has an ID', async () => {
  const bridge = await homeBridge({}, { partners: [partner('123456789', { name: 'Ann', canWake: true }), partner('lab.example')] });
  try {
    const { page, problems } = await openHome(bridge, { clock: true });
    const presence = () => bridge.callsOf('partners_presence').length;
    const settle = async () => {
      await page.waitForTimeout(150);
    };
    await page.clock.runFor(60_000);
    await settle();
    assert.equal(presence(), 0, 'server not set up');
    assert.equal(await page.locator('.presence').count(), 0);
    assert.equal(await page.getByText('Online only').count(), 0);

    bridge.state.presence = ['123456789'];
    bridge.emit('server-status', { state: 'ready' });
    await until('the first query', () => presence() === 1);
    const dot = page.locator('.partner', { hasText: 'Ann' }).locator('.presence.online');
    await dot.waitFor();
    assert.equal(await dot.getAttribute('title'), 'Online');
    assert.equal(await page.locator('.partner', { hasText: 'lab.example' }).locator('.presence').count(), 0);
    await page.getByText('Online only').click();
    assert.deepEqual(await page.locator('.partner-main strong').allTextContents(), ['Ann']);
    await page.getByText('Online only').click();
    // Online: no wake offered.
    await page.locator('.partner', { hasText: 'Ann' }).getByRole('button', { name: 'More' }).click();
    assert.equal(await page.getByRole('menuitem', { name: 'Wake up & connect' }).count(), 0);
    await page.keyboard.press('Escape');

    await page.clock.runFor(30_000);
    await until('the periodic query', () => presence() === 2);

    // A tab in front: no queries; home again: one at once.
    await page.locator('#target').fill('10.0.0.9');
    await page.locator('#password').fill('pw');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.tab-name').waitFor();
    await page.clock.runFor(90_000);
    await settle();
    assert.equal(presence(), 2);
    bridge.state.presence = null;
    await page.getByRole('tab', { name: 'New', exact: true }).click();
    await until('the query on return', () => presence() === 3);
    await page.locator('.presence').waitFor({ state: 'detached' });

    bridge.emit('server-status', { state: 'connecting' });
    await page.locator('.status-pill.connecting').waitFor();
    await page.clock.runFor(90_000);
    await settle();
    assert.equal(presence(), 3);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('host events: session cards, activity, file access, chat, the password texts', async () => {
  let fileAccessFails = false;
  const bridge = await homeBridge({
    host_set_file_access: () => {
      if (fileAccessFails) throw new Error('that session has ended');
      return null;
    },
    host_disconnect: () => null,
    host_send_chat: () => null,
    host_send_files: () => null,
    'plugin:dialog|open': (args) => (args.options.directory ? null : ['/home/u/a.txt', '/home/u/b.txt']),
  });
  try {
    const { page, problems } = await openHome(bridge);
    const hostEvent = (e) => assert.ok(bridge.emit('host-event', e));
    hostEvent({ kind: 'connected', session: 1, name: '<b>Ann</b>', deviceId: '111222333', addr: '10.0.0.2:5000', control: true, chat: true });
    hostEvent({ kind: 'connected', session: 2, name: '', deviceId: '', addr: '10.0.0.3:5000', control: false, chat: false });
    const ann = page.locator('.host-session').nth(0);
    const viewer = page.locator('.host-session').nth(1);
    await viewer.waitFor();
    assert.equal(await ann.locator('.host-session-text').textContent(), '<b>Ann</b> is controlling this computer · ID 111 222 333');
    assert.equal(await viewer.locator('.host-session-text').textContent(), 'Someone is viewing this computer');
    assert.equal(await viewer.getByRole('button', { name: 'Chat' }).count(), 0);
    assert.equal(await viewer.getByRole('button', { name: /Send files|Folder/ }).count(), 0);
    assert.equal(await viewer.getByRole('switch').count(), 0);

    // Activity: the newest first, no repeat of the newest, six shown.
    for (const text of ['a1', 'a1', 'a2', 'a1', 'a3', 'a4', 'a5', 'a6', 'a7', 'a7']) hostEvent({ kind: 'activity', session: 1, text });
    const activity = ann.getByRole('list', { name: 'What they are doing with files' });
    await activity.locator('li', { hasText: 'a7' }).waitFor();
    assert.deepEqual(await activity.locator('li').allTextContents(), ['a7', 'a6', 'a5', 'a4', 'a3', 'a1']);
    assert.deepEqual(await activity.locator('li.muted').count(), 5);

    // Sending files: the dialog's title and its paths; a cancelled folder dialog sends nothing.
    await ann.getByRole('button', { name: '↑ Send files…' }).click();
    await until('the files sent', () => bridge.callsOf('host_send_files').length === 1);
    assert.deepEqual(bridge.callsOf('plugin:dialog|open')[0].args.options, { title: 'Send files to <b>Ann</b>', multiple: true, directory: false });
    assert.deepEqual(bridge.callsOf('host_send_files')[0].args, { session: 1, paths: ['/home/u/a.txt', '/home/u/b.txt'] });
    await ann.getByRole('button', { name: '↑ Folder…' }).click();
    await until('the folder dialog', () => bridge.callsOf('plugin:dialog|open').length === 2);
    await page.waitForTimeout(50);
    assert.equal(bridge.callsOf('host_send_files').length, 1);

    // File access off hides the send buttons at once; a refusal shows its text and keeps the switch.
    await ann.getByRole('switch').click();
    assert.equal(await ann.getByRole('button', { name: '↑ Send files…' }).count(), 0);
    await until('the switch sent', () => bridge.callsOf('host_set_file_access').length === 1);
    assert.deepEqual(bridge.callsOf('host_set_file_access')[0].args, { session: 1, allowed: false });
    fileAccessFails = true;
    await ann.getByRole('switch').click();
    await page.locator('.status.error', { hasText: 'that session has ended' }).waitFor();
    assert.equal(await ann.getByRole('switch').isChecked(), true);

    // A chat line opens the panel; our line follows a successful send.
    hostEvent({ kind: 'chat', session: 1, text: '<i>hello</i>' });
    await ann.locator('.chat-line .chat-text', { hasText: '<i>hello</i>' }).waitFor();
    await ann.locator('.chat-form input').fill('hi back');
    await ann.locator('.chat-form input').press('Enter');
    await ann.locator('.chat-line.mine', { hasText: 'hi back' }).waitFor();
    assert.deepEqual(bridge.callsOf('host_send_chat')[0].args, { session: 1, text: 'hi back' });
    await ann.getByRole('button', { name: 'Chat' }).click();
    assert.equal(await ann.locator('.chat').count(), 0);
    hostEvent({ kind: 'chat', session: 1, text: 'again' });
    await ann.locator('.chat-line', { hasText: 'again' }).waitFor();

    // The password texts.
    hostEvent({ kind: 'authFailed', addr: '10.9.9.9:4444' });
    await page.locator('.status.error', { hasText: 'Rejected a connection attempt with a wrong password (10.9.9.9:4444)' }).waitFor();
    bridge.state.info = { ...bridge.state.info, tempPassword: 'n3wpass9' };
    hostEvent({ kind: 'passwordChanged', reason: '5 wrong passwords from 10.9.9.9 within 10 minutes' });
    hostEvent({ kind: 'authFailed', addr: '10.9.9.9:4445' });
    await page.getByTestId('one-time-password').filter({ hasText: 'n3wpass9' }).waitFor();
    // The failure after it takes the line; the notice by the password says when and why.
    await page.locator('.status.error', { hasText: '(10.9.9.9:4445)' }).waitFor();
    const renewed = page.getByTestId('password-renewed');
    await renewed.filter({ hasText: /Your one-time password was changed at .+: 5 wrong passwords from 10\.9\.9\.9 within 10 minutes\./ }).waitFor();
    await renewed.getByRole('button', { name: 'Dismiss' }).click();
    await renewed.waitFor({ state: 'detached' });
    hostEvent({ kind: 'passwordChanged' });
    await page
      .locator('.status.error', {
        hasText: 'Several wrong passwords were tried, so your one-time password was changed. Give the new one only to people you trust.',
      })
      .waitFor();
    await renewed.filter({ hasText: 'after several wrong passwords.' }).waitFor();

    // Disconnect asks; the card goes with the event only.
    await ann.getByRole('button', { name: 'Disconnect' }).click();
    await until('the disconnect', () => bridge.callsOf('host_disconnect').length === 1);
    assert.deepEqual(bridge.callsOf('host_disconnect')[0].args, { session: 1 });
    assert.equal(await page.locator('.host-session').count(), 2);
    hostEvent({ kind: 'disconnected', session: 1, name: '<b>Ann</b>' });
    await page.locator('.host-session').nth(1).waitFor({ state: 'detached' });
    assert.equal(await page.locator('b, i').count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('a session that ends before its connect is answered leaves no tab, and the next connect works', async () => {
  let endAtOnce = true;
  const bridge = await homeBridge({
    connect: (args) => {
      // The end is on its way before the answer, as when a host ends the session at once.
      if (endAtOnce) bridge.channel(args.events.__channel, { kind: 'closed', reason: 'The partner ended the session' });
      return connected(bridge.state.tab++, 'Ann');
    },
  });
  try {
    const { page, problems } = await openHome(bridge);
    const connectTo = async () => {
      await page.locator('#target').fill('10.0.0.7');
      await page.locator('#password').fill('pw');
      await page.getByRole('button', { name: 'Connect', exact: true }).click();
    };
    for (let i = 1; i <= 3; i++) {
      await connectTo();
      await until('the connect answered', () => bridge.callsOf('connect').length === i);
      await page.locator('.app .status.error', { hasText: 'Session with Ann ended: The partner ended the session' }).waitFor();
      assert.equal(await page.locator('.tab-name').count(), 0, 'no tab of an ended session');
      assert.equal(await page.locator('#target').inputValue(), '');
    }
    endAtOnce = false;
    await connectTo();
    await page.locator('.tab-page:visible .viewer').waitFor();
    assert.equal(await page.locator('.tab-name').count(), 1);
    assert.equal(bridge.callsOf('connect').length, 4, 'the same partner is asked again, not shown a dead tab');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('the host panel: failures and ends are lines beside the sessions, a later success replaces a failure', async () => {
  const bridge = await homeBridge();
  try {
    const { page, problems } = await openHome(bridge);
    const hostEvent = (e) => assert.ok(bridge.emit('host-event', e));
    const panel = page.locator('.host-sessions');
    const note = panel.locator('.host-note');
    const connectCardStatus = page.locator('.card .status');
    const ann = { kind: 'connected', session: 1, name: 'Ann', deviceId: '111222333', addr: '10.0.0.2:5000', control: true, chat: true };

    hostEvent({ kind: 'authFailed', addr: '10.9.9.9:4444' });
    await note.filter({ hasText: 'Rejected a connection attempt with a wrong password (10.9.9.9:4444)' }).waitFor();
    assert.equal(await note.getAttribute('class'), 'status host-note error');
    assert.equal(await connectCardStatus.count(), 0, 'not in the connect card');

    // A partner gets in: the old failure goes, the card shows.
    hostEvent(ann);
    await panel.locator('.host-session').waitFor();
    assert.equal(await note.count(), 0);

    // The session ends: a line says so where its card was.
    hostEvent({ kind: 'disconnected', session: 1, name: 'Ann' });
    await panel.locator('.host-session').waitFor({ state: 'detached' });
    await note.filter({ hasText: 'Session with Ann ended' }).waitFor();
    assert.equal(await note.getAttribute('class'), 'status host-note info');

    // Ends of two sessions at once, one without a name; the line follows the last.
    hostEvent({ ...ann, session: 2 });
    hostEvent({ ...ann, session: 3, name: '' });
    await panel.locator('.host-session').nth(1).waitFor();
    hostEvent({ kind: 'disconnected', session: 3, name: '' });
    await note.filter({ hasText: 'Session with someone ended' }).waitFor();
    assert.equal(await panel.locator('.host-session').count(), 1);
    hostEvent({ kind: 'passwordChanged' });
    await note.filter({ hasText: 'Several wrong passwords were tried' }).waitFor();
    hostEvent({ kind: 'disconnected', session: 2, name: 'Ann' });
    await note.filter({ hasText: 'Session with Ann ended' }).waitFor();
    assert.equal(await panel.locator('.host-session').count(), 0);
    assert.equal(await connectCardStatus.count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('incoming dialog: countdown, queue, answers and closes, over a tab', async () => {
  const bridge = await homeBridge({ respond_incoming: () => null });
  try {
    const { page, problems } = await openHome(bridge, { clock: true });
    await page.locator('#target').fill('10.0.0.9');
    await page.locator('#password').fill('pw');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.tab-page:visible').waitFor();

    bridge.emit('incoming-request', { id: 1, name: '', deviceId: '', addr: '10.0.0.5:1' });
    bridge.emit('incoming-request', { id: 2, name: 'Zed <script>', deviceId: '987654321', addr: '10.0.0.6:1' });
    const dialog = page.getByRole('alertdialog', { name: 'Incoming connection' });
    await dialog.waitFor();
    assert.ok(await dialog.isVisible());
    assert.equal(await dialog.locator('p').first().textContent(), 'A computer wants to connect to this computer.');
    // The session's stage keeps the keys; the buttons work after a moment.
    await focusOn(page, '.stage-keys');
    const countdown = (n) => dialog.getByText(`They entered the correct password. Only allow people you trust. Declining in ${n}s.`);
    await countdown(30).waitFor();
    await page.clock.runFor(3000);
    await countdown(27).waitFor();
    await page.clock.runFor(40_000);
    await countdown(0).waitFor();
    await page.locator('.modal.incoming.armed').waitFor();
    await dialog.getByRole('button', { name: 'View only' }).click();
    await dialog.locator('p').first().filter({ hasText: 'Zed <script> · ID 987 654 321 wants to connect to this computer.' }).waitFor();
    await countdown(30).waitFor();
    await until('the answer', () => bridge.callsOf('respond_incoming').length === 1);
    assert.deepEqual(bridge.callsOf('respond_incoming')[0].args, { id: 1, decision: 'view' });

    // A close for a queued request removes only that one; one for the shown dialog removes it.
    bridge.emit('incoming-request', { id: 3, name: 'Queued', deviceId: '', addr: 'x' });
    bridge.emit('incoming-request', { id: 4, name: 'Last', deviceId: '', addr: 'x' });
    bridge.emit('incoming-closed', 3);
    bridge.emit('incoming-closed', 2);
    await dialog.locator('strong', { hasText: 'Last' }).waitFor();
    await page.locator('.modal.incoming.armed').waitFor();
    await dialog.getByRole('button', { name: 'Decline' }).click();
    await dialog.waitFor({ state: 'detached' });
    bridge.emit('incoming-request', { id: 5, name: 'Fifth', deviceId: '', addr: 'x' });
    await page.locator('.modal.incoming.armed').waitFor();
    await dialog.getByRole('button', { name: 'Allow control' }).click();
    await until('the answers', () => bridge.callsOf('respond_incoming').length === 3);
    assert.deepEqual(
      bridge.callsOf('respond_incoming').map((c) => c.args),
      [
        { id: 1, decision: 'view' },
        { id: 4, decision: 'deny' },
        { id: 5, decision: 'control' },
      ],
    );
    assert.equal(await page.locator('script').filter({ hasText: /./ }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('status pill: text, class and tooltip of each server state; the copy buttons drop spaces', async () => {
  const bridge = await homeBridge({}, { info: { tempPassword: 'ab3 dEf7h' } });
  try {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: bridge.origin });
    const { page, problems } = await openHome(bridge);
    const copied = [];
    for (const button of await page.locator('.card').first().getByRole('button', { name: 'Copy' }).all()) {
      await button.click();
      copied.push(await page.evaluate(() => navigator.clipboard.readText()));
    }
    assert.deepEqual(copied, ['123456789', 'ab3dEf7h']);

    const pill = page.locator('.card .status-pill');
    const cases = [
      [{ state: 'ready' }, 'Ready', null],
      [{ state: 'connecting' }, 'Connecting…', null],
      [{ state: 'error', detail: '<b>TLS</b>: pin mismatch' }, 'Offline', '<b>TLS</b>: pin mismatch'],
      [{ state: 'notConfigured' }, 'Server not set up', null],
    ];
    for (const [status, text, title] of cases) {
      bridge.emit('server-status', status);
      await page.locator(`.card .status-pill.${status.state}`).waitFor();
      assert.equal(await pill.textContent(), text);
      assert.equal((await pill.getAttribute('title')) || null, title);
      assert.equal(await pill.locator('.status-dot').getAttribute('aria-hidden'), 'true');
      assert.equal(await page.locator('.banner.warn').count(), status.state === 'notConfigured' ? 1 : 0);
    }
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('settings: start at sign-in shown or left out, reverted on failure, the key never shown, saving', async () => {
  let autostart = true;
  let autostartFails = false;
  const bridge = await homeBridge(
    {
      get_autostart: () => {
        if (autostart === 'fail') throw new Error('no autostart here');
        return autostart;
      },
      set_autostart: () => {
        if (autostartFails) throw new Error('cannot write the autostart entry');
        return null;
      },
      set_server: (args) => {
        if (args.address === 'bad') throw new Error('invalid server address');
        // Kept, as the program keeps it: the page reads the device info again 1.5 s after it opens.
        return (bridge.state.info = { ...bridge.state.info, serverAddress: args.address, serverStatus: { state: 'connecting' } });
      },
    },
    { info: { serverAddress: 'rv.example:21116', hasServerKey: true } },
  );
  try {
    const { page, problems } = await openHome(bridge);
    const dialog = page.getByRole('dialog', { name: 'Connection' });
    const open = async () => {
      await page.getByRole('button', { name: '⚙︎ Settings' }).click();
      await dialog.waitFor();
    };
    for (const [answer, shown] of [
      [true, true],
      [false, true],
      [null, false],
      ['fail', false],
    ]) {
      autostart = answer;
      await open();
      await until('the autostart read', () => bridge.callsOf('get_autostart').length >= 1);
      // Shown once the answer is in; a hidden one gets a moment to show up wrongly.
      if (shown) await dialog.getByRole('heading', { name: 'Startup' }).waitFor();
      else await page.waitForTimeout(50);
      assert.equal(await dialog.getByRole('heading', { name: 'Startup' }).count(), shown ? 1 : 0, String(answer));
      if (shown) assert.equal(await dialog.getByRole('switch').isChecked(), answer);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
    }

    autostart = true;
    await open();
    const sw = dialog.getByRole('switch', { name: /Start Tervalon when I sign in/ });
    await sw.waitFor();
    await sw.click();
    await until('the switch sent', () => bridge.callsOf('set_autostart').length === 1);
    assert.equal(await sw.isChecked(), false);
    autostartFails = true;
    await sw.click();
    await dialog.locator('.status.error', { hasText: 'cannot write the autostart entry' }).waitFor();
    assert.equal(await sw.isChecked(), false);
    assert.deepEqual(bridge.callsOf('set_autostart').map((c) => c.args.enabled), [false, true]);

    // The key field starts empty whatever is saved; the address field holds the address.
    assert.equal(await dialog.locator('#srv-key').inputValue(), '');
    assert.equal(await dialog.locator('#srv-key').getAttribute('placeholder'), 'Saved — paste a new key to replace it');
    assert.equal(await dialog.locator('#srv-addr').inputValue(), 'rv.example:21116');
    assert.ok(await dialog.locator('details').evaluate((d) => d.open));
    await dialog.locator('#srv-addr').fill('bad');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.locator('.status.error', { hasText: 'invalid server address' }).waitFor();
    await dialog.locator('#srv-addr').fill('new.example:21116');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(bridge.callsOf('set_server').map((c) => c.args), [
      { address: 'bad', key: '' },
      { address: 'new.example:21116', key: '' },
    ]);
    await page.locator('.card .status-pill.connecting').waitFor();

    // A click on the backdrop closes; one inside does not.
    await open();
    await dialog.locator('h2').first().click();
    assert.ok(await dialog.isVisible());
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

test('settings of a build with and without a default server; the footer names this system', async () => {
  const cases = [
    {
      managed: false,
      intro: 'The server lets computers find each other by ID from anywhere. Enter the address and key that tervalon-server printed when it started.',
      summary: 'Server details',
    },
    { managed: true, intro: 'This copy of Tervalon connects to its server automatically — nothing to set up.', summary: 'Advanced: use a different server' },
  ];
  for (const c of cases) {
    const bridge = await homeBridge({ app_info: () => ({ ...appInfo, managedServer: c.managed }), get_autostart: () => null });
    try {
      const { page, problems } = await openHome(bridge);
      await page.locator('footer', { hasText: 'Tervalon 0.6.0 · test-box · linux' }).waitFor();
      // Without a default server a new device has none: the home page asks for one.
      const banner = page.locator('.banner.warn', { hasText: 'To connect from anywhere, set up the Tervalon server.' });
      if (!c.managed) await banner.waitFor();
      assert.equal(await banner.count(), c.managed ? 0 : 1, String(c.managed));
      if (c.managed) await page.getByRole('button', { name: '⚙︎ Settings' }).click();
      else await banner.getByRole('button', { name: 'Open Settings' }).click();
      const dialog = page.getByRole('dialog', { name: 'Connection' });
      await dialog.waitFor();
      assert.equal(await dialog.locator('.value-row .status-pill').textContent(), 'Server not set up');
      assert.equal((await dialog.locator('p.muted').first().textContent()).replace(/\s+/g, ' '), c.intro);
      assert.equal(await dialog.locator('summary').textContent(), c.summary);
      assert.equal(await dialog.locator('details').evaluate((d) => d.open), !c.managed);
      assert.equal(await dialog.locator('#srv-addr').isVisible(), !c.managed);
      assert.equal(await dialog.locator('#srv-key').getAttribute('placeholder'), 'Paste the server key');
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await bridge.close();
    }
  }
});

test('permissions card on the clock: what is missing on X and on Wayland, checked again on request, gone once there', async () => {
  const xtest =
    'This X server has no XTEST extension, so they can watch but not control. Start it with XTEST (most desktops have it on).';
  const cases = [
    {
      name: 'X without XTEST',
      perms: { screenRecording: true, accessibility: false, session: 'x11' },
      heading: "Others can't fully use this computer yet",
      intro: 'Nothing to allow here: what is missing comes from the X server. Tervalon checks again every few seconds.',
      rows: [['✓', 'Screen picture', 'Lets the person connecting see your screen.'], ['!', 'Mouse and keyboard', xtest]],
      check: 'accessibility',
    },
    {
      name: 'X whose picture cannot be read',
      perms: { screenRecording: false, accessibility: true, session: 'x11' },
      heading: "Others can't fully use this computer yet",
      intro: 'Nothing to allow here: what is missing comes from the X server. Tervalon checks again every few seconds.',
      rows: [['!', 'Screen picture', "Tervalon can't read the picture of this X display."], ['✓', 'Mouse and keyboard', 'Lets them use your mouse and keyboard.']],
      check: 'screenRecording',
    },
    {
      name: 'Wayland without a remote-desktop interface',
      perms: { screenRecording: false, accessibility: false, session: 'wayland' },
      heading: "This Wayland session can't be shared",
      intro:
        "Tervalon shows and controls a Wayland desktop through the session's remote-desktop interface (GNOME's own, or the desktop portal's), and this session offers none. Sign in to a GNOME session, or to an X session, to let others connect.",
      rows: [['!', 'Screen picture', 'Needs the remote-desktop interface.'], ['!', 'Mouse and keyboard', 'Needs the remote-desktop interface.']],
      check: 'screenRecording',
    },
  ];
  for (const c of cases) {
    let perms = { required: true, ...c.perms };
    const bridge = await homeBridge({ permissions: () => perms, request_permission: () => null });
    try {
      const { page, problems } = await openHome(bridge, { clock: true });
      const card = page.locator('.card.permissions');
      await card.getByRole('heading', { name: c.heading }).waitFor();
      assert.equal(await card.locator('p.muted').textContent(), c.intro, c.name);
      const rows = await card.locator('.permission-row').evaluateAll((els) =>
        els.map((el) => [el.querySelector('.perm-badge').textContent, el.querySelector('strong').textContent, el.querySelector('.muted').textContent]),
      );
      assert.deepEqual(rows, c.rows, c.name);
      assert.doesNotMatch(await card.textContent(), /Mac|macOS|Allow…/, c.name);
      if (c.name === 'X without XTEST') await page.screenshot({ path: path.join(shots, 'home-permissions-x11.png') });
      if (c.perms.session === 'wayland') await page.screenshot({ path: path.join(shots, 'home-permissions-wayland.png') });

      // Checking again reads the answer back at once, without waiting for the clock.
      const buttons = card.getByRole('button', { name: 'Check again' });
      assert.equal(await buttons.count(), c.rows.filter((r) => r[0] === '!').length, c.name);
      const before = bridge.callsOf('permissions').length;
      await buttons.first().click();
      await until(`${c.name}: the check`, () => bridge.callsOf('request_permission').length === 1 && bridge.callsOf('permissions').length === before + 1);
      assert.deepEqual(bridge.callsOf('request_permission')[0].args, { kind: c.check });

      perms = { ...perms, screenRecording: true, accessibility: true };
      const reads = bridge.callsOf('permissions').length;
      await page.clock.runFor(5000);
      await card.waitFor({ state: 'detached' });
      assert.equal(bridge.callsOf('permissions').length, reads + 1, c.name);

      // Focus reads again at once; "not required" draws nothing either.
      perms = { ...perms, accessibility: false };
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await card.waitFor();
      perms = { ...perms, required: false };
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await card.waitFor({ state: 'detached' });
      assert.deepEqual(problems, [], c.name);
      await page.close();
    } finally {
      await bridge.close();
    }
  }
});

test('update banner: checks when enabled, percentages, restart, the failure text, no length', async () => {
  for (const debug of [true, false]) {
    let download;
    const bridge = await homeBridge({
      app_info: () => ({ ...appInfo, debug }),
      'plugin:updater|check': () => ({ version: '0.7.0', currentVersion: '0.6.0', date: null, body: null }),
      'plugin:updater|download_and_install': (args) =>
        new Promise((resolve, reject) => {
          download = { channel: args.onEvent.__channel, resolve, reject };
        }),
      'plugin:process|restart': () => null,
    });
    try {
      const { page, problems } = await openHome(bridge, { clock: true });
      if (debug) {
        await page.clock.fastForward(7 * 3600_000);
        await page.waitForTimeout(100);
        assert.equal(bridge.callsOf('plugin:updater|check').length, 0);
        assert.equal(await page.locator('.banner.update').count(), 0);
        await page.close();
        continue;
      }
      const banner = page.locator('.banner.update');
      await banner.getByText('Tervalon 0.7.0 is available.').waitFor();
      assert.equal(bridge.callsOf('plugin:updater|check').length, 1);
      await page.clock.fastForward(6 * 3600_000);
      await until('the second check', () => bridge.callsOf('plugin:updater|check').length === 2);

      const button = banner.getByRole('button');
      const events = (list) => list.forEach((e) => bridge.channel(download.channel, e));
      await button.click();
      await until('the download', () => download);
      assert.equal((await button.textContent()).trim(), 'Updating…');
      assert.ok(await button.isDisabled());
      events([{ event: 'Started', data: { contentLength: 4000 } }, { event: 'Progress', data: { chunkLength: 1000 } }]);
      await banner.getByRole('button', { name: 'Updating… 25%' }).waitFor();
      events([{ event: 'Progress', data: { chunkLength: 2000 } }]);
      await banner.getByRole('button', { name: 'Updating… 75%' }).waitFor();
      download.reject(new Error('signature check failed'));
      await banner.getByText('Tervalon 0.7.0 is available — the update failed, try again later.').waitFor();
      assert.equal(bridge.callsOf('plugin:process|restart').length, 0);

      // Again, without a length: no percentage; then installed and restarted.
      download = null;
      await banner.getByRole('button', { name: 'Install & restart' }).click();
      await until('the second download', () => download);
      events([{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 1000 } }]);
      await page.waitForTimeout(50);
      assert.equal(await button.textContent(), 'Updating… ');
      download.resolve(null);
      await until('the restart', () => bridge.callsOf('plugin:process|restart').length === 1);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await bridge.close();
    }
  }
});

test('two-factor set-up: the QR code is an image whose script never runs; enabling and turning off', async () => {
  const evil =
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" onload="window.parent.__ran=1;top.__ran=1">' +
    '<script>top.__ran=2;window.__ran=2</script><rect width="29" height="29" fill="#fff"/><path d="M1 1h7v7H1z"/></svg>';
  const bridge = await homeBridge(
    {
      two_factor_setup: () => ({ secret: 'JBSW Y3DP EHPK 3PXP', qrSvg: evil }),
      two_factor_enable: (args) => {
        if (args.code.replace(/\s/g, '') !== '654321') throw new Error('That code is not right — check the time on your phone');
        return (bridge.state.info = { ...bridge.state.info, twoFactor: true });
      },
      two_factor_disable: () => (bridge.state.info = { ...bridge.state.info, twoFactor: false }),
      set_permanent_password: (args) => (bridge.state.info = { ...bridge.state.info, hasPermanentPassword: args.password !== null }),
    },
    { info: { hasPermanentPassword: false } },
  );
  try {
    const { page, problems } = await openHome(bridge);
    await page.locator('summary', { hasText: 'Unattended access' }).click();
    const setUp = page.getByRole('button', { name: 'Set up two-factor sign-in…' });
    assert.ok(await setUp.isDisabled());
    assert.equal(await setUp.getAttribute('title'), 'Set a permanent password first');
    const field = page.getByPlaceholder('Permanent password (8+ chars)');
    await field.fill('short');
    assert.ok(await page.locator('.unattended').getByRole('button', { name: 'Save' }).isDisabled());
    await field.fill('long enough');
    await page.locator('.unattended').getByRole('button', { name: 'Save' }).click();
    await page.locator('.status.info', { hasText: 'Unattended access enabled' }).waitFor();
    assert.equal(await field.inputValue(), '');
    assert.equal(await page.locator('.unattended .pill.on').textContent(), 'On');

    await setUp.click();
    const qr = page.locator('img.qr');
    await qr.waitFor();
    await page.waitForFunction(() => document.querySelector('img.qr')?.complete);
    assert.match(await qr.getAttribute('src'), /^blob:/);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.equal(await page.locator('svg script, svg[onload]').count(), 0);
    assert.equal(await page.locator('.secret').textContent(), 'JBSW Y3DP EHPK 3PXP');

    const code = page.getByPlaceholder('6-digit code');
    const turnOn = page.getByRole('button', { name: 'Turn on' });
    await code.pressSequentially('12a34');
    assert.equal(await code.inputValue(), '1234');
    assert.ok(await turnOn.isDisabled());
    await code.fill('');
    await code.pressSequentially('111 222');
    await turnOn.click();
    await page.locator('.status.error', { hasText: 'That code is not right — check the time on your phone' }).waitFor();
    assert.ok(await qr.isVisible());
    await code.fill('654 321');
    await turnOn.click();
    await page.locator('.status.info', { hasText: 'Two-factor sign-in is on' }).waitFor();
    assert.equal(await qr.count(), 0);
    assert.deepEqual(bridge.callsOf('two_factor_enable').map((c) => c.args.code), ['111 222', '654 321']);
    await page.getByRole('button', { name: 'Turn off two-factor sign-in' }).click();
    await page.locator('.status.info', { hasText: 'Two-factor sign-in is off' }).waitFor();
    await page.getByRole('button', { name: 'Disable unattended access' }).click();
    await page.locator('.status.info', { hasText: 'Unattended access disabled' }).waitFor();
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
});

// Pages of one browser share its clock, which the tests above move on by hours: tests that show
// times relative to now use a browser of their own.
async function withOwnBrowser(f) {
  const own = await launch();
  const saved = browser;
  browser = own;
  try {
    await f();
  } finally {
    browser = saved;
    await own.close();
  }
}

test('address book: tabs, edits, menus, export and import through the dialogs, texts as text', () => withOwnBrowser(async () => {
  const markup = '<img src=x onerror="window.__ran=1">';
  let list = [
    partner('123456789', { name: 'Office Mac', os: 'macOS', group: 'Office', lastConnectedMs: Date.now() - 90_000, hasPassword: true, canWake: true }),
    partner('222333444', { name: markup, alias: '', note: markup, group: markup }),
    partner('lab.example', { lastConnectedMs: 0 }),
  ];
  let saveAnswer = '/home/u/book.json';
  let openAnswer = ['/home/u/in.json'];
  let imported = 0;
  const answer = (f) => (args) => {
    f(args);
    return list;
  };
  const bridge = await homeBridge(
    {
      partners_list: () => list,
      partner_update: answer(({ id, change }) => {
        list = list.map((p) => (p.id === id ? { ...p, ...Object.fromEntries(Object.entries(change).filter(([, v]) => v !== null)) } : p));
      }),
      partner_remove: answer(({ id }) => {
        list = list.filter((p) => p.id !== id);
      }),
      partner_forget_password: answer(({ id }) => {
        list = list.map((p) => (p.id === id ? { ...p, hasPassword: false } : p));
      }),
      partner_add: answer(({ target, alias, group }) => {
        if (target === 'bad') throw new Error('not a device ID or address');
        list = [partner(target.replace(/\s/g, ''), { alias, group: group.trim() }), ...list];
      }),
      partners_export: () => null,
      partners_import: () => [list, imported],
      'plugin:dialog|save': () => saveAnswer,
      'plugin:dialog|open': () => openAnswer,
    },
    { partners: list },
  );
  try {
    const { page, problems } = await openHome(bridge);
    const book = page.locator('.card.partners');
    const tabs = () => book.getByRole('tab').allTextContents();
    const titles = () => book.locator('.partner-main strong').allTextContents();
    assert.deepEqual(await tabs(), ['Recent', '★ Favorites', `${markup} (1)`, 'Office (1)']);
    assert.deepEqual(await titles(), ['Office Mac', 'lab.example']);
    const office = book.locator('.partner', { hasText: 'Office Mac' });
    assert.equal(await office.locator('.partner-main').getAttribute('title'), 'Connect to Office Mac');
    assert.equal(await office.locator('.small.mono').textContent(), '123 456 789');
    assert.match(await office.locator('.small.muted').first().textContent(), /^1 min ago · Office · 🔑$/);
    assert.equal(await office.getByRole('img').getAttribute('aria-label'), 'Mac');
    assert.match(await book.locator('.partner', { hasText: 'lab.example' }).textContent(), /Not connected yet/);

    // The markup group: its tab, title, tooltip and note are text.
    await book.getByRole('tab', { name: `${markup} (1)` }).click();
    const odd = book.locator('.partner').first();
    assert.equal(await odd.locator('strong').textContent(), markup);
    assert.equal(await odd.locator('.partner-main').getAttribute('title'), `${markup} — ${markup}`);
    assert.equal(await odd.locator('.note').textContent(), markup);

    // Rename: Escape drops it, Save sends it.
    await book.getByRole('tab', { name: 'Recent' }).click();
    await office.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Rename…' }).click();
    const edit = book.locator('.partner-rename input');
    assert.equal(await edit.inputValue(), 'Office Mac');
    await focusOn(page, '.partner-rename input[maxlength="60"]');
    await edit.fill('Desk');
    await edit.press('Escape');
    await edit.waitFor({ state: 'detached' });
    assert.equal(bridge.callsOf('partner_update').length, 0);
    await office.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Rename…' }).click();
    await edit.fill('Desk');
    await book.locator('.partner-rename').getByRole('button', { name: 'Save' }).click();
    await book.locator('.partner-main strong', { hasText: 'Desk' }).waitFor();
    assert.deepEqual(bridge.callsOf('partner_update')[0].args, { id: '123456789', change: { alias: 'Desk' } });
    const desk = book.locator('.partner', { hasText: 'Desk' });
    assert.equal(await desk.locator('.small.mono').textContent(), '123 456 789 · Office Mac');

    // Favourite, then the favourites tab; forget the password; menus close on an outside press.
    await desk.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Add to favorites' }).click();
    await book.getByRole('tab', { name: '★ Favorites (1)' }).click();
    assert.deepEqual(await titles(), ['Desk']);
    await desk.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Forget saved password' }).click();
    await until('the password forgotten', () => bridge.callsOf('partner_forget_password').length === 1);
    await desk.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menu').waitFor();
    await page.locator('.app-head').click();
    await page.getByRole('menu').waitFor({ state: 'detached' });

    // Adding into a group selects that group's tab; the group leaving takes the tab back to Recent.
    await book.getByRole('button', { name: '+ Add computer' }).click();
    await focusOn(page, '.partner-add input[placeholder="ID, e.g. 123 456 789"]');
    await book.getByPlaceholder('ID, e.g. 123 456 789').fill('999 888 777');
    await book.getByPlaceholder('Group (optional)').fill('Lab ');
    await book.getByRole('button', { name: 'Add', exact: true }).click();
    await book.getByRole('tab', { name: 'Lab (1)', selected: true }).waitFor();
    assert.deepEqual(bridge.callsOf('partner_add')[0].args, { target: '999 888 777', alias: '', group: 'Lab ' });
    await book.locator('.partner').first().getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Change group…' }).click();
    await book.locator('.partner-rename input').fill('');
    await book.locator('.partner-rename input').press('Enter');
    await book.getByRole('tab', { name: 'Recent', selected: true }).waitFor();
    assert.deepEqual(bridge.callsOf('partner_update').at(-1).args, { id: '999888777', change: { group: '' } });

    // Export and import through the dialogs; a cancelled dialog does nothing.
    const bookMenu = async (item) => {
      await book.getByRole('button', { name: 'Address book options' }).click();
      await page.getByRole('menuitem', { name: item }).click();
    };
    await bookMenu('Export address book…');
    await until('the export', () => bridge.callsOf('partners_export').length === 1);
    assert.deepEqual(bridge.callsOf('plugin:dialog|save')[0].args.options, {
      title: 'Export address book',
      defaultPath: 'Tervalon address book.json',
      filters: [{ name: 'Address book', extensions: ['json'] }],
    });
    assert.deepEqual(bridge.callsOf('partners_export')[0].args, { path: '/home/u/book.json' });
    saveAnswer = null;
    await bookMenu('Export address book…');
    await until('the second dialog', () => bridge.callsOf('plugin:dialog|save').length === 2);
    await page.waitForTimeout(50);
    assert.equal(bridge.callsOf('partners_export').length, 1);

    imported = 3;
    await bookMenu('Import address book…');
    await page.locator('.status.info', { hasText: 'Imported 3 computer(s)' }).waitFor();
    assert.deepEqual(bridge.callsOf('plugin:dialog|open')[0].args.options, {
      title: 'Import address book',
      multiple: false,
      filters: [{ name: 'Address book', extensions: ['json'] }],
    });
    assert.deepEqual(bridge.callsOf('partners_import')[0].args, { path: '/home/u/in.json' });
    imported = 0;
    await bookMenu('Import address book…');
    await page.locator('.status.info', { hasText: 'Everything in that file was already here' }).waitFor();
    openAnswer = null;
    await bookMenu('Import address book…');
    await until('the third dialog', () => bridge.callsOf('plugin:dialog|open').length === 3);
    await page.waitForTimeout(50);
    assert.equal(bridge.callsOf('partners_import').length, 2);

    // A refused add shows its text; remove takes the card away.
    await book.getByRole('button', { name: '+ Add computer' }).click();
    await book.getByPlaceholder('ID, e.g. 123 456 789').fill('bad');
    await book.getByRole('button', { name: 'Add', exact: true }).click();
    await page.locator('.status.error', { hasText: 'not a device ID or address' }).waitFor();
    await book.getByRole('button', { name: '+ Add computer' }).click();
    await book.locator('.partner', { hasText: 'lab.example' }).getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Remove from list' }).click();
    await book.locator('.partner', { hasText: 'lab.example' }).waitFor({ state: 'detached' });

    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await bridge.close();
  }
}));

test('screenshots of a busy home page in both schemes, and the narrow layout', () => withOwnBrowser(async () => {
  const now = Date.now();
  const bridge = await homeBridge(
    {
      permissions: () => ({ required: true, screenRecording: true, accessibility: false, session: 'x11' }),
      'plugin:updater|check': () => ({ version: '0.7.0', currentVersion: '0.6.0', date: null, body: null }),
      respond_incoming: () => null,
    },
    {
      info: { serverStatus: { state: 'ready' }, lanAddresses: ['192.168.1.20:21118'], hasPermanentPassword: true },
      partners: [
        partner('123456789', { name: 'Office Mac', os: 'macOS', group: 'Office', lastConnectedMs: now - 90_000, hasPassword: true, favorite: true }),
        partner('222333444', { name: 'kitchen-pc', alias: 'Mum', os: 'Windows 11', lastConnectedMs: now - 26 * 3600_000, note: 'Printer upstairs', canWake: true }),
        partner('lab.example:21118', { os: 'linux' }),
        partner('555666777', { name: 'Tablet', os: 'android', lastConnectedMs: now - 5 * 86400_000 }),
      ],
    },
  );
  bridge.state.presence = ['123456789'];
  try {
    for (const colorScheme of ['light', 'dark']) {
      const { page, problems } = await openHome(bridge, { colorScheme, viewport: { width: 1000, height: 1300 } });
      bridge.emit('host-event', { kind: 'connected', session: 1, name: 'Ann', deviceId: '111 222 333', addr: 'x', control: true, chat: true });
      bridge.emit('host-event', { kind: 'activity', session: 1, text: 'Browsing /home/ann/Documents' });
      bridge.emit('host-event', { kind: 'chat', session: 1, text: 'Can you see my screen?' });
      bridge.emit('host-event', { kind: 'passwordChanged', reason: '5 wrong passwords from 203.0.113.7 within 10 minutes' });
      await page.getByTestId('password-renewed').waitFor();
      await page.locator('.presence.online').waitFor();
      await page.locator('.banner.update').waitFor();
      await page.locator('.card.permissions').waitFor();
      await page.locator('.chat-line').waitFor();
      await page.locator('summary', { hasText: 'Unattended access' }).click();
      await page.waitForFunction(() => [...document.images].every((i) => i.complete));
      await page.screenshot({ path: path.join(shots, `home-busy-${colorScheme}.png`), fullPage: true });
      // The dialogs once each: the incoming one dark, the settings light.
      if (colorScheme === 'dark') {
        bridge.emit('incoming-request', { id: 9, name: 'Zed', deviceId: '987 654 321', addr: 'x' });
        await page.getByRole('alertdialog').waitFor();
        await page.locator('.modal.incoming.armed').waitFor();
        await page.screenshot({ path: path.join(shots, 'incoming-dark.png') });
        await page.getByRole('button', { name: 'Decline' }).click();
      } else {
        await page.getByRole('button', { name: '⚙︎ Settings' }).click();
        await page.getByRole('dialog').waitFor();
        await page.screenshot({ path: path.join(shots, 'settings-light.png') });
      }
      assert.deepEqual(problems, []);
      await page.close();
    }
    const { page } = await openHome(bridge, { viewport: { width: 420, height: 900 } });
    await page.screenshot({ path: path.join(shots, 'home-narrow.png'), fullPage: true });
    await page.close();
  } finally {
    await bridge.close();
  }
}));

test('the home page says what the host sees the screen and injects input through', async () => {
  for (const layer of ['X11', 'GNOME remote desktop (Wayland)']) {
    const bridge = await homeBridge({}, { info: { deviceLayer: layer } });
    try {
      const { page, problems } = await openHome(bridge);
      await page.locator('p', { hasText: `Screen and input through: ${layer}` }).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await bridge.close();
    }
  }
});

test('the approval switch and its line tell the same state while the change travels, after a refusal, and after a late read', async () => {
  const on = "You'll see Allow / Decline when someone enters your ID and password.";
  const off = 'Off: anyone with your ID and this password connects right away.';
  // Each row: what the change command answers, and whether the page's second read of the device
  // information (1.5 s after it opened) is held back until the change has been answered.
  const cases = [
    { name: 'accepted', answer: 'ok', want: false },
    { name: 'refused', answer: 'refuse', want: true },
    { name: 'accepted, an older read answered after it', answer: 'ok', lateRead: true, want: false },
  ];
  for (const c of cases) {
    let release;
    let holdRead;
    let reads = 0;
    const bridge = await homeBridge({
      get_device_info: () => {
        reads++;
        const now = bridge.state.info;
        if (!(c.lateRead && reads === 2)) return now;
        return new Promise((resolve) => {
          holdRead = () => resolve(now);
        });
      },
      set_ask_before_connect: (args) =>
        new Promise((resolve, reject) => {
          release = () => {
            if (c.answer === 'refuse') reject(new Error('Could not save the settings: disk full'));
            else {
              bridge.state.info = { ...bridge.state.info, askBeforeConnect: args.on };
              resolve(bridge.state.info);
            }
          };
        }),
    });
    try {
      const { page, problems } = await openHome(bridge);
      const box = page.getByRole('switch');
      const row = page.locator('.switch-row', { hasText: 'Ask me before someone connects' });
      const agree = async (what) => {
        const checked = await box.isChecked();
        assert.equal(await row.locator('.muted').textContent(), checked ? on : off, `${c.name}: ${what}`);
        return checked;
      };
      if (c.lateRead) await until(`${c.name}: the second read asked`, () => reads === 2);
      assert.equal(await agree('at first'), true);

      await box.click();
      await until(`${c.name}: the change asked`, () => release !== undefined);
      assert.equal(await agree('while the change travels'), false);
      release();
      if (c.answer === 'refuse') await page.locator('.status.error', { hasText: 'disk full' }).waitFor();
      else await until(`${c.name}: the answer`, () => page.evaluate(() => document.querySelector('.switch-row .muted')?.textContent.startsWith('Off')));
      if (c.lateRead) {
        holdRead();
        // An event sent after the read's answer: once the page shows it, it has the answer too.
        await new Promise((resolve) => setImmediate(resolve));
        assert.ok(bridge.emit('server-status', { state: 'ready' }));
        await page.locator('.status-pill', { hasText: 'Ready' }).first().waitFor();
      }
      await until(`${c.name}: settled at ${c.want}`, async () => (await box.isChecked()) === c.want);
      assert.equal(await agree('settled'), c.want);
      if (c.name === 'accepted') await page.screenshot({ path: path.join(shots, 'home-ask-switch-off.png') });
      assert.deepEqual(problems, [], c.name);
      await page.close();
    } finally {
      await bridge.close();
    }
  }
});
