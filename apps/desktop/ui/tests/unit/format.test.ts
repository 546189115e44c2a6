import assert from 'node:assert/strict';
import { test } from 'node:test';
import { compactTarget, fileNameOf, formatBytes, formatDeviceId, formatElapsed, lastPieceOf, percentOf } from '../../src/logic/format.ts';

test('formatDeviceId groups nine digits and leaves anything else alone', () => {
  const cases: [string, string][] = [
    ['123456789', '123 456 789'],
    ['123 456 789', '123 456 789'],
    ['123-456-789', '123 456 789'],
    ['12345678', '12345678'],
    ['host.example:21118', 'host.example:21118'],
  ];
  for (const [input, want] of cases) assert.equal(formatDeviceId(input), want, input);
});

test('formatBytes', () => {
  const cases: [number, string][] = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10239, '10 KB'],
    [10240, '10 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [10485760, '10 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [2 ** 50, '1024 TB'],
  ];
  for (const [n, want] of cases) assert.equal(formatBytes(n), want, String(n));
});

test('formatElapsed', () => {
  const cases: [number, string][] = [
    [0, '00:00'],
    [999, '00:00'],
    [59_000, '00:59'],
    [61_500, '01:01'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [36_061_000, '10:01:01'],
    [-5, '00:00'],
  ];
  for (const [ms, want] of cases) assert.equal(formatElapsed(ms), want, String(ms));
});

test('percentOf', () => {
  const cases: [number, number, number][] = [
    [0, 0, 0],
    [50, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [10, 10, 100],
    [12, 10, 100],
  ];
  for (const [bytes, size, want] of cases) assert.equal(percentOf(bytes, size), want, `${bytes}/${size}`);
});

test('display names of paths', () => {
  const names: [string, string, string][] = [
    // path, file name (recording result), last piece (download placeholder)
    ['/Users/ann/Movies/rec.mkv', 'rec.mkv', 'rec.mkv'],
    ['C:\\Users\\bo\\rec.mkv', 'rec.mkv', 'rec.mkv'],
    ['/Users/ann/Documents/', '', 'Documents'],
    ['rec.mkv', 'rec.mkv', 'rec.mkv'],
    ['/', '', '/'],
  ];
  for (const [path, file, last] of names) {
    assert.equal(fileNameOf(path), file, path);
    assert.equal(lastPieceOf(path), last, path);
  }
  assert.equal(compactTarget(' 123 456\t789\n'), '123456789');
});
