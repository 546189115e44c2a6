import assert from 'node:assert/strict';
import { test } from 'node:test';
import { buttonChange, HeldInput, InputQueue, mapToPicture, wheelDelta } from '../../src/logic/input.ts';
import type { InputDto } from '../../src/types.ts';

function rig() {
  const calls: InputDto[][] = [];
  const settle: (() => void)[] = [];
  const frames: (() => void)[] = [];
  const q = new InputQueue(
    (events) => {
      calls.push(events);
      return new Promise<void>((resolve, reject) => settle.push(calls.length % 2 ? resolve : () => reject(new Error('not connected'))));
    },
    {
      request: (cb) => frames.push(cb),
      cancel: (h) => {
        frames[h - 1] = () => {};
      },
    },
  );
  const frame = () => {
    const due = frames.splice(0);
    for (const f of due) f();
  };
  const answer = async () => {
    settle.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { q, calls, frame, answer };
}

const move = (x: number): InputDto => ({ t: 'move', x, y: 0.5 });
const key = (code: string, down = true): InputDto => ({ t: 'key', code, down });

test('InputQueue: one move per frame, order kept, one call in flight, failures do not stop it', async () => {
  const r = rig();
  for (let i = 1; i <= 10; i++) r.q.push(move(i / 10));
  assert.equal(r.calls.length, 0, 'moves wait for the display frame');
  r.frame();
  assert.deepEqual(r.calls, [[move(1)]], 'ten moves in one frame: the last one');

  // While the first call is outstanding: a move, then a button in the same frame, then keys.
  r.q.push(move(0.2));
  r.q.push({ t: 'button', x: 0.2, y: 0.5, button: 0, down: true });
  r.q.push(key('KeyA'));
  r.q.push(key('KeyA', false));
  r.q.push(move(0.3));
  assert.equal(r.calls.length, 1);
  await r.answer();
  r.frame();
  assert.deepEqual(r.calls[1], [move(0.2), { t: 'button', x: 0.2, y: 0.5, button: 0, down: true }, key('KeyA'), key('KeyA', false)]);
  assert.equal(r.calls.length, 2, 'the move of the frame waits behind the call in flight');
  await r.answer(); // this call fails
  assert.deepEqual(r.calls[2], [move(0.3)], 'a failed call does not stop the queue');
  await r.answer();

  // dispose cancels the scheduled frame: a pending move is not sent.
  r.q.push(move(0.9));
  r.q.dispose();
  r.frame();
  assert.equal(r.calls.length, 3);
  r.q.push(key('Enter'));
  assert.deepEqual(r.calls[3], [key('Enter')]);
});

test('mapToPicture on a letterboxed and zoomed picture', () => {
  const stage = { left: 0, top: 0, width: 1000, height: 800 };
  const cases: { name: string; rect: typeof stage; bw: number; bh: number; at: [number, number]; want: [number, number, boolean] }[] = [
    { name: 'centre of a wide picture', rect: stage, bw: 1920, bh: 1080, at: [500, 400], want: [0.5, 0.5, true] },
    { name: 'in the bar above the picture', rect: stage, bw: 1920, bh: 1080, at: [500, 100], want: [0.5, (100 - 118.75) / 562.5, false] },
    { name: 'top left corner of the picture', rect: stage, bw: 1920, bh: 1080, at: [0, 118.75], want: [0, 0, true] },
    { name: 'bottom right corner', rect: stage, bw: 1920, bh: 1080, at: [1000, 681.25], want: [1, 1, true] },
    { name: 'tall picture, bars at the sides', rect: stage, bw: 400, bh: 800, at: [300, 400], want: [0, 0.5, true] },
    { name: 'left of a tall picture', rect: stage, bw: 400, bh: 800, at: [250, 400], want: [-0.125, 0.5, false] },
    // Zoom 2 around the stage centre: the element's rectangle doubles and moves up and left.
    { name: 'zoomed in, centre', rect: { left: -500, top: -400, width: 2000, height: 1600 }, bw: 1920, bh: 1080, at: [500, 400], want: [0.5, 0.5, true] },
    { name: 'zoomed in, a quarter', rect: { left: -500, top: -400, width: 2000, height: 1600 }, bw: 1920, bh: 1080, at: [0, 400], want: [0.25, 0.5, true] },
    { name: 'offset element', rect: { left: 100, top: 50, width: 640, height: 360 }, bw: 1280, bh: 720, at: [420, 230], want: [0.5, 0.5, true] },
  ];
  for (const c of cases) {
    const p = mapToPicture(c.rect, c.bw, c.bh, ...c.at);
    assert.ok(Math.abs(p.x - c.want[0]) < 1e-9 && Math.abs(p.y - c.want[1]) < 1e-9, `${c.name}: ${p.x},${p.y}`);
    assert.equal(p.inside, c.want[2], c.name);
  }
});

test('wheelDelta', () => {
  const cases: [number, number, number, { dx: number; dy: number }][] = [
    [0, 3, 1, { dx: 0, dy: 48 }],
    [0, 1, 2, { dx: 0, dy: 800 }],
    [0, 100, 0, { dx: 0, dy: 100 }],
    [-2.5, -1, 1, { dx: -40, dy: -16 }],
  ];
  for (const [deltaX, deltaY, deltaMode, want] of cases) assert.deepEqual(wheelDelta({ deltaX, deltaY, deltaMode }), want);
});

test('HeldInput: buttons and keys held, Command release, releasing everything', () => {
  type Step = ['b', number, boolean] | ['k', string, boolean] | ['all'];
  const cases: { name: string; steps: Step[]; want: InputDto[] }[] = [
    {
      name: 'an up never pressed here sends nothing',
      steps: [['b', 2, false], ['k', 'KeyA', false]],
      want: [],
    },
    {
      name: 'Command+C whose C up never arrives',
      steps: [['k', 'MetaLeft', true], ['k', 'KeyC', true], ['k', 'MetaLeft', false], ['k', 'KeyC', false]],
      want: [key('MetaLeft'), key('KeyC'), key('KeyC', false), key('MetaLeft', false)],
    },
    {
      name: 'Command release keeps the other modifiers',
      steps: [['k', 'ShiftLeft', true], ['k', 'MetaRight', true], ['k', 'KeyZ', true], ['k', 'MetaRight', false], ['all']],
      want: [key('ShiftLeft'), key('MetaRight'), key('KeyZ'), key('KeyZ', false), key('MetaRight', false), key('ShiftLeft', false)],
    },
    {
      name: 'repeats send downs but hold once; focus lost with the left button and Shift held',
      steps: [['b', 0, true], ['k', 'ShiftLeft', true], ['k', 'ShiftLeft', true], ['all'], ['all']],
      want: [
        { t: 'button', x: 0.25, y: 0.75, button: 0, down: true },
        key('ShiftLeft'),
        key('ShiftLeft'),
        { t: 'button', x: 0.25, y: 0.75, button: 0, down: false },
        key('ShiftLeft', false),
      ],
    },
    {
      name: 'buttons released in press order',
      steps: [['b', 2, true], ['b', 0, true], ['b', 2, false], ['b', 1, true], ['all']],
      want: [
        { t: 'button', x: 0.25, y: 0.75, button: 2, down: true },
        { t: 'button', x: 0.25, y: 0.75, button: 0, down: true },
        { t: 'button', x: 0.25, y: 0.75, button: 2, down: false },
        { t: 'button', x: 0.25, y: 0.75, button: 1, down: true },
        { t: 'button', x: 0.25, y: 0.75, button: 0, down: false },
        { t: 'button', x: 0.25, y: 0.75, button: 1, down: false },
      ],
    },
  ];
  for (const c of cases) {
    const h = new HeldInput();
    h.last = { x: 0.25, y: 0.75 };
    const out: InputDto[] = [];
    for (const s of c.steps) {
      if (s[0] === 'b') out.push(...h.button(s[1], s[2], 0.25, 0.75));
      else if (s[0] === 'k') out.push(...h.key(s[1], s[2]));
      else out.push(...h.releaseAll());
    }
    assert.deepEqual(out, c.want, c.name);
  }
});

test('buttonChange: every press and release of a chord, whichever pointer event carries it', () => {
  // [type, button, buttons] as the browsers report them; 'cancel' stands for a pen's pointercancel.
  type Ev = [string, number, number] | ['cancel'];
  const b = (button: number, down: boolean): InputDto => ({ t: 'button', x: 0.5, y: 0.5, button, down });
  const cases: { name: string; events: Ev[]; want: InputDto[] }[] = [
    {
      name: 'left, right, left up, right up',
      events: [['pointerdown', 0, 1], ['pointermove', 2, 3], ['pointermove', -1, 3], ['pointermove', 0, 2], ['pointerup', 2, 0]],
      want: [b(0, true), b(2, true), b(0, false), b(2, false)],
    },
    {
      name: 'right, left, left up, right up',
      events: [['pointerdown', 2, 2], ['pointermove', 0, 3], ['pointermove', 0, 2], ['pointerup', 2, 0]],
      want: [b(2, true), b(0, true), b(0, false), b(2, false)],
    },
    {
      name: 'left, middle, back, then released in reverse',
      events: [['pointerdown', 0, 1], ['pointermove', 1, 5], ['pointermove', 3, 13], ['pointermove', 3, 5], ['pointermove', 1, 1], ['pointerup', 0, 0]],
      want: [b(0, true), b(1, true), b(3, true), b(3, false), b(1, false), b(0, false)],
    },
    {
      name: 'a pen cancelled with two buttons down',
      events: [['pointerdown', 0, 1], ['pointermove', 2, 3], ['cancel'], ['pointerup', 0, 0]],
      want: [b(0, true), b(2, true), b(0, false), b(2, false)],
    },
    { name: 'plain moves and unknown buttons carry nothing', events: [['pointermove', -1, 0], ['pointermove', 7, 0], ['pointerover', 0, 1]], want: [] },
  ];
  for (const c of cases) {
    const h = new HeldInput();
    h.last = { x: 0.5, y: 0.5 };
    const out: InputDto[] = [];
    for (const e of c.events) {
      if (e[0] === 'cancel') {
        out.push(...h.releaseButtons());
        continue;
      }
      const [type, button, pressed] = e as [string, number, number];
      const change = buttonChange({ type, button, buttons: pressed });
      if (change) out.push(...h.button(change.button, change.down, 0.5, 0.5));
    }
    assert.deepEqual(out, c.want, c.name);
  }
});
