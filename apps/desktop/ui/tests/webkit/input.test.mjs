// The viewer's input in the program's own engine, WebKitGTK 4.1, driven by xdotool on an Xvfb of
// the test's own: the records that reach the bridge for chorded buttons, keys held while the focus
// moves away from the stage or a prompt appears, a cancelled pen, and text from an input method.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, openSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { until, WAIT_MS } from '../browser.mjs';
import { deviceInfo, startFakeBridge } from '../fake-bridge.mjs';
import { keyPacket, session, stubDecoder } from '../pages/viewer-kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = process.env.TERVALON_UI_DIST ?? path.join(here, '../../dist');

let dir;
let xvfb;
let wm;
let display;
let bridge;
let view;
let channels = {};

/** An Xvfb of our own (its number from -displayfd) with openbox, so windows take the focus. */
async function startDisplay() {
  const log = openSync(path.join(dir, 'xvfb.log'), 'w');
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', log, log, 'pipe'] });
  let text = '';
  await until('Xvfb', () => {
    const chunk = xvfb.stdio[3].read();
    if (chunk) text += chunk.toString();
    return text.includes('\n');
  });
  display = `:${text.trim()}`;
  wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
}

/** The page in a WebKitGTK window; `js(body)` runs the body of an async function there. */
async function startView(url, init) {
  const script = path.join(dir, 'init.js');
  writeFileSync(script, init);
  const child = spawn('/usr/bin/python3', [path.join(here, 'webkit_page.py'), url, '1100', '760', script], {
    env: { ...process.env, DISPLAY: display, TERVALON_TEST_INPUT_METHOD: '1' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waiting = new Map();
  let ready;
  const loaded = new Promise((resolve, reject) => {
    ready = resolve;
    child.once('exit', (code) => reject(new Error(`the web view ended (${code})`)));
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if ('ready' in m) ready(m.ready);
    else waiting.get(m.id)?.(m);
  });
  let next = 0;
  const ask = (req, what) =>
    new Promise((resolve, reject) => {
      const id = ++next;
      waiting.set(id, (m) => (m.error ? reject(new Error(`${m.error}\n${what}`)) : resolve(m.value)));
      child.stdin.write(`${JSON.stringify({ id, ...req })}\n`);
    });
  const js = (body) => ask({ body }, body);
  // The steps the view's input method gives for the next key presses.
  const plan = (steps) => ask({ plan: steps }, JSON.stringify(steps));
  // The limit's timer must not hold the test's process open once the rest is done.
  const late = new Promise((resolve, reject) => setTimeout(() => reject(new Error('the web view did not load')), WAIT_MS).unref());
  const xid = await Promise.race([loaded, late]);
  return { child, js, plan, xid };
}

const xdo = (...args) => execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: display } });
const records = () => bridge.callsOf('send_input').flatMap((c) => c.args.events);
const buttons = (rs) => rs.filter((r) => r.t === 'button').map((r) => `${r.button}${r.down ? 'v' : '^'}`);
const keys = (rs) => rs.filter((r) => r.t === 'key').map((r) => `${r.code}${r.down ? 'v' : '^'}`);

/** Where an element's centre is in the window, found by a selector. */
async function centre(selector) {
  return view.js(`
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
}

async function clickAt([x, y]) {
  xdo('mousemove', '--window', view.xid, x, y);
  xdo('click', 1);
}

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'tervalon-webkit-'));
  await startDisplay();
  bridge = await startFakeBridge(dist, {
    get_device_info: () => deviceInfo,
    connect: (args) => {
      channels = { events: args.events.__channel, video: args.video.__channel };
      return session();
    },
    send_control: () => null,
    send_input: () => null,
    list_remote_dir: () => ({ path: '', parent: '', entries: [] }),
  });
  view = await startView(bridge.url(), `(${stubDecoder.toString()})();`);
  await until('the form', () => view.js(`return document.querySelector('#target') !== null`));
  await view.js(`
    const set = (el, v) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    };
    set(document.querySelector('#target'), 'Ann');
    set(document.querySelector('#password'), 'pw');
    await new Promise((r) => setTimeout(r, 0));
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Connect').click();`);
  await until('the tab', () => channels.video !== undefined);
  await until('the viewer', () => view.js(`return document.querySelector('.viewer canvas') !== null`));
  // A key frame until one is drawn: the first may come before the viewer listens.
  await until('the picture', () => {
    bridge.channelBytes(channels.video, keyPacket());
    return view.js(`return document.querySelector('.viewer canvas').width === 1920`);
  });
  xdo('windowactivate', '--sync', view.xid);
});

