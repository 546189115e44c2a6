import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addActivity,
  applyDownloadEvent,
  applyHostEvent,
  chatPanelOpen,
  codeReady,
  emptyHostState,
  filterCode,
  formatTargetInput,
  isTwoFactorError,
  passwordRenewedText,
  shouldPollPresence,
  startDownload,
  waitStep,
  type HostNote,
  type RestartWait,
} from '../../src/logic/home.ts';
import type { HostUiEvent, PartnerDto } from '../../src/types.ts';

const partner = (id: string, extra: Partial<PartnerDto> = {}): PartnerDto => ({
  id,
  name: '',
  os: '',
  alias: '',
  favorite: false,
  group: '',
  note: '',
  lastConnectedMs: 0,
  hasPassword: false,
  canWake: false,
  ...extra,
});

test('formatTargetInput: digits in threes up to nine, addresses only trimmed', () => {
  const cases: [string, string][] = [
    ['', ''],
    ['1', '1'],
    ['123', '123'],
    ['1234', '123 4'],
    ['123456789', '123 456 789'],
    ['1234567890', '123 456 789'],
    [' 12 3456 7  89 ', '123 456 789'],
    ['123 456 78', '123 456 78'],
    ['\t12\n3', '123'],
    ['   ', ''],
    ['host.example ', 'host.example'],
    [' 10.0.0.7:21118', '10.0.0.7:21118'],
    ['12 a3', '12 a3'],
    ['123-456-789', '123-456-789'],
  ];
  for (const [typed, want] of cases) assert.equal(formatTargetInput(typed), want, JSON.stringify(typed));
});

test('isTwoFactorError: the code is asked for unless the text asks to update', () => {
  const cases: [string, boolean][] = [
    ['This computer needs a two-factor code', true],
    ['Wrong TWO-FACTOR CODE', true],
    ['two-factor code needed — update Tervalon to connect', false],
    ['Two-Factor Code needed; please Update TERVALON', false],
    ['Wrong password', false],
    ['two-factor', false],
    ['', false],
  ];
  for (const [text, want] of cases) assert.equal(isTwoFactorError(text), want, text);
});

test('the code field keeps digits and spaces, seven at most; six digits make it ready', () => {
  const cases: [string, string, boolean][] = [
    ['123456', '123456', true],
    ['123 456', '123 456', true],
    ['12a3b4c56', '123456', true],
    ['12345', '12345', false],
    ['1234567', '1234567', false],
    ['123 4567', '123 456', true],
    ['abcdef', '', false],
    ['１２３４５６', '', false],
    ['12-34-56', '123456', true],
  ];
  for (const [typed, kept, ready] of cases) {
    assert.equal(filterCode(typed), kept, typed);
    assert.equal(codeReady(filterCode(typed)), ready, typed);
  }
});

test('presence is polled only while home is shown, the server is ready and an ID exists', () => {
  const ids = [partner('host.example'), partner('123456789')];
  const cases: [boolean, string | undefined, PartnerDto[], boolean][] = [
    [true, 'ready', ids, true],
    [false, 'ready', ids, false],
    [true, 'connecting', ids, false],
    [true, undefined, ids, false],
    [true, 'ready', [partner('host.example'), partner('12345678')], false],
    [true, 'ready', [], false],
  ];
  for (const [shown, state, list, want] of cases) assert.equal(shouldPollPresence(shown, state, list), want, `${shown} ${state} ${list.length}`);
});

