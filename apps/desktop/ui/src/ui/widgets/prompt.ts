import type { RefObject } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

/** How long a prompt that grants something ignores its buttons after it appeared. */
export const PROMPT_ARM_MS = 1000;

/**
 * The keyboard rules of a prompt that grants something (a connection, a recording), so that typing
 * meant for something else never answers it: it leaves the focus on a session's stage that has it
 * and otherwise gives it to `initial`, the choice that grants nothing; activations in the first
 * `armMs` are ignored; when the prompt goes, the focus returns where it was.
 * `fallback` takes the focus when that place is gone or hidden. `guard(fn)` wraps a button's
 * action; `armed` tells when the buttons start to work, and `armStyle`, set on the prompt's box,
 * lets the style sheet show the wait until then.
 */
export function usePrompt(
  initial: RefObject<HTMLElement>,
  box: RefObject<HTMLElement>,
  { armMs = PROMPT_ARM_MS, fallback }: { armMs?: number; fallback?: () => void } = {},
) {
  const [armed, setArmed] = useState(armMs <= 0);
  const armedNow = useRef(armed);
  // At once when drawn, so that the delay and the first focus start with what the user sees.
  useLayoutEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!before?.closest('.stage')) initial.current?.focus();
    const timer =
      armMs > 0
        ? setTimeout(() => {
            armedNow.current = true;
            setArmed(true);
          }, armMs)
        : null;
    return () => {
      if (timer !== null) clearTimeout(timer);
      // The prompt's own elements are still in the page here; a focus inside them (or none) goes back.
      const now = document.activeElement;
      const inside = now === null || now === document.body || (box.current?.contains(now) ?? false);
      if (!inside) return;
      if (before && before !== document.body && before.isConnected) before.focus();
      if (document.activeElement !== before) fallback?.();
    };
  }, []);
  const guard = (action: () => void) => () => {
    if (armedNow.current) action();
  };
  const armStyle = { '--arm-ms': `${Math.max(0, armMs)}ms` };
  return { armed, guard, armStyle };
}