after(async () => {
  view?.child.stdin.end();
  view?.child.kill();
  await bridge?.close();
  wm?.kill();
  xvfb?.kill();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

/** A point of the picture in window coordinates. */
async function picturePoint(fx, fy) {
  return view.js(`
    const r = document.querySelector('.viewer canvas').getBoundingClientRect();
    const s = Math.min(r.width / 1920, r.height / 1080);
    return [Math.round(r.left + (r.width - 1920 * s) / 2 + 1920 * s * ${fx}), Math.round(r.top + (r.height - 1080 * s) / 2 + 1080 * s * ${fy})];`);
}

test('chorded buttons in every order reach the bridge as presses and releases, in order', { timeout: 180_000 }, async () => {
  const [x, y] = await picturePoint(0.5, 0.5);
  xdo('mousemove', '--window', view.xid, x, y);
  // X buttons: 1 left, 2 middle, 3 right.
  const cases = [
    [['down', 1], ['down', 3], ['up', 1], ['up', 3]],
    [['down', 1], ['down', 3], ['up', 3], ['up', 1]],
    [['down', 3], ['down', 1], ['up', 1], ['up', 3]],
    [['down', 3], ['down', 1], ['up', 3], ['up', 1]],
    [['down', 1], ['down', 2], ['down', 3], ['up', 2], ['up', 1], ['up', 3]],
  ];
  const number = { 1: 0, 2: 1, 3: 2 };
  for (const steps of cases) {
    const n = records().length;
    for (const [how, b] of steps) xdo(how === 'down' ? 'mousedown' : 'mouseup', b);
    const want = steps.map(([how, b]) => `${number[b]}${how === 'down' ? 'v' : '^'}`);
    const name = steps.map(([how, b]) => `${b}${how}`).join(' ');
    await until(`${name}: ${JSON.stringify(records().slice(n))}`, () => buttons(records().slice(n)).length >= want.length);
    assert.deepEqual(buttons(records().slice(n)), want, name);
  }
});

test('keys held while the focus moves to the chat field or a toolbar control, or while a prompt appears, are released', { timeout: 180_000 }, async () => {
  const cases = [
    {
      name: 'the chat field',
      move: async () => clickAt(await centre('.toolbar button[title="Chat with Ann"]')),
      back: async () => clickAt(await centre('.chat-panel button[title="Close"]')),
    },
    {
      name: 'a toolbar control',
      move: async () => clickAt(await centre('.toolbar button[title="Send and receive files"]')),
      back: async () => clickAt(await centre('.file-panel button[title="Close"]')),
    },
  ];
  for (const c of cases) {
    await clickAt(await picturePoint(0.3, 0.3));
    await until(`${c.name}: the stage focused`, () => view.js(`return document.activeElement?.classList.contains('stage-keys')`));
    const n = records().length;
    xdo('keydown', 'Control_L');
    await until(`${c.name}: the press`, () => keys(records().slice(n)).length === 1);
    await c.move();
    await until(`${c.name}: the release ${JSON.stringify(records().slice(n))}`, () => keys(records().slice(n)).length === 2);
    xdo('keyup', 'Control_L');
    assert.deepEqual(keys(records().slice(n)), ['ControlLeftv', 'ControlLeft^'], c.name);
    await c.back();
  }

  // The prompts appear while Shift is held on the stage: they leave it the focus, so its release arrives.
  await clickAt(await picturePoint(0.3, 0.3));
  await until('the stage focused', () => view.js(`return document.activeElement?.classList.contains('stage-keys')`));
  const n = records().length;
  xdo('keydown', 'Shift_L');
  await until('the Shift press', () => keys(records().slice(n)).length === 1);
  bridge.channel(channels.events, { kind: 'recording', recording: { kind: 'requested', id: 2, saveHere: false } });
  assert.ok(bridge.emit('incoming-request', { id: 3, name: 'Mallory', deviceId: '', addr: '10.0.0.66:1' }));
  await until('both prompts', () => view.js(`return document.querySelectorAll('.modal.incoming').length === 2`));
  xdo('key', 'Return');
  xdo('keyup', 'Shift_L');
  await until(`the Shift release ${JSON.stringify(records().slice(n))}`, () => keys(records().slice(n)).length === 4);
  assert.deepEqual(keys(records().slice(n)), ['ShiftLeftv', 'Enterv', 'Enter^', 'ShiftLeft^']);
  assert.equal(bridge.callsOf('respond_incoming').length + bridge.callsOf('record_respond').length, 0, 'a prompt answered by a key');
});

test('a cancelled pen releases its buttons', { timeout: 120_000 }, async () => {
  const [x, y] = await picturePoint(0.6, 0.4);
  const n = records().length;
  await view.js(`
    const canvas = document.querySelector('.viewer canvas');
    for (const [type, button, buttons] of [['pointerdown', 0, 1], ['pointermove', 2, 3], ['pointercancel', -1, 0]]) {
      canvas.dispatchEvent(new PointerEvent(type, { pointerId: 5, pointerType: 'pen', button, buttons, clientX: ${x}, clientY: ${y}, bubbles: true, cancelable: true }));
    }`);
  await until('the pen releases', () => buttons(records().slice(n)).length === 4);
  assert.deepEqual(buttons(records().slice(n)), ['0v', '2v', '0^', '2^']);
});

test('text from an input method, and a character no key carries, go as text between the keys', { timeout: 120_000 }, async () => {
  await view.js(`document.querySelector('.stage').focus()`);
  await until('the stage focused', () => view.js(`return document.activeElement?.classList.contains('stage-keys')`));
  const n = records().length;
  const typed = () =>
    records()
      .slice(n)
      .filter((r) => r.t === 'key' || r.t === 'text')
      .map((r) => (r.t === 'key' ? `${r.code}${r.down ? 'v' : '^'}` : `«${r.text}»`));
  xdo('type', 'ab');
  // The input method composes αβγ over three keys, then commits ß from one key without composing.
  await view.plan([{ preedit: 'α' }, { preedit: 'αβ' }, { commit: 'αβγ' }, { commit: 'ß' }]);
  xdo('key', 'g', 'h', 'i', 's');
  // A keysym that no key of the layout has, bound beforehand to a keycode that no physical key
  // sends (xdotool's own binding for the one key is undone at once, and a busy engine read the
  // key after that and lost it).
  execFileSync('xmodmap', ['-e', 'keycode 248 = udiaeresis'], { env: { ...process.env, DISPLAY: display } });
  await until('the key bound', () =>
    execFileSync('xmodmap', ['-pke'], { env: { ...process.env, DISPLAY: display } }).toString().includes('= udiaeresis'),
  );
  xdo('key', 'udiaeresis');
  xdo('type', 'z');
  await until(`the records up to z: ${JSON.stringify(typed())}`, () => typed().at(-1) === 'KeyZ^');
  assert.deepEqual(typed(), ['KeyAv', 'KeyA^', 'KeyBv', 'KeyB^', '«αβγ»', '«ß»', '«ü»', 'KeyZv', 'KeyZ^']);
  assert.equal(await view.js(`return document.querySelector('.stage-keys').value`), '');
});
