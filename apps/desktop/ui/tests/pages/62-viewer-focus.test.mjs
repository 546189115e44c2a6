// What reaches the remote computer when buttons are chorded, when the keyboard focus leaves the
// stage with something held, when a pen is cancelled, and after a choice in the toolbar.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, until } from '../browser.mjs';
import { openViewer, openWithPicture, session } from './viewer-kit.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const withPicture = (options) => openWithPicture(browser, options);

const buttons = (records) => records.filter((r) => r.t === 'button').map((r) => `${r.button}${r.down ? 'v' : '^'}`);
const keys = (records) => records.filter((r) => r.t === 'key').map((r) => `${r.code}${r.down ? 'v' : '^'}`);
const focusedStage = (page) => page.evaluate(() => document.activeElement?.classList.contains('stage-keys') ?? false);

test('chorded buttons: every press and release reaches the remote computer, in order', async () => {
  const v = await withPicture();
  const { page } = v;
  try {
    // Each step: [left|right|middle, down|up]; the second press and the first release of a
    // chord reach the page as pointer moves.
    const cases = [
      ['left down', 'right down', 'left up', 'right up'],
      ['left down', 'right down', 'right up', 'left up'],
      ['right down', 'left down', 'left up', 'right up'],
      ['right down', 'left down', 'right up', 'left up'],
      ['left down', 'middle down', 'right down', 'middle up', 'right up', 'left up'],
    ];
    const number = { left: 0, middle: 1, right: 2 };
    for (const steps of cases) {
      const n = v.inputs().length;
      await page.mouse.move(...v.at(0.4, 0.6));
      for (const step of steps) {
        const [button, how] = step.split(' ');
        await (how === 'down' ? page.mouse.down({ button }) : page.mouse.up({ button }));
      }
      const want = steps.map((s) => `${number[s.split(' ')[0]]}${s.endsWith('down') ? 'v' : '^'}`);
      await until(`${steps.join(', ')}: ${JSON.stringify(v.inputs().slice(n))}`, () => buttons(v.inputs().slice(n)).length >= want.length);
      assert.deepEqual(buttons(v.inputs().slice(n)), want, steps.join(', '));
      for (const r of v.inputs().slice(n).filter((r) => r.t === 'button')) assert.ok(Math.abs(r.x - 0.4) < 0.002 && Math.abs(r.y - 0.6) < 0.002);
    }
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

test('keys held while the focus leaves the stage are released; a prompt leaves the focus where it is', async () => {
  const cases = [
    {
      name: 'the chat field',
      move: (v) => v.tab.getByRole('button', { name: 'Chat' }).click(),
      moved: (page) => page.evaluate(() => document.activeElement?.getAttribute('placeholder') === 'Message Ann'),
    },
    {
      name: 'a toolbar control',
      move: (v) => v.tab.getByRole('button', { name: 'Files' }).click(),
      moved: (page) => page.evaluate(() => document.activeElement?.textContent === 'Files'),
    },
    {
      name: 'the quality list',
      move: (v) => v.tab.getByTitle('Quality').focus(),
      moved: (page) => page.evaluate(() => document.activeElement?.title === 'Quality'),
    },
  ];
  for (const c of cases) {
    const v = await withPicture();
    const { page } = v;
    try {
      await page.keyboard.down('ControlLeft');
      await page.keyboard.down('KeyQ');
      await until(`${c.name}: the presses`, () => keys(v.inputs()).length === 2);
      await c.move(v);
      await until(`${c.name}: the focus moved`, () => c.moved(page));
      await until(`${c.name}: the releases ${JSON.stringify(v.inputs())}`, () => keys(v.inputs()).length === 4);
      assert.deepEqual(keys(v.inputs()), ['ControlLeftv', 'KeyQv', 'ControlLeft^', 'KeyQ^'], c.name);
      // The real releases land elsewhere and send nothing more.
      await page.keyboard.up('KeyQ');
      await page.keyboard.up('ControlLeft');
      assert.deepEqual(v.problems, [], c.name);
    } finally {
      await v.close();
    }
  }

  // A prompt appearing while a key is held leaves the stage focused, so the release still arrives.
  const v = await withPicture();
  const { page } = v;
  try {
    await page.keyboard.down('ShiftLeft');
    v.send({ kind: 'recording', recording: { kind: 'requested', id: 3, saveHere: false } });
    await page.getByRole('alertdialog', { name: 'Record this session?' }).waitFor();
    bridgeIncoming(v);
    await page.getByRole('alertdialog', { name: 'Incoming connection' }).waitFor();
    assert.ok(await focusedStage(page));
    await page.keyboard.up('ShiftLeft');
    await until('the release', () => keys(v.inputs()).length === 2);
    assert.deepEqual(keys(v.inputs()), ['ShiftLeftv', 'ShiftLeft^']);
  } finally {
    await v.close();
  }
});

function bridgeIncoming(v) {
  assert.ok(v.bridge.emit('incoming-request', { id: 7, name: 'Mallory', deviceId: '', addr: '10.0.0.66:1' }));
}

test('a cancelled pen or mouse releases its buttons; keys stay held', async () => {
  const v = await withPicture();
  const { page } = v;
  try {
    const [x, y] = v.at(0.3, 0.3);
    await page.keyboard.down('AltLeft');
    const cases = [
      ['pen', [['pointerdown', 0, 1], ['pointermove', 2, 3], ['pointercancel', -1, 0]]],
      ['mouse', [['pointerdown', 0, 1], ['pointercancel', -1, 0]]],
    ];
    for (const [pointerType, events] of cases) {
      const n = v.inputs().length;
      await page.evaluate(
        ({ pointerType, events, x, y }) => {
          const canvas = document.querySelector('.viewer canvas');
          for (const [type, button, buttons] of events) {
            canvas.dispatchEvent(new PointerEvent(type, { pointerId: 9, pointerType, button, buttons, clientX: x, clientY: y, bubbles: true, cancelable: true }));
          }
        },
        { pointerType, events, x, y },
      );
      const want = pointerType === 'pen' ? ['0v', '2v', '0^', '2^'] : ['0v', '0^'];
      await until(`${pointerType}: the releases`, () => buttons(v.inputs().slice(n)).length === want.length);
      assert.deepEqual(buttons(v.inputs().slice(n)), want, pointerType);
    }
    await page.keyboard.up('AltLeft');
    await until('the key release', () => keys(v.inputs()).length === 2);
    assert.deepEqual(keys(v.inputs()), ['AltLeftv', 'AltLeft^']);
  } finally {
    await v.close();
  }
});

test('after a quality or display choice or an actions-menu item the keys go to the remote computer', async () => {
  const two = [
    { id: 1, name: 'Left', width: 1920, height: 1080, primary: true },
    { id: 2, name: 'Right', width: 2560, height: 1440, primary: false },
  ];
  const v = await openViewer(browser, { connected: session({ displays: two, activeDisplay: 1 }) });
  const { page, tab } = v;
  try {
    // A list chosen from with the keyboard, as after a click on it: the arrow moves its choice.
    const byKeys = async (title) => {
      await tab.getByTitle(title).focus();
      await page.keyboard.press('ArrowDown');
    };
    const cases = [
      ['quality', () => byKeys('Quality')],
      ['display', () => byKeys('Remote display')],
      [
        'actions menu',
        async () => {
          await tab.getByRole('button', { name: 'Actions ▾' }).click();
          await tab.getByRole('menuitem', { name: 'Alt+Tab' }).click();
        },
      ],
    ];
    for (const [name, choose] of cases) {
      await choose();
      await until(`${name}: the stage focused`, () => focusedStage(page));
      const n = v.inputs().length;
      await page.keyboard.press('ArrowDown');
      await until(`${name}: the arrow key sent`, () => keys(v.inputs().slice(n)).includes('ArrowDown^'));
    }
    assert.deepEqual(
      v.bridge.callsOf('send_control').map((c) => c.args).filter((a) => a.kind !== 'keyframe'),
      [{ tab: 1, kind: 'quality', value: 2 }, { tab: 1, kind: 'display', value: 2 }],
      'each arrow went to the remote, not to a list',
    );
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});
