// The viewer's toolbar over the kinds of session, the partner's pointer, the file panel and the
// actions menu.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, until } from '../browser.mjs';
import { keyPacket, openViewer, openWithPicture, session, stubDecoder } from './viewer-kit.mjs';

const shots = path.join(process.env.TERVALON_UI_WORK ?? '.', 'screenshots');
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const toolbarItems = (tab) =>
  tab.locator('.toolbar').evaluate((bar) =>
    [...bar.querySelectorAll(':scope > button, :scope > select, :scope > .badge, :scope > .actions-menu > button')].map((el) => {
      const label = el.tagName === 'SELECT' ? `[${[...el.options].map((o) => o.textContent).join('|')}]` : el.textContent;
      return `${label}${el.disabled ? ' (disabled)' : ''}${el.classList.contains('active') ? ' (active)' : ''} — ${el.title}`;
    }),
  );

test('toolbar over the kinds of session', async () => {
  const two = [
    { id: 1, name: 'Left', width: 1920, height: 1080, primary: true },
    { id: 2, name: 'Right', width: 2560, height: 1440, primary: false },
  ];
  const cases = [
    {
      name: 'full control, one display, direct',
      connected: session(),
      want: [
        '[Speed|Balanced|Best quality] — Quality',
        'Controlling (active) — Toggle sending mouse and keyboard',
        'Files — Send and receive files',
        'Actions ▾ — Special keys and actions',
        'Chat — Chat with Ann',
        'Disconnect — ',
      ],
    },
    {
      name: 'view only, two displays, relayed, an old partner',
      connected: session({ controlAllowed: false, actions: false, chat: false, relayed: true, displays: two, activeDisplay: 2 }),
      want: [
        '[Left (1920×1080)|Right (2560×1440)] — Remote display',
        '[Speed|Balanced|Best quality] — Quality',
        'Relayed — No direct path between the two networks; traffic goes through the Tervalon server (still end-to-end encrypted).',
        'View only (disabled) — Your partner allowed viewing only',
        'Files (disabled) — Your partner allowed viewing only',
        'Disconnect — ',
      ],
    },
  ];
  for (const c of cases) {
    const v = await openViewer(browser, { connected: c.connected });
    try {
      assert.deepEqual(await toolbarItems(v.tab), c.want, c.name);
      if (c.connected.displays.length > 1) {
        const list = v.tab.getByTitle('Remote display');
        assert.equal(await list.inputValue(), '2');
        await list.selectOption('1');
        await v.tab.getByTitle('Quality').selectOption('2');
        await until('the controls', () => v.bridge.callsOf('send_control').length >= 3);
        assert.deepEqual(
          v.bridge.callsOf('send_control').map((x) => x.args).filter((a) => a.kind !== 'keyframe'),
          [{ tab: 1, kind: 'display', value: 1 }, { tab: 1, kind: 'quality', value: 2 }],
        );
        await v.page.screenshot({ path: path.join(shots, 'viewer-view-only.png') });
      } else {
        v.send({ kind: 'privacy', on: true });
        v.send({ kind: 'fileAccess', allowed: false });
        await v.tab.locator('.badge', { hasText: 'Privacy on' }).waitFor();
        await v.tab.getByTitle('Your partner turned off file access').waitFor();
        assert.equal(await v.tab.locator('.stats').textContent(), 'Waiting for the picture…');
      }
      assert.deepEqual(v.problems, [], c.name);
    } finally {
      await v.close();
    }
  }
});

