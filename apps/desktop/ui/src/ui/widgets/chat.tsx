import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../bridge.ts';
import { lastSeq, type ChatLine } from '../../logic/chat.ts';

// One formatter for all lines: making one per line and drawing costs most of the time of a long chat.
const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const timeOf = (ms: number) => clock.format(ms);

/**
 * The chat of a tab or host session. `peer` is the name to show; the caller picks the fallback
 * for an empty one. `send` resolves once the line went out; the caller then adds it as ours.
 */
export function ChatPanel({
  lines,
  peer,
  send,
  autoFocus = false,
}: {
  lines: readonly ChatLine[];
  peer: string;
  send: (text: string) => Promise<unknown>;
  autoFocus?: boolean;
}) {
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const linesBox = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);

  // Scrolls on every new line, also once the kept lines stay at their limit.
  useLayoutEffect(() => {
    const box = linesBox.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [lastSeq(lines)]);
  useEffect(() => {
    if (autoFocus) field.current?.focus();
  }, [autoFocus]);

  async function submit(ev: Event) {
    ev.preventDefault();
    const trimmed = text.trim();
    if (trimmed === '' || sending) return;
    setSending(true);
    try {
      await send(trimmed);
      setText('');
      setError(null);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSending(false);
    }
  }

  return (
    <div class="chat">
      <div class="chat-lines" ref={linesBox} aria-live="polite">
        {lines.length === 0 && <p class="muted small">Messages you send appear on {peer}'s screen.</p>}
        {lines.map((l) => (
          <div class={l.mine ? 'chat-line mine' : 'chat-line'} key={l.seq}>
            <span class="chat-text">{l.text}</span>
            <span class="chat-time">{timeOf(l.atMs)}</span>
          </div>
        ))}
      </div>
      {error && <p class="status error">{error}</p>}
      <form class="chat-form" onSubmit={submit}>
        <input
          ref={field}
          value={text}
          maxLength={4000}
          placeholder={`Message ${peer}`}
          aria-label={`Message ${peer}`}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => e.stopPropagation()}
          onKeyUp={(e) => e.stopPropagation()}
        />
        <button type="submit" class="primary" disabled={text.trim() === ''}>
          Send
        </button>
      </form>
    </div>
  );
}
