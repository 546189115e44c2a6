import assert from 'node:assert/strict';
import { test } from 'node:test';
import { imeRecords, readMode, SENTINEL, takeFirstTip, TouchGestures, type TouchMode } from '../../src/logic/touch.ts';
import type { InputDto } from '../../src/types.ts';

// A 1000 × 500 picture drawn at the stage's top left corner.
function rig(mode: TouchMode, { enabled = true } = {}) {
  let now = 0;
  const timers: { at: number; cb: () => void; live: boolean }[] = [];
  const sent: InputDto[] = [];
  const views: number[] = [];
  let haptics = 0;
  const on = { enabled };
  const g = new TouchGestures({
    point: (x, y) => {
      const p = { x: x / 1000, y: y / 500 };
      return p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1 ? p : null;
    },
    videoSize: () => ({ width: 1000, height: 500 }),
    enabled: () => on.enabled,
    send: (r) => sent.push(r),
    cursor: () => {},
    view: (v) => views.push(v.scale),
    haptic: () => haptics++,
    now: () => now,
    setTimer: (cb, ms) => {
      const t = { at: now + ms, cb, live: true };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      (t as { live: boolean }).live = false;
    },
  });
  g.mode = mode;
  const wait = (ms: number) => {
    now += ms;
    for (const t of timers) if (t.live && t.at <= now) {
      t.live = false;
      t.cb();
    }
  };
  return { g, sent, views, wait, on, haptics: () => haptics };
}

const mv = (x: number, y: number): InputDto => ({ t: 'move', x, y });
const btn = (x: number, y: number, button: number, down: boolean): InputDto => ({ t: 'button', x, y, button, down });
const click = (x: number, y: number, button = 0) => [mv(x, y), btn(x, y, button, true), btn(x, y, button, false)];

test('one finger: taps, long presses and drags in both modes', () => {
  type Step = ['down' | 'move' | 'up', number, number, number] | ['wait', number] | ['cancel'];
  const cases: { name: string; mode: TouchMode; steps: Step[]; want: InputDto[]; haptics?: number }[] = [
    { name: 'touchpad tap clicks at the cursor', mode: 'touchpad', steps: [['down', 1, 200, 100], ['wait', 200], ['up', 1, 205, 100]], want: click(0.5, 0.5) },
    { name: 'touchpad lift after 300 ms sends nothing', mode: 'touchpad', steps: [['down', 1, 200, 100], ['wait', 300], ['up', 1, 200, 100]], want: [] },
    {
      name: 'touchpad hold, then drag until the lift',
      mode: 'touchpad',
      steps: [['down', 1, 200, 100], ['wait', 500], ['move', 1, 210, 100], ['up', 1, 210, 100]],
      want: [btn(0.5, 0.5, 0, true), mv(0.5 + 10 * 1.4 * 1.12 / 1000, 0.5), btn(0.5 + 10 * 1.4 * 1.12 / 1000, 0.5, 0, false)],
      haptics: 1,
    },
    {
      name: 'touchpad slide: the first step covers the slop',
      mode: 'touchpad',
      steps: [['down', 1, 200, 100], ['move', 1, 205, 100], ['move', 1, 211, 100], ['up', 1, 211, 100]],
      want: [mv(0.5 + 11 * 1.4 * (1 + 0.012 * 11) / 1000, 0.5)],
    },
    { name: 'direct lift after 400 ms clicks where touched', mode: 'direct', steps: [['down', 1, 250, 100], ['wait', 400], ['up', 1, 250, 100]], want: click(0.25, 0.2) },
    {
      name: 'direct long press right-clicks, the rest of the touch does nothing',
      mode: 'direct',
      steps: [['down', 1, 250, 100], ['wait', 500], ['move', 1, 400, 300], ['up', 1, 400, 300]],
      want: click(0.25, 0.2, 2),
      haptics: 1,
    },
    {
      name: 'direct drag: press at landing, follow, release at the lift',
      mode: 'direct',
      steps: [['down', 1, 100, 100], ['move', 1, 111, 100], ['move', 1, 300, 200], ['up', 1, 300, 200]],
      want: [mv(0.1, 0.2), btn(0.1, 0.2, 0, true), mv(0.111, 0.2), mv(0.3, 0.4), btn(0.3, 0.4, 0, false)],
    },
    {
      name: 'direct drag lifted outside the picture releases where the button last was',
      mode: 'direct',
      steps: [['down', 1, 100, 100], ['move', 1, 200, 100], ['up', 1, 1200, 100]],
      want: [mv(0.1, 0.2), btn(0.1, 0.2, 0, true), mv(0.2, 0.2), btn(0.2, 0.2, 0, false)],
    },
    {
      name: 'a second finger during a touchpad drag releases first',
      mode: 'touchpad',
      steps: [['down', 1, 200, 100], ['wait', 500], ['down', 2, 300, 100], ['wait', 450], ['up', 1, 200, 100], ['up', 2, 300, 100]],
      want: [btn(0.5, 0.5, 0, true), btn(0.5, 0.5, 0, false)],
      haptics: 1,
    },
    {
      name: 'cancel during a drag releases',
      mode: 'direct',
      steps: [['down', 1, 100, 100], ['move', 1, 150, 100], ['cancel']],
      want: [mv(0.1, 0.2), btn(0.1, 0.2, 0, true), mv(0.15, 0.2), btn(0.15, 0.2, 0, false)],
    },
  ];
  for (const c of cases) {
    const r = rig(c.mode);
    for (const s of c.steps) {
      if (s[0] === 'wait') r.wait(s[1]);
      else if (s[0] === 'cancel') r.g.cancel();
      else r.g[s[0]](s[1], s[2], s[3]);
    }
    const round = (list: InputDto[]) => JSON.parse(JSON.stringify(list, (_k, v) => (typeof v === 'number' ? Math.round(v * 1e9) / 1e9 : v)));
    assert.deepEqual(round(r.sent), round(c.want), c.name);
    assert.equal(r.haptics(), c.haptics ?? 0, `${c.name}: vibrations`);
  }
});