test('the partner pointer over the picture', async () => {
  const where = (page) =>
    page.evaluate(() => {
      const box = document.querySelector('.remote-cursor');
      if (box.hidden) return null;
      const c = document.querySelector('.viewer canvas').getBoundingClientRect();
      const s = Math.min(c.width / 1920, c.height / 1080);
      const w = 1920 * s;
      const h = 1080 * s;
      const b = box.getBoundingClientRect();
      return [(b.left - (c.left + (c.width - w) / 2)) / w, (b.top - (c.top + (c.height - h) / 2)) / h];
    });
  const is = (got, want) =>
    want === null ? got === null : got !== null && Math.abs(got[0] - want[0]) < 0.002 && Math.abs(got[1] - want[1]) < 0.002;
  // Each step changes one thing; the arrow must come to the state named.
  const cursor = (x, y, visible) => (v) => v.send({ kind: 'cursor', x, y, visible });
  const mouseTo = (x, y) => (v) => v.page.mouse.move(x, y);
  const cases = [
    {
      mobile: false,
      steps: [
        ['hidden before any event', async () => {}, null],
        ['placed on the picture', cursor(0.25, 0.5, true), [0.25, 0.5]],
        ['moved', cursor(0.6, 0.2, true), [0.6, 0.2]],
        ['the mouse over the canvas hides it', mouseTo(300, 300), null],
        ['and leaving the canvas shows it again', mouseTo(1, 1), [0.6, 0.2]],
        ['not visible', cursor(0.3, 0.5, false), null],
      ],
    },
    {
      mobile: true,
      steps: [
        ['mobile: placed', cursor(0.75, 0.1, true), [0.75, 0.1]],
        ['mobile: shown under a pointer too', mouseTo(200, 300), [0.75, 0.1]],
      ],
    },
  ];
  for (const c of cases) {
    const v = await openViewer(browser, {
      init: stubDecoder,
      app: c.mobile ? { version: '0.6.0', managedServer: true, debug: false, platform: 'android', canHost: false } : undefined,
    });
    const { page } = v;
    try {
      if (c.mobile) await v.tab.locator('.viewer.mobile').waitFor();
      await page.mouse.move(1, 1);
      v.video(keyPacket());
      await page.waitForFunction(() => document.querySelector('.viewer canvas')?.width === 1920);
      for (const [name, act, want] of c.steps) {
        await act(v);
        let got;
        await until(name, async () => is((got = await where(page)), want)).catch(() => assert.fail(`${name}: ${got}`));
      }
      assert.deepEqual(v.problems, []);
    } finally {
      await v.close();
    }
  }
});

