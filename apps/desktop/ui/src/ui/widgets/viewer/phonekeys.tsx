import { useRef, useState } from 'preact/hooks';
import { imeRecords, SENTINEL, tapRecords, type TouchMode } from '../../../logic/touch.ts';
import type { InputDto } from '../../../types.ts';

const modifiers: readonly [string, string][] = [
  ['Ctrl', 'ControlLeft'],
  ['Alt', 'AltLeft'],
  ['Win/⌘', 'MetaLeft'],
  ['Shift', 'ShiftLeft'],
];

const keys: readonly [string, string][] = [
  ['Esc', 'Escape'],
  ['Tab', 'Tab'],
  ['←', 'ArrowLeft'],
  ['↑', 'ArrowUp'],
  ['↓', 'ArrowDown'],
  ['→', 'ArrowRight'],
  ['⌫', 'Backspace'],
  ['Del', 'Delete'],
  ['⏎', 'Enter'],
  ['Home', 'Home'],
  ['End', 'End'],
  ['PgUp', 'PageUp'],
  ['PgDn', 'PageDown'],
  ...Array.from({ length: 12 }, (_, i): [string, string] => [`F${i + 1}`, `F${i + 1}`]),
];

// Keeps the hidden field's focus, so the on-screen keyboard stays up.
const keepFocus = (e: Event) => e.preventDefault();

/** The soft keys under the stage on a phone, and the hidden field that brings up its keyboard. */
export function PhoneKeys({
  send,
  mode,
  onToggleMode,
}: {
  send: (record: InputDto) => void;
  mode: TouchMode;
  onToggleMode: () => void;
}) {
  const [armed, setArmed] = useState<string[]>([]);
  const armedRef = useRef(armed);
  armedRef.current = armed;
  const [typing, setTyping] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  const reset = () => {
    const f = field.current;
    if (!f) return;
    f.value = SENTINEL;
    f.setSelectionRange(1, 1);
  };
  const emit = (records: InputDto[]) => {
    for (const r of records) send(r);
  };
  const tap = (code: string) => {
    emit(tapRecords(code, armedRef.current));
    setArmed([]);
    armedRef.current = [];
  };
  const onInput = () => {
    const f = field.current;
    if (!f) return;
    const content = f.value;
    reset();
    const { records, disarm } = imeRecords(content, armedRef.current);
    emit(records);
    if (disarm) {
      setArmed([]);
      armedRef.current = [];
    }
  };

  return (
    <div class="mobile-keys">
      <input
        ref={field}
        class="ime-field"
        aria-label="Type on the remote computer"
        autocapitalize="off"
        autocomplete="off"
        autocorrect="off"
        spellcheck={false}
        defaultValue={SENTINEL}
        onFocus={() => {
          setTyping(true);
          reset();
        }}
        onBlur={() => setTyping(false)}
        onInput={onInput}
        onKeyDown={(e) => e.stopPropagation()}
        onKeyUp={(e) => e.stopPropagation()}
      />
      <div class="key-row" role="toolbar" aria-label="Extra keys">
        <button
          type="button"
          class={typing ? 'active' : ''}
          title="Keyboard"
          onPointerDown={keepFocus}
          onClick={() => {
            const f = field.current;
            if (!f) return;
            if (document.activeElement === f) f.blur();
            else {
              f.focus();
              reset();
            }
          }}
        >
          ⌨
        </button>
        <button type="button" title="How touches control the mouse" onPointerDown={keepFocus} onClick={onToggleMode}>
          {mode === 'touchpad' ? '🖱 Touchpad' : '👆 Direct'}
        </button>
        {modifiers.map(([label, code]) => (
          <button
            key={code}
            type="button"
            class={armed.includes(code) ? 'active' : ''}
            aria-pressed={armed.includes(code)}
            onPointerDown={keepFocus}
            onClick={() => {
              const next = armedRef.current.includes(code)
                ? armedRef.current.filter((c) => c !== code)
                : [...armedRef.current, code];
              armedRef.current = next;
              setArmed(next);
            }}
          >
            {label}
          </button>
        ))}
        {keys.map(([label, code]) => (
          <button key={code} type="button" data-code={code} onPointerDown={keepFocus} onClick={() => tap(code)}>
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}
