import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../bridge.ts';
import { revealPath, type CallActions } from '../../commands.ts';
import type { CallState } from '../../logic/call.ts';
import { fileNameOf, formatElapsed } from '../../logic/format.ts';
import { usePrompt } from './prompt.ts';

type Updater = (f: (s: CallState) => CallState) => void;


export function CallBar({
  call,
  update,
  actions,
  peer,
  mobile = false,
  android = false,
  onError,
  focusAfter,
}: {
  call: CallState;
  update: Updater;
  actions: CallActions;
  peer: string;
  mobile?: boolean;
  android?: boolean;
  onError: (text: string) => void;
  /** Takes the keyboard focus after an answer to the partner's request when it had no other place. */
  focusAfter?: () => void;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [, tick] = useState(0);
  const menuBox = useRef<HTMLSpanElement>(null);
  const name = peer || 'your partner';
  const Name = peer || 'Your partner';
  const peersComputer = peer ? `${peer}'s computer` : "your partner's computer";

  // The recording clock.
  const recording = call.rec?.phase === 'recording';
  useEffect(() => {
    if (!recording) return;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [recording]);

  // A press outside the record menu closes it.
  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: PointerEvent) => {
      if (menuBox.current && !menuBox.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [menuOpen]);

  // The result line goes by itself: a decline sooner than a saved or failed recording.
  const result = call.result;
  useEffect(() => {
    if (!result) return;
    const timer = setTimeout(() => update((s) => (s.result === result ? { ...s, result: null } : s)), 'declined' in result ? 6000 : 15000);
    return () => clearTimeout(timer);
  }, [result]);

  // On a phone the file cannot be kept here, so such a request is refused without asking.
  const request = call.request;
  const autoDecline = mobile && request !== null && request.saveHere;
  useEffect(() => {
    if (!autoDecline || !request) return;
    update((s) => (s.request === request ? { ...s, request: null } : s));
    actions.respond(request.id, false).catch(() => {});
  }, [autoDecline, request]);

  async function toggleMic() {
    const on = !call.micOn;
    try {
      if (on && mobile && android && navigator.mediaDevices) {
        try {
          const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
          for (const track of stream.getTracks()) track.stop();
        } catch {
          onError('Microphone access is off — allow it for Tervalon in Android Settings › Apps › Tervalon › Permissions');
          return;
        }
      }
      await actions.setMic(on);
      update((s) => ({ ...s, micOn: on }));
    } catch (err) {
      onError(errorText(err));
    }
  }

  async function requestRecording(saveHere: boolean) {
    setMenuOpen(false);
    focusAfter?.();
    update((s) => ({ ...s, rec: { phase: 'asking', saveHere }, result: null }));
    try {
      await actions.request(saveHere);
    } catch (err) {
      update((s) => (s.rec?.phase === 'asking' ? { ...s, rec: null } : s));
      onError(errorText(err));
    }
  }

  function answer(accept: boolean) {
    if (!request) return;
    update((s) => ({ ...s, request: null }));
    actions.respond(request.id, accept).catch((err) => onError(errorText(err)));
  }

  const rec = call.rec;
  return (
    <div class="call-bar">
      <button
        type="button"
        class={call.micOn ? 'active mic' : 'mic'}
        title={call.micOn ? 'Turn your microphone off' : `Talk to ${name}`}
        aria-pressed={call.micOn}
        onClick={toggleMic}
      >
        {call.micOn ? '🎤 On' : '🎤 Off'}
      </button>
      {call.peerMic && (
        <span class="peer-mic" title={`${peer || 'Your partner'} has their microphone on`}>
          {'🔊 '}
          <span class="peer-mic-text">{`${peer || 'Partner'} talking`}</span>
        </span>
      )}
      {!mobile && rec === null && (
        <span class="rec-menu" ref={menuBox}>
          <button
            type="button"
            title="Record this session (screen and both voices)"
            aria-expanded={menuOpen}
            aria-haspopup="menu"
            onClick={() => setMenuOpen(!menuOpen)}
          >
            ● Record
          </button>
          {menuOpen && (
            <div class="menu" role="menu">
              <div class="menu-title muted small">Save the recording on…</div>
              <button type="button" role="menuitem" onClick={() => requestRecording(true)}>
                This computer
              </button>
              <button type="button" role="menuitem" onClick={() => requestRecording(false)}>
                {peer ? `${peer}'s computer` : "Partner's computer"}
              </button>
            </div>
          )}
        </span>
      )}
      {rec?.phase === 'asking' && <span class="badge">Waiting for {name} to allow recording…</span>}
      {rec?.phase === 'recording' && (
        <span class="rec-indicator" title={rec.savingHere ? 'Saving on this computer' : `Saving on ${peersComputer}`}>
          <span class="rec-dot" aria-hidden="true" />
          {' REC '}
          <span class="rec-clock">{formatElapsed(Date.now() - rec.since)}</span>
          <button type="button" class="danger small-btn" onClick={() => actions.stop().catch((err) => onError(errorText(err)))}>
            Stop
          </button>
        </span>
      )}
      {result && (
        <span class="rec-result" role="status">
          <RecResultText result={result} peer={peer} onError={onError} />
          <button type="button" class="ghost small-btn" aria-label="Dismiss" onClick={() => update((s) => ({ ...s, result: null }))}>
            ✕
          </button>
        </span>
      )}
      {request && !autoDecline && (
        <ConsentDialog
          key={request.id}
          name={Name}
          where={request.saveHere ? 'The recording will be saved on this computer.' : `The recording will be saved on ${peersComputer}.`}
          onAnswer={answer}
          focusAfter={focusAfter}
        />
      )}
    </div>
  );
}

/** The partner's request to record; the key of the request makes each one a fresh prompt. */
function ConsentDialog({
  name,
  where,
  onAnswer,
  focusAfter,
}: {
  name: string;
  where: string;
  onAnswer: (accept: boolean) => void;
  focusAfter?: () => void;
}) {
  const refuse = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const { armed, guard, armStyle } = usePrompt(refuse, box, { fallback: focusAfter });
  return (
    <div class="modal-backdrop" ref={box}>
      <div class={armed ? 'modal incoming armed' : 'modal incoming'} style={armStyle} role="alertdialog" aria-modal="true" aria-labelledby="rec-ask-title">
        <h3 id="rec-ask-title">Record this session?</h3>
        <p>
          <b>{name}</b> wants to record the screen and both voices.
        </p>
        <p class="small">
          {where} You'll see a REC sign while it runs and either of you can stop it.
        </p>
        <div class="actions">
          <button type="button" class="danger" ref={refuse} aria-disabled={!armed} onClick={guard(() => onAnswer(false))}>
            Don't allow
          </button>
          <button type="button" class="primary" aria-disabled={!armed} onClick={guard(() => onAnswer(true))}>
            Allow recording
          </button>
        </div>
      </div>
    </div>
  );
}

function RecResultText({ result, peer, onError }: { result: NonNullable<CallState['result']>; peer: string; onError: (t: string) => void }) {
  if ('declined' in result) return <span>{peer || 'Your partner'} didn't allow recording.</span>;
  if (result.error) return <span class="error-text">Recording failed: {result.error}</span>;
  if (result.savedHere) {
    const path = result.savedHere;
    return (
      <span>
        {'Recording saved: '}
        <b>{fileNameOf(path)}</b>{' '}
        <button type="button" class="link-inline" onClick={() => revealPath(path).catch((err) => onError(errorText(err)))}>
          Show in folder
        </button>
      </span>
    );
  }
  const who = peer ? `${peer}'s computer` : "your partner's computer";
  return (
    <span>
      Recording saved on {who}
      {result.savedOnPeer ? <>: {fileNameOf(result.savedOnPeer)}</> : null}.
    </span>
  );
}