test('touchpad speed halves at zoom 2', () => {
  const r = rig('touchpad');
  r.g.setView({ scale: 2, tx: 0, ty: 0 });
  r.g.down(1, 0, 0);
  r.g.move(1, 11, 0);
  r.g.move(1, 21, 0);
  const last = r.sent.at(-1) as { x: number };
  const first = r.sent[0] as { x: number };
  assert.ok(Math.abs(last.x - first.x - (10 * 1.4 * 1.12) / 2000) < 1e-12);
});

test('two fingers: right click, scroll, pinch zoom, pan, reset', () => {
  const tap = rig('touchpad');
  tap.g.down(1, 100, 100);
  tap.g.down(2, 200, 100);
  tap.wait(200);
  tap.g.up(1, 100, 100);
  tap.g.up(2, 200, 100);
  assert.deepEqual(tap.sent, click(0.5, 0.5, 2));

  const slow = rig('touchpad');
  slow.g.down(1, 100, 100);
  slow.g.down(2, 200, 100);
  slow.wait(450);
  slow.g.up(1, 100, 100);
  slow.g.up(2, 200, 100);
  assert.deepEqual(slow.sent, [], 'held too long for a tap');

  const scroll = rig('direct');
  scroll.g.down(1, 100, 300);
  scroll.g.down(2, 200, 300);
  for (let dy = 10; dy <= 30; dy += 10) {
    scroll.g.move(1, 100, 300 - dy);
    scroll.g.move(2, 200, 300 - dy);
  }
  const wheels = scroll.sent.filter((r) => r.t === 'wheel') as { dy: number; dx: number; x: number }[];
  assert.equal(wheels.reduce((s, w) => s + w.dy, 0), 60, 'moving up by 30 px scrolls dy 60');
  assert.ok(wheels.every((w) => w.dx === 0 && w.x >= 0.1 && w.x <= 0.2));
  scroll.g.up(1, 100, 270);
  scroll.g.up(2, 200, 270);
  assert.equal(scroll.sent.filter((r) => r.t === 'button').length, 0, 'travelled too far for a right click');

  const pinch = rig('touchpad');
  pinch.g.down(1, 450, 250);
  pinch.g.down(2, 550, 250);
  for (let d = 110; d <= 200; d += 10) pinch.g.move(2, 450 + d, 250);
  assert.ok(Math.abs(pinch.g.v.scale - 2) < 1e-9, `scale ${pinch.g.v.scale}`);
  const before = { ...pinch.g.v };
  // Both fingers 10 px right and down, a pixel at a time: no step changes their distance by 1 %.
  for (let i = 1; i <= 10; i++) {
    pinch.g.move(1, 450 + i, 250 + i);
    pinch.g.move(2, 650 + i, 250 + i);
  }
  assert.equal(pinch.g.v.scale, before.scale);
  const pan = [pinch.g.v.tx - before.tx, pinch.g.v.ty - before.ty].map((v) => Math.round(v * 1e6) / 1e6);
  assert.deepEqual(pan, [10, 10], 'zoomed in: two fingers pan');
  assert.equal(pinch.sent.length, 0, 'and send no wheel');
  for (let d = 190; d >= 100; d -= 10) pinch.g.move(2, 460 + d, 260);
  assert.deepEqual(pinch.g.v, { scale: 1, tx: 0, ty: 0 }, 'pinching back resets the view');
});

