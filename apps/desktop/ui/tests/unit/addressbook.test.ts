import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  avatarHue,
  displayTitle,
  groupsOf,
  idDisplay,
  relativeTime,
  systemKind,
  visiblePartners,
} from '../../src/logic/addressbook.ts';
import type { PartnerDto } from '../../src/types.ts';

const p = (id: string, extra: Partial<PartnerDto> = {}): PartnerDto => ({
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

const book = [
  p('123456789', { name: 'Office Mac', lastConnectedMs: 5, group: 'Office', favorite: true }),
  p('222333444', { alias: 'Mum', name: 'kitchen-pc', note: 'Printer upstairs', group: 'Family' }),
  p('lab.example:21118', { group: 'Office' }),
  p('10.0.0.7'),
  p('555666777', { name: 'Büro', favorite: true }),
];

test('which partners each tab, search and the online box list', () => {
  const online = new Set(['123456789', '222333444']);
  const ids = (tab: string, search = '', onlineOnly = false, on: Set<string> | null = online) =>
    visiblePartners(book, { tab, search, onlineOnly }, on).map((x) => x.id);
  const cases: [string, string[], string[]][] = [
    ['recent: connected once or without a group', ids('recent'), ['123456789', '10.0.0.7', '555666777']],
    ['favorites', ids('favorites'), ['123456789', '555666777']],
    ['a group, exactly', ids('Office'), ['123456789', 'lab.example:21118']],
    ['a group is case-sensitive', ids('office'), ['123456789', '10.0.0.7', '555666777']],
    ['a group that has gone falls back to recent', ids('Gone'), ['123456789', '10.0.0.7', '555666777']],
    ['online only', ids('Family', '', true), ['222333444']],
    ['online only without a presence answer lists nothing', ids('recent', '', true, null), []],
    ['ID with spaces', ids('recent', ' 123 456 '), ['123456789']],
    ['name without spaces, any case', ids('recent', 'OFFICEmac'), ['123456789']],
    ['note', ids('Family', 'printer'), ['222333444']],
    ['alias', ids('Family', 'mum'), ['222333444']],
    ['group', ids('Office', 'offi'), ['123456789', 'lab.example:21118']],
    ['non-ASCII name', ids('favorites', 'bü'), ['555666777']],
    ['nothing', ids('recent', 'zzz'), []],
  ];
  for (const [what, got, want] of cases) assert.deepEqual(got, want, what);
});

test('groups are distinct and sorted; titles fall back from alias to name to ID', () => {
  assert.deepEqual(groupsOf([...book, p('9', { group: 'Art' })]), ['Art', 'Family', 'Office']);
  assert.deepEqual(book.map(displayTitle), ['Office Mac', 'Mum', 'lab.example:21118', '10.0.0.7', 'Büro']);
  assert.equal(displayTitle(p('987654321')), '987 654 321');
  assert.deepEqual(['123456789', '12345678', 'lab.example'].map(idDisplay), ['123 456 789', '12345678', 'lab.example']);
});

test('relative time of the last connection', () => {
  const now = 100 * 86400_000;
  const date = (ms: number) => `date ${ms}`;
  const ago = (s: number) => relativeTime(now - s * 1000, now, date);
  const cases: [string, string][] = [
    [relativeTime(0, now, date), 'Not connected yet'],
    [relativeTime(now + 5000, now, date), 'just now'],
    [ago(59), 'just now'],
    [ago(90), '1 min ago'],
    [ago(3599), '59 min ago'],
    [ago(3600), '1 h ago'],
    [ago(86399), '23 h ago'],
    [ago(25 * 3600), 'yesterday'],
    [ago(2 * 86400), '2 days ago'],
    [ago(29 * 86400 + 86399), '29 days ago'],
    [ago(45 * 86400), `date ${now - 45 * 86400_000}`],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('avatar hue and system glyph', () => {
  const hues: [string, number][] = [
    ['', 0],
    ['a', 97],
    ['ab', 225],
    ['123456789', 301],
  ];
  for (const [id, hue] of hues) assert.equal(avatarHue(id), hue, id);
  assert.ok(avatarHue('a'.repeat(40)) >= 0 && avatarHue('a'.repeat(40)) < 360);
  const kinds: [string, string][] = [
    ['Windows 11', 'windows'],
    ['android', 'android'],
    ['macOS', 'mac'],
    ['Darwin', 'mac'],
    ['linux', 'computer'],
    ['', 'computer'],
  ];
  for (const [os, kind] of kinds) assert.equal(systemKind(os), kind, os);
});
