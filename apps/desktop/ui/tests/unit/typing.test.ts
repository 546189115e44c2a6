import assert from 'node:assert/strict';
import { test } from 'node:test';
import { HeldInput } from '../../src/logic/input.ts';
import { KeyboardText, type KeyEventLike, type TextEventLike } from '../../src/logic/typing.ts';
import type { InputDto } from '../../src/types.ts';

type Ev = KeyEventLike | TextEventLike;

const keyCodeOf = (key: string) => (key.length === 1 ? key.toUpperCase().charCodeAt(0) : 0);
const down = (code: string, key: string, isComposing = false): KeyEventLike => ({ type: 'keydown', code, key, keyCode: keyCodeOf(key), isComposing });
const up = (code: string, key: string): KeyEventLike => ({ type: 'keyup', code, key, keyCode: keyCodeOf(key), isComposing: false });
// A key an input method takes, as Chromium and WebKit report it.
const imeKey = (code: string): KeyEventLike => ({ type: 'keydown', code, key: 'Process', keyCode: 229, isComposing: false });
const start: TextEventLike = { type: 'compositionstart' };
const end = (data: string): TextEventLike => ({ type: 'compositionend', data });
const composing = (data: string): TextEventLike => ({ type: 'input', inputType: 'insertCompositionText', data, isComposing: true });
const inserted = (data: string, inputType = 'insertText'): TextEventLike => ({ type: 'input', inputType, data, isComposing: false });

const K = (code: string, isDown: boolean): InputDto => ({ t: 'key', code, down: isDown });
const T = (text: string): InputDto => ({ t: 'text', text });

// As the page runs them: a key that waits for its text is settled once the page has handled the
// key, after the text its default action inserts (the next event when that is an input).
function run(events: Ev[]) {
  const typing = new KeyboardText(new HeldInput());
  const records: InputDto[] = [];
  const prevented: string[] = [];
  let waiting = false;
  events.forEach((e, i) => {
    if (e.type === 'keydown' || e.type === 'keyup') {
      const k = e as KeyEventLike;
      const r = typing.key(k);
      records.push(...r.records);
      if (r.prevent) prevented.push(`${k.type} ${k.code}`);
      waiting = !!r.pending;
    } else {
      records.push(...typing.text(e));
    }
    if (waiting && events[i + 1]?.type !== 'input') {
      records.push(...typing.settle());
      waiting = false;
    }
  });
  return { records, prevented };
}