test('view only: gestures send nothing, zoom still works; a held button is still released', () => {
  const r = rig('touchpad', { enabled: false });
  r.g.down(1, 100, 100);
  r.wait(100);
  r.g.up(1, 100, 100);
  r.g.down(1, 450, 250);
  r.g.down(2, 550, 250);
  r.g.move(2, 650, 250);
  r.g.up(1, 450, 250);
  r.g.up(2, 650, 250);
  assert.deepEqual(r.sent, []);
  assert.ok(r.g.v.scale > 1);

  const d = rig('touchpad');
  d.g.down(1, 200, 100);
  d.wait(500);
  d.on.enabled = false;
  d.g.up(1, 200, 100);
  assert.deepEqual(d.sent, [btn(0.5, 0.5, 0, true), btn(0.5, 0.5, 0, false)]);
});

test('hidden field input', () => {
  const s = SENTINEL;
  const k = (code: string, down: boolean): InputDto => ({ t: 'key', code, down });
  const cases: { name: string; content: string; armed: string[]; want: InputDto[]; disarm: boolean }[] = [
    { name: 'plain text', content: `${s}Hello`, armed: [], want: [{ t: 'text', text: 'Hello' }], disarm: false },
    { name: 'sentinel deleted', content: '', armed: [], want: [k('Backspace', true), k('Backspace', false)], disarm: true },
    { name: 'nothing new', content: s, armed: ['ControlLeft'], want: [], disarm: false },
    { name: 'Ctrl+c', content: `${s}c`, armed: ['ControlLeft'], want: [k('ControlLeft', true), k('KeyC', true), k('KeyC', false), k('ControlLeft', false)], disarm: true },
    {
      name: 'Ctrl with two letters at once',
      content: `${s}aB`,
      armed: ['ControlLeft'],
      want: [k('ControlLeft', true), k('KeyA', true), k('KeyA', false), k('ControlLeft', false), k('ControlLeft', true), k('KeyB', true), k('KeyB', false), k('ControlLeft', false)],
      disarm: true,
    },
    {
      name: 'Alt with a character without a key is skipped',
      content: `${s}é/`,
      armed: ['AltLeft'],
      want: [k('AltLeft', true), k('Slash', true), k('Slash', false), k('AltLeft', false)],
      disarm: true,
    },
    {
      name: 'two lines: text, Enter, text',
      content: `${s}one\ntwo`,
      armed: [],
      want: [{ t: 'text', text: 'one' }, k('Enter', true), k('Enter', false), { t: 'text', text: 'two' }],
      disarm: true,
    },
    { name: 'Shift leaves text alone and stays armed', content: `${s}x`, armed: ['ShiftLeft'], want: [{ t: 'text', text: 'x' }], disarm: false },
    {
      name: 'Shift wraps the Enter between lines',
      content: `${s}a\n`,
      armed: ['ShiftLeft'],
      want: [{ t: 'text', text: 'a' }, k('ShiftLeft', true), k('Enter', true), k('Enter', false), k('ShiftLeft', false)],
      disarm: true,
    },
  ];
  for (const c of cases) assert.deepEqual(imeRecords(c.content, c.armed), { records: c.want, disarm: c.disarm }, c.name);
});

test('stored mode and the first-time tip', () => {
  const store = new Map<string, string>();
  const ok = () => ({ getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) });
  const broken = (): never => {
    throw new Error('no storage');
  };
  assert.equal(readMode(ok), 'touchpad');
  store.set('tervalon.touchMode', 'direct');
  assert.equal(readMode(ok), 'direct');
  store.set('tervalon.touchMode', 'mouse');
  assert.equal(readMode(ok), 'touchpad');
  assert.equal(readMode(broken), 'touchpad');
  assert.deepEqual([takeFirstTip(ok), takeFirstTip(ok)], [true, false]);
  assert.deepEqual([takeFirstTip(broken), takeFirstTip(broken)], [true, true]);
});
