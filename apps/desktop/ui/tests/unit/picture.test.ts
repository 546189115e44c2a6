import assert from 'node:assert/strict';
import { test } from 'node:test';
import { overlayBoxes, pictureStats, ReportQueue, reportJson } from '../../src/logic/picture.ts';

const r = (left: number, top: number, width: number, height: number) => ({ left, top, width, height });

test('the boxes over the stage: cut to it, nested ones and those beside it left out', () => {
  const stage = r(0, 50, 1000, 700);
  const cases: { name: string; candidates: ReturnType<typeof r>[]; want: ReturnType<typeof r>[] }[] = [
    { name: 'a toolbar above the stage', candidates: [r(0, 0, 1000, 50)], want: [] },
    { name: 'a panel on the right side', candidates: [r(660, 50, 340, 700)], want: [r(660, 50, 340, 700)] },
    { name: 'a menu hanging from the toolbar', candidates: [r(600, 30, 200, 300)], want: [r(600, 50, 200, 280)] },
    {
      name: 'a menu and its items give one box',
      candidates: [r(610, 60, 180, 20), r(600, 40, 200, 300), r(610, 90, 180, 20)],
      want: [r(600, 50, 200, 290)],
    },
    { name: 'an empty box', candidates: [r(100, 100, 0, 40)], want: [] },
    {
      name: 'a toast and a panel apart',
      candidates: [r(400, 700, 200, 40), r(660, 50, 340, 700)],
      want: [r(660, 50, 340, 700), r(400, 700, 200, 40)],
    },
  ];
  for (const c of cases) assert.deepEqual(overlayBoxes(stage, c.candidates), c.want, c.name);
});

test('the report the window reads: boxes as x, y, width, height; a hidden tab says only that', () => {
  assert.deepEqual(reportJson(3, { shown: false, element: r(0, 0, 1, 1), clip: r(0, 0, 1, 1) }), { tab: 3, shown: false });
  assert.deepEqual(reportJson(3, { shown: true, element: r(0, 50, 1000, 700), clip: r(0, 50, 1000, 700), overlays: [r(1, 2, 3, 4)], cursor: { x: 0.5, y: 0.25 } }), {
    tab: 3,
    shown: true,
    element: { x: 0, y: 50, width: 1000, height: 700 },
    clip: { x: 0, y: 50, width: 1000, height: 700 },
    overlays: [{ x: 1, y: 2, width: 3, height: 4 }],
    cursor: { x: 0.5, y: 0.25 },
  });
});

test('the toolbar figures from a record of the window', () => {
  assert.deepEqual(pictureStats({ kind: 'picture', width: 1920, height: 1080, frames: 30, bytes: 250_000, ms: 1000 }), {
    fps: 30,
    kbps: 2000,
    width: 1920,
    height: 1080,
  });
  assert.deepEqual(pictureStats({ kind: 'picture', width: 1280, height: 800, frames: 45, bytes: 300_000, ms: 1500 }), {
    fps: 30,
    kbps: 1600,
    width: 1280,
    height: 800,
  });
  assert.equal(pictureStats({ kind: 'picture', width: 1, height: 1, frames: 1, bytes: 1, ms: 0 }), null);
});

test('reports go one at a time, only the latest waits, and a repeat goes nowhere', async () => {
  const sent: unknown[] = [];
  const answers: (() => void)[] = [];
  const q = new ReportQueue((report) => {
    sent.push(report);
    return new Promise<void>((resolve) => answers.push(resolve));
  });
  const settle = async () => {
    answers.shift()!();
    await new Promise((res) => setTimeout(res, 0));
  };
  q.push({ n: 1 });
  q.push({ n: 2 });
  q.push({ n: 3 });
  assert.deepEqual(sent, [{ n: 1 }]);
  await settle();
  assert.deepEqual(sent, [{ n: 1 }, { n: 3 }]);
  await settle();
  q.push({ n: 3 });
  assert.equal(sent.length, 2, 'the same report again is not sent');
  q.forget();
  q.push({ n: 3 });
  assert.equal(sent.length, 3, 'after forget it is');
  await settle();
});

test('a refused report is sent again when it comes again', async () => {
  let calls = 0;
  const q = new ReportQueue(() => {
    calls++;
    return Promise.reject(new Error('window gone'));
  });
  q.push({ a: 1 });
  await new Promise((res) => setTimeout(res, 0));
  q.push({ a: 1 });
  await new Promise((res) => setTimeout(res, 0));
  assert.equal(calls, 2);
});