test('keys go as codes and text that no key carries goes as text, once and in order', () => {
  const cases: { name: string; events: Ev[]; records: InputDto[]; prevented?: string[] }[] = [
    {
      name: 'plain keys: codes; a character key inserts its own character, which goes no further',
      events: [down('ShiftLeft', 'Shift'), down('KeyH', 'H'), inserted('H'), up('KeyH', 'H'), up('ShiftLeft', 'Shift'), down('Tab', 'Tab'), up('Tab', 'Tab')],
      records: [K('ShiftLeft', true), K('KeyH', true), K('KeyH', false), K('ShiftLeft', false), K('Tab', true), K('Tab', false)],
      prevented: ['keydown ShiftLeft', 'keyup KeyH', 'keyup ShiftLeft', 'keydown Tab', 'keyup Tab'],
    },
    {
      name: 'a character key whose text never comes still goes, and before the next key',
      events: [down('KeyQ', 'q'), down('KeyW', 'w'), inserted('w'), up('KeyQ', 'q'), up('KeyW', 'w')],
      records: [K('KeyQ', true), K('KeyW', true), K('KeyQ', false), K('KeyW', false)],
    },
    {
      name: 'shortcuts go at once, prevented',
      events: [down('ControlLeft', 'Control'), { ...down('KeyC', 'c'), ctrlKey: true }, up('KeyC', 'c'), up('ControlLeft', 'Control')],
      records: [K('ControlLeft', true), K('KeyC', true), K('KeyC', false), K('ControlLeft', false)],
      prevented: ['keydown ControlLeft', 'keydown KeyC', 'keyup KeyC', 'keyup ControlLeft'],
    },
    {
      name: "a compose sequence whose last key WebKitGTK reports as that plain key: the key's text is ß, not s",
      events: [imeKey('AltRight'), imeKey('KeyS'), down('KeyS', 's'), inserted('ß'), up('KeyS', 's'), down('KeyA', 'a'), inserted('a')],
      records: [T('ß'), K('KeyA', true)],
    },
    {
      name: "WebKitGTK's composition: an empty end, the text inserted while composing, the end with it",
      events: [
        { ...imeKey('Unidentified'), key: 'Unidentified' }, start, composing('α'),
        { ...imeKey('Unidentified'), key: 'Unidentified' }, end(''),
        { ...imeKey('Unidentified'), key: 'Unidentified' }, { type: 'input', inputType: 'insertFromComposition', data: 'αβγ', isComposing: true }, end('αβγ'),
      ],
      records: [T('αβγ')],
    },
    {
      name: 'a keysym no key carries, as WebKitGTK reports it',
      events: [{ type: 'keydown', code: 'Unidentified', key: 'ü', keyCode: 0, isComposing: false }, inserted('ü'), up('Unidentified', 'ü')],
      records: [T('ü')],
    },
    {
      name: 'an input method composes 日本 from n i h o n and commits it with Enter',
      events: [
        imeKey('KeyN'), start, composing('n'), up('KeyN', 'n'),
        imeKey('KeyI'), composing('に'), imeKey('KeyH'), composing('にh'), imeKey('KeyO'), composing('にほ'),
        imeKey('KeyN'), composing('にほn'), imeKey('Space'), composing('日本'),
        imeKey('Enter'), composing('日本'), end('日本'), up('Enter', 'Enter'),
      ],
      records: [T('日本')],
      prevented: [],
    },
    {
      name: 'keys around a composition keep their place',
      events: [down('KeyA', 'a'), inserted('a'), up('KeyA', 'a'), imeKey('KeyU'), start, composing('u'), end('ü'), down('KeyB', 'b'), up('KeyB', 'b')],
      records: [K('KeyA', true), K('KeyA', false), T('ü'), K('KeyB', true), K('KeyB', false)],
    },
    {
      name: 'a commit without a composition (a compose sequence)',
      events: [imeKey('AltRight'), imeKey('KeyC'), imeKey('Equal'), inserted('€'), up('Equal', '=')],
      records: [T('€')],
    },
    {
      name: 'an engine that inserts the composed text again after the end',
      events: [imeKey('KeyA'), start, composing('α'), end('αβγ'), inserted('αβγ'), inserted('αβγ', 'insertFromComposition')],
      records: [T('αβγ')],
    },
    {
      name: 'the same text committed again after a new key is typed again',
      events: [start, end('ß'), imeKey('KeyS'), inserted('ß')],
      records: [T('ß'), T('ß')],
    },
    {
      name: 'a dead key and a letter: the accented letter as text',
      events: [down('BracketLeft', 'Dead'), down('KeyE', 'é'), inserted('é'), up('KeyE', 'é'), up('BracketLeft', 'Dead')],
      records: [T('é')],
      prevented: [],
    },
    {
      name: 'a dead key, Shift and a letter: Shift as a key, the letter as text',
      events: [down('Equal', 'Dead'), down('ShiftLeft', 'Shift'), down('KeyA', 'Â'), inserted('Â'), up('KeyA', 'Â'), up('ShiftLeft', 'Shift')],
      records: [K('ShiftLeft', true), T('Â'), K('ShiftLeft', false)],
    },
    {
      name: 'a dead key then a named key: that key goes as its code',
      events: [down('Equal', 'Dead'), down('Escape', 'Escape'), up('Escape', 'Escape'), down('KeyA', 'a')],
      records: [K('Escape', true), K('Escape', false), K('KeyA', true)],
    },
    {
      name: 'a dead key as a composition (its accent shown first)',
      events: [down('Quote', 'Dead'), start, composing('´'), down('KeyE', 'é', true), end('é'), up('KeyE', 'e')],
      records: [T('é')],
    },
    {
      name: 'a character from a key without a physical code',
      events: [down('', 'ü'), inserted('ü'), up('', 'ü')],
      records: [T('ü')],
    },
    {
      name: 'a modifier held across a composition is released after it',
      events: [down('ShiftLeft', 'Shift'), imeKey('Digit4'), start, composing('$'), end('€'), up('ShiftLeft', 'Shift')],
      records: [K('ShiftLeft', true), T('€'), K('ShiftLeft', false)],
    },
    {
      name: 'a composition that is cancelled sends nothing',
      events: [imeKey('KeyK'), start, composing('k'), { type: 'input', inputType: 'deleteCompositionText', data: null, isComposing: true }, end('')],
      records: [],
    },
  ];
  for (const c of cases) {
    const got = run(c.events);
    assert.deepEqual(got.records, c.records, c.name);
    if (c.prevented) assert.deepEqual(got.prevented, c.prevented, c.name);
  }
});