test('file panel: starting places, folders, selection, downloads, errors, pickers', async () => {
  const places = { path: '', parent: '', entries: [{ name: 'Home', path: '/home/ann', isDir: true, size: 0, modifiedMs: 0 }] };
  const home = {
    path: '/home/ann',
    parent: '',
    entries: [
      { name: 'Docs', path: '/home/ann/Docs', isDir: true, size: 0, modifiedMs: 0 },
      { name: '<img src=x>.txt', path: '/home/ann/<img src=x>.txt', isDir: false, size: 1536, modifiedMs: 0 },
      { name: 'big.iso', path: '/home/ann/big.iso', isDir: false, size: 10_485_760, modifiedMs: 0 },
    ],
  };
  const listings = { '': places, '/home/ann': home, '/home/ann/Docs': { path: '/home/ann/Docs', parent: '/home/ann', entries: [] } };
  let nextId = 20;
  const v = await openViewer(browser, {
    handlers: {
      list_remote_dir: ({ path: p }) => {
        if (!(p in listings)) throw new Error(`Permission denied: ${p}`);
        return listings[p];
      },
      download_remote: ({ paths }) => paths.map(() => nextId++),
      'plugin:dialog|open': ({ options }) => (options.directory ? '/home/me/Photos' : ['/home/me/a.txt', '/home/me/b.txt']),
      upload_files: ({ paths }) => paths.map((p, i) => ({ id: 50 + i, name: p.split('/').pop() })),
    },
  });
  const { page, bridge, tab } = v;
  try {
    await tab.getByRole('button', { name: 'Files' }).click();
    const panel = tab.locator('aside.file-panel');
    const up = panel.getByTitle('Up', { exact: true });
    const start = panel.getByTitle('Starting places');
    await panel.getByText('Home').waitFor();
    assert.equal(await panel.locator('.path-text').textContent(), 'Ann');
    assert.ok((await up.isDisabled()) && (await start.isDisabled()));
    await panel.getByText('Home').click();
    await panel.locator('.path-text', { hasText: '/home/ann' }).waitFor();
    const rows = await panel.locator('.file-row').allTextContents();
    assert.deepEqual(rows, ['📁Docs', '📄<img src=x>.txt1.5 KB', '📄big.iso10 MB']);
    assert.equal(await panel.locator('img').count(), 0, 'a remote name is text');
    assert.equal(await panel.locator('.file-row').nth(0).getAttribute('title'), 'Open folder');

    await panel.getByText('big.iso').click();
    await panel.getByText('<img src=x>.txt').click();
    await panel.getByText('2 selected').waitFor();
    await panel.getByText('big.iso').click();
    await panel.getByText('1 selected').waitFor();
    await panel.getByRole('button', { name: '↓ Download' }).click();
    await panel.getByText('Select files to download').waitFor();
    await panel.getByText('big.iso').dblclick();
    await until('the downloads', () => bridge.callsOf('download_remote').length === 2);
    assert.deepEqual(bridge.callsOf('download_remote').map((c) => c.args.paths), [['/home/ann/<img src=x>.txt'], ['/home/ann/big.iso']]);
    await panel.locator('.transfer', { hasText: 'big.iso' }).waitFor();
    assert.deepEqual(await panel.locator('.transfer-name').allTextContents(), ['big.iso', '<img src=x>.txt']);

    await panel.getByText('Docs').click();
    await panel.getByText('This folder is empty').waitFor();
    const pathText = () => panel.locator('.path-text').textContent();
    await up.click();
    await until('the folder above', async () => (await pathText()) === '/home/ann');
    await up.click();
    await until('the starting places', async () => (await pathText()) === 'Ann');

    // A refused listing shows its text and keeps the listing below it.
    listings[''] = { ...places, entries: [...places.entries, { name: 'Secret', path: '/secret', isDir: true, size: 0, modifiedMs: 0 }] };
    await panel.getByText('Home').click();
    await until('home again', async () => (await pathText()) === '/home/ann');
    await start.click();
    await panel.getByText('Secret').click();
    await panel.locator('.status.error', { hasText: 'Permission denied: /secret' }).waitFor();
    assert.ok(await panel.getByText('Home').isVisible());

    await panel.getByRole('button', { name: '↑ Send files…' }).click();
    await tab.locator('.toast', { hasText: 'Sending 2 files to Ann' }).waitFor();
    await panel.getByRole('button', { name: '↑ Folder…' }).click();
    await until('the folder upload', () => bridge.callsOf('upload_files').length === 2);
    assert.deepEqual(bridge.callsOf('plugin:dialog|open').map((c) => c.args.options), [
      { multiple: true, directory: false, title: 'Send files to Ann' },
      { multiple: true, directory: true, title: 'Send folders to Ann' },
    ]);
    assert.deepEqual(bridge.callsOf('upload_files').map((c) => c.args.paths), [['/home/me/a.txt', '/home/me/b.txt'], ['/home/me/Photos']]);
    await page.screenshot({ path: path.join(shots, 'viewer-files.png') });

    // The partner turning file access off closes the panel.
    v.send({ kind: 'fileAccess', allowed: false });
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

test('actions menu: the key table of each partner system, remote actions, restart confirmation, an old partner', async () => {
  const windowsKeys = ['Alt+Tab', 'Windows key (Start)', 'Win+R (Run)', 'Win+E (File Explorer)', 'Win+D (Show desktop)', 'Alt+F4', 'Ctrl+Shift+Esc', 'Print Screen'];
  const macKeys = ['⌘ Tab', '⌘ Space (Spotlight)', '⌘ Q', '⌥ ⌘ Esc (Force Quit)', '⇧ ⌘ 3 (Screenshot)', 'Mission Control'];
  const remote = ['Privacy mode (dark screen there)', 'Lock screen', 'Restart…'];
  const windowsCombo = ['Ctrl+Shift+Esc', ['ControlLeft', 'ShiftLeft', 'Escape']];
  const macCombo = ['⌥ ⌘ Esc (Force Quit)', ['AltLeft', 'MetaLeft', 'Escape']];
  const cases = [
    { name: 'windows partner', connected: session(), confirm: true, items: ['Ctrl+Alt+Del (Task Manager)', ...windowsKeys, ...remote], combo: windowsCombo },
    { name: 'macos partner', connected: session({ peerOs: 'macos' }), confirm: true, items: ['Force Quit / Activity Monitor', ...macKeys, ...remote], combo: macCombo },
    { name: 'mac partner, restart cancelled', connected: session({ peerOs: 'Darwin 23' }), confirm: false, items: ['Force Quit / Activity Monitor', ...macKeys, ...remote], combo: macCombo },
    // No key table means the same on every Linux desktop: the remote actions only, the task
    // manager among them.
    { name: 'linux partner', connected: session({ peerOs: 'linux' }), confirm: true, items: ['Task manager', ...remote], labels: ['Remote computer'] },
    { name: 'old linux partner', connected: session({ peerOs: 'linux', actions: false }), items: [], labels: ['Remote computer'] },
    { name: 'old partner', connected: session({ actions: false }), items: windowsKeys, combo: windowsCombo },
  ];
  for (const c of cases) {
    let failLock = true;
    const v = await openViewer(browser, {
      connected: c.connected,
      handlers: {
        remote_action: ({ kind }) => {
          if (kind === 'lock' && failLock) {
            failLock = false;
            throw new Error('The partner refused');
          }
          return null;
        },
        'plugin:dialog|confirm': () => c.confirm,
      },
    });
    const { page, bridge, tab } = v;
    try {
      const open = async () => {
        await tab.getByRole('button', { name: 'Actions ▾' }).click();
        const menu = tab.getByRole('menu');
        await menu.waitFor();
        return menu;
      };
      let menu = await open();
      assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), c.items, c.name);
      assert.deepEqual(await menu.locator('.menu-label').allTextContents(), c.labels ?? ['Send keys', 'Remote computer'], c.name);
      // Every item stands under the heading that names what it does.
      assert.ok(await menu.evaluate((m) => m.firstElementChild.classList.contains('menu-label')), `${c.name}: an item above the first heading`);
      if (c.name === 'linux partner') await page.screenshot({ path: path.join(shots, 'viewer-actions-linux.png') });
      if (!c.connected.actions) await menu.getByText('Update Tervalon on Ann for privacy mode, lock and restart.').waitFor();

      if (c.combo) {
        // A combination: downs in order, ups in reverse; the menu closes.
        const [label, keys] = c.combo;
        await menu.getByRole('menuitem', { name: label }).click();
        await menu.waitFor({ state: 'detached' });
        await until('the combination', () => v.inputs().length === 6);
        assert.deepEqual(v.inputs(), [...keys.map((code) => ({ t: 'key', code, down: true })), ...[...keys].reverse().map((code) => ({ t: 'key', code, down: false }))]);
      } else {
        await page.mouse.click(20, 600);
        await menu.waitFor({ state: 'detached' });
      }

      if (c.connected.actions) {
        menu = await open();
        await menu.getByRole('menuitem', { name: c.items[0] }).click();
        menu = await open();
        await menu.getByRole('menuitem', { name: 'Lock screen' }).click();
        await tab.locator('.toast', { hasText: 'The partner refused' }).waitFor();
        menu = await open();
        await menu.getByRole('menuitem', { name: 'Privacy mode (dark screen there)' }).click();
        v.send({ kind: 'privacy', on: true });
        menu = await open();
        await menu.getByRole('menuitem', { name: '✓ Privacy mode (dark screen there)' }).click();
        menu = await open();
        await menu.getByRole('menuitem', { name: 'Restart…' }).click();
        await until('the confirmation', () => bridge.callsOf('plugin:dialog|confirm').length === 1);
        const ask = bridge.callsOf('plugin:dialog|confirm')[0].args;
        assert.match(ask.message, /^Restart Ann\? Unsaved work there may be lost\./);
        assert.deepEqual([ask.title, ask.kind, ask.okLabel, ask.cancelLabel], ['Restart remote computer', 'warning', 'Restart', 'Cancel']);
        // A confirmed restart is sent; a cancelled one gets a moment to be sent wrongly.
        if (c.confirm) await until('the restart', () => bridge.callsOf('remote_action').some((x) => x.args.kind === 'restart'));
        else await page.waitForTimeout(100);
        const kinds = bridge.callsOf('remote_action').map((x) => x.args.kind);
        assert.deepEqual(kinds, ['taskManager', 'lock', 'privacyOn', 'privacyOff', ...(c.confirm ? ['restart'] : [])], c.name);
        // A pointer press outside closes the menu.
        menu = await open();
        await page.mouse.click(20, 600);
        await menu.waitFor({ state: 'detached' });
      }
      assert.deepEqual(v.problems, [], c.name);
    } finally {
      await v.close();
    }
  }
  // Without control there is no menu at all.
  const v = await openViewer(browser, { connected: session({ controlAllowed: false, actions: false }) });
  try {
    assert.equal(await v.tab.getByRole('button', { name: 'Actions ▾' }).count(), 0);
  } finally {
    await v.close();
  }
});

test('an open side panel takes its room from the picture, which fits and centres in what is left', async () => {
  const layout = (page) =>
    page.evaluate(() => {
      const rect = (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
      };
      const stage = rect(document.querySelector('.viewer .stage'));
      const canvas = document.querySelector('.viewer canvas');
      const c = rect(canvas);
      const s = Math.min(c.width / canvas.width, c.height / canvas.height);
      const w = canvas.width * s;
      const h = canvas.height * s;
      const pic = { left: c.left + (c.width - w) / 2, right: c.left + (c.width + w) / 2, top: c.top + (c.height - h) / 2, width: w };
      const panel = document.querySelector('.viewer .file-panel');
      return { stage, pic, panel: panel ? rect(panel) : null };
    });
  const cases = [
    { name: 'chat at 1280×800', button: 'Chat', viewport: { width: 1280, height: 800 } },
    { name: 'files at 1280×800', button: 'Files', viewport: { width: 1280, height: 800 } },
    { name: 'chat at 920×620', button: 'Chat', viewport: { width: 920, height: 620 } },
  ];
  for (const c of cases) {
    const v = await openWithPicture(browser, { viewport: c.viewport, handlers: { list_remote_dir: () => ({ path: '', parent: '', entries: [] }) } });
    const { page, tab } = v;
    try {
      const before = await layout(page);
      await tab.getByRole('button', { name: c.button, exact: true }).click();
      const open = await until(`${c.name}: the panel beside the picture`, async () => {
        const l = await layout(page);
        return l.panel && l.stage.right <= l.panel.left + 0.5 ? l : null;
      });
      const { stage, pic, panel } = open;
      assert.ok(stage.right - stage.left > 0 && Math.abs(stage.left - before.stage.left) < 0.5, `${c.name}: ${JSON.stringify(open)}`);
      assert.ok(pic.left >= stage.left - 0.5 && pic.right <= stage.right + 0.5, `${c.name}: the picture leaves its stage`);
      assert.ok(pic.right <= panel.left + 0.5, `${c.name}: the panel covers the picture`);
      // Fitted: touching the stage's sides or its top and bottom, with equal bars around.
      assert.ok(Math.abs(pic.left - stage.left - (stage.right - pic.right)) < 1, `${c.name}: not centred ${JSON.stringify(open)}`);
      assert.ok(pic.left - stage.left < 1 || Math.abs(pic.top - stage.top) < 1, `${c.name}: not fitted ${JSON.stringify(open)}`);
      if (c.button === 'Chat' && c.viewport.width === 1280) await page.screenshot({ path: path.join(shots, 'viewer-chat-beside.png') });

      // A click in the middle of what is shown is the middle of the remote screen.
      await page.mouse.click((pic.left + pic.right) / 2, pic.top + ((pic.width * 1080) / 1920) / 2);
      await until(`${c.name}: the click`, () => v.inputs().filter((r) => r.t === 'button').length === 2);
      const down = v.inputs().find((r) => r.t === 'button');
      assert.ok(Math.abs(down.x - 0.5) < 0.01 && Math.abs(down.y - 0.5) < 0.01, `${c.name}: ${JSON.stringify(down)}`);

      await tab.getByTitle('Close').click();
      await until(`${c.name}: the whole width again`, async () => {
        const l = await layout(page);
        return !l.panel && Math.abs(l.stage.right - before.stage.right) < 0.5;
      });
      assert.deepEqual(v.problems, [], c.name);
    } finally {
      await v.close();
    }
  }
});
