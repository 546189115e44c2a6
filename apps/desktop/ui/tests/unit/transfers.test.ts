import assert from 'node:assert/strict';
import { test } from 'node:test';
import { applyTransferEvent, clearFinished, pendingTransfer, type TransferItem } from '../../src/logic/transfers.ts';
import { addChatLine, CHAT_KEEP, lastSeq, unreadAfter } from '../../src/logic/chat.ts';
import { chatPanelOpen } from '../../src/logic/home.ts';
import type { TransferDto } from '../../src/types.ts';

const active = (id: number, extra: Partial<TransferItem> = {}): TransferItem => ({
  id,
  name: `f${id}`,
  size: 100,
  bytes: 10,
  incoming: true,
  clipboard: false,
  status: 'active',
  ...extra,
});

test('applyTransferEvent', () => {
  const done = active(2, { status: 'done', bytes: 100, savedAs: '/d/f2' });
  const list = [active(1), done];
  const cases: { name: string; from: TransferItem[]; event: TransferDto; want: TransferItem[] | 'same' }[] = [
    {
      name: 'started puts a new item first',
      from: list,
      event: { kind: 'started', id: 5, name: 'new.txt', size: 9, incoming: false, clipboard: true },
      want: [{ id: 5, name: 'new.txt', size: 9, bytes: 0, incoming: false, clipboard: true, status: 'active' }, ...list],
    },
    {
      name: 'started replaces a placeholder in its place',
      from: [active(4), { id: 1, name: 'ph', size: 0, bytes: 0, incoming: true, status: 'active' }, done],
      event: { kind: 'started', id: 1, name: 'real.bin', size: 50, incoming: true, clipboard: false },
      want: [active(4), { id: 1, name: 'real.bin', size: 50, bytes: 0, incoming: true, clipboard: false, status: 'active' }, done],
    },
    { name: 'progress of an unknown id', from: list, event: { kind: 'progress', id: 9, bytes: 5 }, want: 'same' },
    { name: 'progress of a finished item', from: list, event: { kind: 'progress', id: 2, bytes: 5 }, want: 'same' },
    { name: 'progress', from: list, event: { kind: 'progress', id: 1, bytes: 60 }, want: [active(1, { bytes: 60 }), done] },
    {
      name: 'finished fills the bytes',
      from: list,
      event: { kind: 'finished', id: 1, savedAs: '/d/f1' },
      want: [active(1, { bytes: 100, status: 'done', savedAs: '/d/f1' }), done],
    },
    { name: 'finished of an unknown id', from: list, event: { kind: 'finished', id: 9, savedAs: '/x' }, want: 'same' },
    { name: 'failed after finished', from: list, event: { kind: 'failed', id: 2, error: 'late' }, want: 'same' },
    {
      name: 'failed',
      from: list,
      event: { kind: 'failed', id: 1, error: 'Cancelled' },
      want: [active(1, { status: 'failed', error: 'Cancelled' }), done],
    },
    {
      name: 'failed of an unknown id adds an incoming "File" first',
      from: list,
      event: { kind: 'failed', id: 8, error: 'no space' },
      want: [{ id: 8, name: 'File', size: 0, bytes: 0, incoming: true, status: 'failed', error: 'no space' }, ...list],
    },
  ];
  for (const c of cases) {
    const before = structuredClone(c.from);
    const got = applyTransferEvent(c.from, c.event);
    if (c.want === 'same') assert.equal(got, c.from, c.name);
    else assert.deepEqual(got, c.want, c.name);
    assert.deepEqual(c.from, before, `${c.name}: input unchanged`);
  }
});

test('the transfer store: pending, clear', () => {
  const started = applyTransferEvent([], { kind: 'started', id: 3, name: 'a', size: 1, incoming: true, clipboard: false });
  // An answer that comes after its "started" event does not add the placeholder again.
  assert.equal(pendingTransfer(started, 3, 'a', true), started);
  const withPlaceholder = pendingTransfer(started, 4, 'b', true);
  assert.deepEqual(withPlaceholder[0], { id: 4, name: 'b', size: 0, bytes: 0, incoming: true, status: 'active' });

  const onlyActive = [active(1), active(2)];
  assert.equal(clearFinished(onlyActive), onlyActive);
  const mixed = [active(1), active(2, { status: 'done' }), active(3, { status: 'failed' }), active(4)];
  assert.deepEqual(clearFinished(mixed), [active(1), active(4)]);
});

test('chat keeps the last 500 lines', () => {
  let lines = addChatLine([], true, 'first', 5);
  assert.deepEqual(lines, [{ seq: 1, mine: true, text: 'first', atMs: 5 }]);
  for (let i = 1; i <= CHAT_KEEP; i++) lines = addChatLine(lines, false, `line ${i}`, i);
  assert.equal(lines.length, CHAT_KEEP);
  assert.equal(lines[0].text, 'line 1');
  assert.equal(lines.at(-1)?.text, `line ${CHAT_KEEP}`);
});

test('chat lines keep their running numbers beyond the kept 500: unread counts and the host panel stay right', () => {
  // 600 lines, every third one ours; the reader saw up to line 450, the host panel closed at 500.
  let lines = addChatLine([], false, 'x');
  for (let i = 2; i <= 600; i++) lines = addChatLine(lines, i % 3 === 0, `line ${i}`);
  assert.equal(lines.length, CHAT_KEEP);
  assert.deepEqual([lines[0].seq, lastSeq(lines)], [101, 600]);
  const partnerAfter = (n: number) => Array.from({ length: 600 - n }, (_, k) => n + 1 + k).filter((i) => i % 3 !== 0).length;
  const cases: [seen: number, unread: number][] = [
    [600, 0],
    [598, 1],
    [450, partnerAfter(450)],
    // A seen line that is no longer kept: the kept partner lines, all after it.
    [50, partnerAfter(100)],
    [0, lines.filter((l) => !l.mine).length],
  ];
  for (const [seen, unread] of cases) assert.equal(unreadAfter(lines, seen), unread, `seen ${seen}`);
  assert.equal(unreadAfter([], 7), 0);
  assert.equal(lastSeq([]), 0);
  assert.equal(chatPanelOpen(500, lastSeq(lines)), true, 'a line after the close reopens the host panel');
  assert.equal(chatPanelOpen(600, lastSeq(lines)), false);
  assert.equal(chatPanelOpen(600, lastSeq(addChatLine(lines, false, 'next'))), true);
});
