import { useState } from 'preact/hooks';
import { errorText } from '../../../bridge.ts';
import { hostCallActions, hostCancelTransfer, hostDisconnect, hostSendFiles } from '../../../commands.ts';
import { idDisplay } from '../../../logic/addressbook.ts';
import type { CallState } from '../../../logic/call.ts';
import { lastSeq } from '../../../logic/chat.ts';
import { chatPanelOpen, type HostNote, type HostSession, type HostSessionState } from '../../../logic/home.ts';
import { openDialog } from '../../../services.ts';
import { CallBar } from '../../widgets/callbar.tsx';
import { ChatPanel } from '../../widgets/chat.tsx';
import { TransferList } from '../../widgets/transfers.tsx';

const SHOWN_ACTIVITY = 6;

const empty: HostSessionState = {
  transfers: [],
  activity: [],
  call: { micOn: false, peerMic: false, rec: null, request: null, result: null },
  chat: [],
};

/** One card per controller connected to this computer, under the line on what last happened. */
export function HostSessionsPanel({
  sessions,
  per,
  note,
  onFileAccess,
  onClearFinished,
  onCall,
  onSendChat,
  onError,
}: {
  sessions: readonly HostSession[];
  per: Readonly<Record<number, HostSessionState>>;
  note: HostNote;
  onFileAccess: (session: number, allowed: boolean) => void;
  onClearFinished: (session: number) => void;
  onCall: (session: number, f: (s: CallState) => CallState) => void;
  onSendChat: (session: number, text: string) => Promise<unknown>;
  onError: (text: string) => void;
}) {
  const [markers, setMarkers] = useState<Record<number, number>>({});
  if (sessions.length === 0 && !note) return null;

  async function sendFiles(s: HostSession, folders: boolean) {
    try {
      const paths = await openDialog({
        title: folders ? `Send folders to ${s.name}` : `Send files to ${s.name}`,
        multiple: true,
        directory: folders,
      });
      if (!paths) return;
      await hostSendFiles(s.session, paths);
    } catch (err) {
      onError(errorText(err));
    }
  }

  return (
    <section class="host-sessions" aria-label="Connections to this computer">
      {note && (
        <p class={`status host-note ${note.kind}`} role="status">
          {note.text}
        </p>
      )}
      {sessions.map((s) => {
        const st = per[s.session] ?? empty;
        const fileAccess = st.fileAccess !== false;
        const last = lastSeq(st.chat);
        const open = s.chat && chatPanelOpen(markers[s.session], last);
        return (
          <div class="host-session" key={s.session}>
            <div class="host-session-row">
              <span class="live-dot" aria-hidden="true" />
              <span class="host-session-text">
                <strong>{s.name || 'Someone'}</strong>
                {` is ${s.control ? 'controlling' : 'viewing'} this computer`}
                {s.deviceId && (
                  <>
                    {' · ID '}
                    <span class="small muted mono">{idDisplay(s.deviceId)}</span>
                  </>
                )}
              </span>
              {s.chat && (
                <button
                  type="button"
                  class={open ? 'active' : undefined}
                  onClick={() => setMarkers((m) => ({ ...m, [s.session]: open ? last : -1 }))}
                >
                  Chat
                </button>
              )}
              {s.control && fileAccess && (
                <>
                  <button type="button" onClick={() => sendFiles(s, false)}>
                    ↑ Send files…
                  </button>
                  <button type="button" onClick={() => sendFiles(s, true)}>
                    ↑ Folder…
                  </button>
                </>
              )}
              <button
                type="button"
                class="danger"
                onClick={() => hostDisconnect(s.session).catch((err) => onError(errorText(err)))}
              >
                Disconnect
              </button>
            </div>
            <div class="call-row">
              <CallBar
                call={st.call}
                update={(f) => onCall(s.session, f)}
                actions={hostCallActions(s.session)}
                peer={s.name}
                onError={onError}
              />
            </div>
            {open && <ChatPanel lines={st.chat} peer={s.name || 'them'} send={(text) => onSendChat(s.session, text)} />}
            {s.control && (
              <label class="switch-row">
                <input
                  type="checkbox"
                  role="switch"
                  checked={fileAccess}
                  onChange={(e) => onFileAccess(s.session, e.currentTarget.checked)}
                />
                <span>
                  Allow file access <span class="small muted">— browsing this computer, transfers and copied files</span>
                </span>
              </label>
            )}
            {st.activity.length > 0 && (
              <ul class="activity" aria-label="What they are doing with files">
                {st.activity.slice(0, SHOWN_ACTIVITY).map((text, i) => (
                  <li key={i} class={i === 0 ? undefined : 'muted'}>
                    {text}
                  </li>
                ))}
              </ul>
            )}
            <TransferList
              items={st.transfers}
              cancel={(id) => hostCancelTransfer(s.session, id).catch(() => {})}
              clear={() => onClearFinished(s.session)}
            />
          </div>
        );
      })}
    </section>
  );
}
