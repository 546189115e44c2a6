import { useEffect, useRef, useState } from 'preact/hooks';
import { respondIncoming } from '../../../commands.ts';
import { idDisplay } from '../../../logic/addressbook.ts';
import type { IncomingUi } from '../../../types.ts';
import { usePrompt } from '../../widgets/prompt.ts';

export const INCOMING_SECONDS = 30;

/** Asks whether to admit a controller; the parent keys it by the request so each one counts afresh. */
export function IncomingDialog({ request, onDone, armMs }: { request: IncomingUi; onDone: (id: number) => void; armMs?: number }) {
  const [left, setLeft] = useState(INCOMING_SECONDS);
  const decline = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const { armed, guard, armStyle } = usePrompt(decline, box, { armMs });
  useEffect(() => {
    // The dialog stays at 0: the program's own time-out closes the request.
    const timer = setInterval(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearInterval(timer);
  }, []);
  const answer = (decision: 'deny' | 'view' | 'control') =>
    guard(() => {
      respondIncoming(request.id, decision).catch(() => {});
      onDone(request.id);
    });
  return (
    <div class="modal-backdrop" ref={box}>
      <div
        class={armed ? 'modal incoming armed' : 'modal incoming'}
        style={armStyle}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="incoming-title"
      >
        <h2 id="incoming-title">Incoming connection</h2>
        <p>
          <strong>{request.name || 'A computer'}</strong>
          {request.deviceId && (
            <>
              {' · ID '}
              <span class="mono muted">{idDisplay(request.deviceId)}</span>
            </>
          )}
          {' wants to connect to this computer.'}
        </p>
        <p class="small muted">
          They entered the correct password. Only allow people you trust. Declining in {left}s.
        </p>
        <div class="modal-actions">
          <button type="button" class="danger" ref={decline} aria-disabled={!armed} onClick={answer('deny')}>
            Decline
          </button>
          <button type="button" aria-disabled={!armed} onClick={answer('view')}>
            View only
          </button>
          <button type="button" class="primary" aria-disabled={!armed} onClick={answer('control')}>
            Allow control
          </button>
        </div>
      </div>
    </div>
  );
}
