import { useEffect, useRef, useState } from 'preact/hooks';
import { codeReady, filterCode } from '../../../logic/home.ts';

/** Asks for the six-digit code of a partner that signs in with two factors. */
export function CodePrompt({
  target,
  busy,
  onSubmit,
  onCancel,
}: {
  target: string;
  busy: boolean;
  onSubmit: (code: string) => void;
  onCancel: () => void;
}) {
  const [code, setCode] = useState('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <form
      class="code-prompt"
      onSubmit={(e) => {
        e.preventDefault();
        if (busy || !codeReady(code)) return;
        const typed = code.replace(/\s/g, '');
        setCode('');
        onSubmit(typed);
      }}
    >
      <label class="label" for="two-factor-code">
        Two-factor code for {target}
      </label>
      <div class="value-row">
        <input
          id="two-factor-code"
          ref={field}
          class="mono"
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="123 456"
          maxLength={7}
          value={code}
          onInput={(e) => {
            const kept = filterCode(e.currentTarget.value);
            e.currentTarget.value = kept;
            setCode(kept);
          }}
        />
        <button type="submit" class="primary" disabled={busy || !codeReady(code)}>
          Connect
        </button>
        <button type="button" class="link-inline" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
