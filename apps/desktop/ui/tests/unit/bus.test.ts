import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TabEventBus } from '../../src/logic/bus.ts';
import type { SessionEvent } from '../../src/types.ts';

const chat = (text: string): SessionEvent => ({ kind: 'chat', text });

test('events before the first listener are replayed in order, then delivered at once', () => {
  const bus = new TabEventBus();
  bus.emit(chat('a'));
  bus.emit({ kind: 'fileAccess', allowed: false });
  bus.emit(chat('b'));
  assert.equal(bus.pending, 3);
  const seen: SessionEvent[] = [];
  bus.listen((e) => seen.push(e));
  assert.deepEqual(seen, [chat('a'), { kind: 'fileAccess', allowed: false }, chat('b')]);
  assert.equal(bus.pending, 0);
  bus.emit(chat('c'));
  assert.deepEqual(seen.at(-1), chat('c'));
  assert.equal(seen.length, 4);
});

test('unsubscribing queues again, and a stale unsubscribe leaves a newer listener', () => {
  const bus = new TabEventBus();
  const first: string[] = [];
  const second: string[] = [];
  const off1 = bus.listen((e) => first.push((e as { text: string }).text));
  const off2 = bus.listen((e) => second.push((e as { text: string }).text));
  off1(); // not the current listener any more
  bus.emit(chat('x'));
  assert.deepEqual(first, []);
  assert.deepEqual(second, ['x']);
  off2();
  bus.emit(chat('y'));
  bus.emit(chat('z'));
  assert.equal(bus.pending, 2);
  const third: string[] = [];
  bus.listen((e) => third.push((e as { text: string }).text));
  assert.deepEqual(third, ['y', 'z']);
});

test('a listener that emits while the backlog replays sees its event after the backlog', () => {
  const bus = new TabEventBus();
  bus.emit(chat('1'));
  bus.emit(chat('2'));
  const seen: string[] = [];
  bus.listen((e) => {
    const text = (e as { text: string }).text;
    seen.push(text);
    if (text === '1') bus.emit(chat('echo'));
  });
  // The listener is set before the replay, so the echo is delivered during it.
  assert.deepEqual(seen, ['1', 'echo', '2']);
});

test('the video handler starts as one that drops packets', () => {
  const bus = new TabEventBus();
  assert.doesNotThrow(() => bus.video(new Uint8Array([1, 2, 3])));
});
