import assert from 'node:assert/strict';
import { test } from 'node:test';
import { applyCallEvent, initialCallState, type CallEvent, type CallState } from '../../src/logic/call.ts';

const NOW = 1_700_000_000_000;
const rec = (recording: unknown) => ({ kind: 'recording', recording }) as CallEvent;

test('applyCallEvent folds each event', () => {
  const asking: CallState = { ...initialCallState, micOn: true, rec: { phase: 'asking', saveHere: true } };
  const cases: { name: string; from: CallState; event: CallEvent; want: CallState }[] = [
    { name: 'peer mic on', from: initialCallState, event: { kind: 'peerMic', on: true }, want: { ...initialCallState, peerMic: true } },
    { name: 'peer mic off keeps the rest', from: { ...asking, peerMic: true }, event: { kind: 'peerMic', on: false }, want: asking },
    {
      name: 'requested',
      from: initialCallState,
      event: rec({ kind: 'requested', id: 7, saveHere: true }),
      want: { ...initialCallState, request: { id: 7, saveHere: true } },
    },
    {
      name: 'declined ends asking',
      from: asking,
      event: rec({ kind: 'declined', id: 3 }),
      want: { ...asking, rec: null, result: { declined: true } },
    },
    {
      name: 'started clears the partner request',
      from: { ...initialCallState, request: { id: 9, saveHere: false } },
      event: rec({ kind: 'started', id: 9, savingHere: false }),
      want: { ...initialCallState, request: null, rec: { phase: 'recording', savingHere: false, since: NOW } },
    },
    {
      name: 'stopped with nulls',
      from: { ...initialCallState, rec: { phase: 'recording', savingHere: true, since: 1 } },
      event: rec({ kind: 'stopped', id: 9, savedHere: null, savedOnPeer: null, error: null }),
      want: { ...initialCallState, rec: null, result: { savedHere: null, savedOnPeer: null, error: null } },
    },
    {
      name: 'stopped with a file',
      from: { ...initialCallState, rec: { phase: 'recording', savingHere: true, since: 1 } },
      event: rec({ kind: 'stopped', id: 9, savedHere: '/tmp/a.mkv', savedOnPeer: null, error: 'disk full' }),
      want: { ...initialCallState, rec: null, result: { savedHere: '/tmp/a.mkv', savedOnPeer: null, error: 'disk full' } },
    },
  ];
  for (const c of cases) {
    const before = structuredClone(c.from);
    assert.deepEqual(applyCallEvent(c.from, c.event, NOW), c.want, c.name);
    assert.deepEqual(c.from, before, `${c.name}: input unchanged`);
  }
});