test('waits: when the partner counts as back, and when the wait gives up', () => {
  const s = 1000;
  const id = '123456789';
  const restart: RestartWait = { target: id, name: 'Ann', since: s, sawOffline: false };
  const wake: RestartWait = { target: id, name: 'Ann', since: s, sawOffline: true, wake: true };
  const addr: RestartWait = { target: '10.0.0.7', name: 'Lab', since: s, sawOffline: false };
  const saved = [partner(id, { hasPassword: true }), partner('10.0.0.7', { hasPassword: true })];
  const unsaved = [partner(id), partner('10.0.0.7')];
  const back = { kind: 'enterPassword', target: '123 456 789', text: 'Ann is back online — enter the password to reconnect' };
  const cases: [string, RestartWait, number, string[] | null, PartnerDto[], unknown][] = [
    ['still online early: not back yet', restart, s + 5_000, [id], unsaved, { kind: 'keep', wait: restart }],
    ['still online at 90 s exactly: not back', restart, s + 90_000, [id], unsaved, { kind: 'keep', wait: restart }],
    ['still online after 90 s: back', restart, s + 90_001, [id], unsaved, back],
    ['offline once is remembered', restart, s + 5_000, [], unsaved, { kind: 'keep', wait: { ...restart, sawOffline: true } }],
    ['a failed presence counts as offline', restart, s + 5_000, null, unsaved, { kind: 'keep', wait: { ...restart, sawOffline: true } }],
    ['online after offline: back at once', { ...restart, sawOffline: true }, s + 10_000, [id], unsaved, back],
    ['back with a saved password connects', { ...restart, sawOffline: true }, s + 10_000, [id], saved, { kind: 'connect' }],
    ['restart gives up after 15 min', restart, s + 15 * 60_000 + 1, [id], saved, { kind: 'giveUp', text: "Ann didn't come back within 15 minutes. Check that Tervalon starts at sign-in there." }],
    ['restart still waits at 15 min', { ...restart, sawOffline: true }, s + 15 * 60_000, [], unsaved, { kind: 'keep', wait: { ...restart, sawOffline: true } }],
    ['wake: online at once is back', wake, s + 5_000, [id], unsaved, back],
    ['wake gives up after 5 min', wake, s + 5 * 60_000 + 1, [id], unsaved, { kind: 'giveUp', text: "Ann didn't wake up. Wake-on-LAN only works from the same network, and must be turned on there (in the BIOS or UEFI setup, and for the network card, as with “ethtool -s <card> wol g”)." }],
    ['address: not back within 60 s', addr, s + 60_000, null, saved, { kind: 'keep', wait: addr }],
    ['address: back after 60 s with a saved password', addr, s + 60_001, null, saved, { kind: 'connect' }],
    ['address without a saved password keeps waiting', addr, s + 120_000, null, unsaved, { kind: 'keep', wait: addr }],
    ['address gives up after 15 min', addr, s + 15 * 60_000 + 1, null, unsaved, { kind: 'giveUp', text: "Lab didn't come back within 15 minutes. Check that Tervalon starts at sign-in there." }],
  ];
  for (const [what, wait, now, online, partners, want] of cases) assert.deepEqual(waitStep(wait, now, online, partners), want, what);
});

test('activity: newest first, no repeat of the newest, twenty at most', () => {
  let lines: string[] = [];
  for (const t of ['a', 'a', 'b', 'a', 'a']) lines = addActivity(lines, t);
  assert.deepEqual(lines, ['a', 'b', 'a']);
  for (let i = 0; i < 25; i++) lines = addActivity(lines, `n${i}`);
  assert.equal(lines.length, 20);
  assert.equal(lines[0], 'n24');
  assert.equal(lines[19], 'n5');
});

test('host chat panel: opens at the first line and again when a line follows a close', () => {
  const cases: [number | undefined, number, boolean][] = [
    [undefined, 0, false],
    [undefined, 1, true],
    [-1, 0, true],
    [3, 3, false],
    [3, 4, true],
  ];
  for (const [marker, n, want] of cases) assert.equal(chatPanelOpen(marker, n), want, `${marker} ${n}`);
});

test('host events: sessions come and go with everything kept for them', () => {
  let s = emptyHostState;
  s = applyHostEvent(s, { kind: 'connected', session: 1, name: 'Ann', deviceId: '111222333', addr: 'x', control: true, chat: true });
  s = applyHostEvent(s, { kind: 'connected', session: 2, name: '', deviceId: '', addr: 'y', control: false, chat: false });
  s = applyHostEvent(s, { kind: 'chat', session: 1, text: 'hi' }, 5);
  s = applyHostEvent(s, { kind: 'peerMic', session: 1, on: true });
  s = applyHostEvent(s, { kind: 'activity', session: 1, text: 'Browsing /home' });
  s = applyHostEvent(s, { kind: 'transfer', session: 1, transfer: { kind: 'started', id: 4, name: 'f', size: 10, incoming: true, clipboard: false } });
  s = applyHostEvent(s, { kind: 'authFailed', addr: 'z' });
  assert.deepEqual(s.sessions.map((x) => x.session), [1, 2]);
  assert.deepEqual(s.per[1].chat, [{ seq: 1, mine: false, text: 'hi', atMs: 5 }]);
  assert.equal(s.per[1].call.peerMic, true);
  assert.deepEqual(s.per[1].activity, ['Browsing /home']);
  assert.equal(s.per[1].transfers.length, 1);
  assert.deepEqual(s.note, { kind: 'error', text: 'Rejected a connection attempt with a wrong password (z)' });
  s = applyHostEvent(s, { kind: 'disconnected', session: 1, name: 'Ann' });
  assert.deepEqual(s.sessions.map((x) => x.session), [2]);
  assert.equal(s.per[1], undefined);
  assert.deepEqual(s.note, { kind: 'info', text: 'Session with Ann ended' });
  // Activity of a running session leaves the line; a new session replaces it.
  s = applyHostEvent(s, { kind: 'activity', session: 2, text: 'Browsing /tmp' });
  assert.equal(s.note?.text, 'Session with Ann ended');
  s = applyHostEvent(s, { kind: 'connected', session: 3, name: 'Bo', deviceId: '', addr: 'w', control: true, chat: true });
  assert.equal(s.note, null);
});

