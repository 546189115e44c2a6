import assert from 'node:assert/strict';
import { test } from 'node:test';
import { formatDeviceId } from '../../src/logic/format.ts';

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