test('host events: the desktop asking to share the screen, and its refusal, are the line until a partner gets in', () => {
  const cases: [HostUiEvent, HostNote][] = [
    [
      { kind: 'desktopAsking', name: 'Ann', addr: 'x' },
      { kind: 'info', text: 'Your desktop is asking you to allow sharing the screen with Ann' },
    ],
    [
      { kind: 'desktopAsking', name: '', addr: '10.0.0.5:40000' },
      { kind: 'info', text: 'Your desktop is asking you to allow sharing the screen with 10.0.0.5:40000' },
    ],
    [
      { kind: 'desktopRefused', name: 'Ann', addr: 'x', reason: "it was refused in the desktop's dialog" },
      { kind: 'error', text: "The screen was not shared with Ann: it was refused in the desktop's dialog" },
    ],
  ];
  for (const [event, note] of cases) {
    const s = applyHostEvent(emptyHostState, event);
    assert.deepEqual(s.note, note);
    assert.deepEqual(s.sessions, []);
    const joined = applyHostEvent(s, { kind: 'connected', session: 1, name: 'Ann', deviceId: '', addr: 'x', control: true, chat: true });
    assert.equal(joined.note, null);
  }
});

test('host events: a renewed password stays noted with its reason while later events change the line', () => {
  let s = applyHostEvent(emptyHostState, { kind: 'passwordChanged', reason: '5 wrong passwords from 203.0.113.7 within 10 minutes' }, 1000);
  // The failure that renewed it follows at once and takes the line, not the notice.
  s = applyHostEvent(s, { kind: 'authFailed', addr: '203.0.113.7:4000' }, 1001);
  s = applyHostEvent(s, { kind: 'connected', session: 1, name: 'Ann', deviceId: '', addr: 'x', control: true, chat: true });
  s = applyHostEvent(s, { kind: 'disconnected', session: 1, name: 'Ann' });
  assert.deepEqual(s.renewed, { at: 1000, reason: '5 wrong passwords from 203.0.113.7 within 10 minutes' });
  const text = passwordRenewedText(s.renewed!);
  assert.match(text, /^Your one-time password was changed at .+: 5 wrong passwords from 203\.0\.113\.7 within 10 minutes\.$/);
  // A later renewal replaces it; one from a host that names no reason still says what happened.
  s = applyHostEvent(s, { kind: 'passwordChanged' }, 2000);
  assert.deepEqual(s.renewed, { at: 2000, reason: '' });
  assert.match(passwordRenewedText(s.renewed!), /changed at .+ after several wrong passwords\.$/);
});

test('update download: the percentage follows the chunks once the size is known', () => {
  const run = (length: number | null, chunks: number[]) => {
    let p = applyDownloadEvent(startDownload, { event: 'Started', data: { contentLength: length } });
    const seen = [];
    for (const c of chunks) {
      p = applyDownloadEvent(p, { event: 'Progress', data: { chunkLength: c } });
      seen.push(p.percent);
    }
    return seen;
  };
  assert.deepEqual(run(1000, [1, 4, 495, 500]), [0, 1, 50, 100]);
  assert.deepEqual(run(null, [100, 100]), [0, 0]);
  assert.deepEqual(run(3, [1, 1, 1]), [33, 67, 100]);
});
