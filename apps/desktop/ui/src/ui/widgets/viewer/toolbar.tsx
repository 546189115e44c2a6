import { useRef, useState } from 'preact/hooks';
import { sendControl, type CallActions } from '../../../commands.ts';
import type { CallState } from '../../../logic/call.ts';
import type { TransferItem } from '../../../logic/transfers.ts';
import { statsText, type Stats } from '../../../logic/viewer.ts';
import type { Connected, InputDto } from '../../../types.ts';
import { CallBar } from '../callbar.tsx';
import { Emblem } from '../emblem.tsx';
import { ActionsMenu } from './actions.tsx';
import { useToolbarRows } from './toolbar-rows.ts';

export type ViewerPanel = null | 'files' | 'chat';

export interface ViewerToolbarProps {
  session: Connected;
  mobile: boolean;
  android: boolean;
  viewOnly: boolean;
  onToggleViewOnly: () => void;
  panel: ViewerPanel;
  onPanel: (panel: ViewerPanel) => void;
  /** Control and the partner's file access. */
  canFiles: boolean;
  fileAccess: boolean;
  transfers: readonly TransferItem[];
  /** Partner lines of the chat not seen yet. */
  unread: number;
  privacy: boolean;
  onRestart: () => void;
  send: (record: InputDto) => void;
  toast: (text: string) => void;
  /** After a choice here the keys belong to the remote computer again. */
  focusStage: () => void;
  call: CallState;
  updateCall: (f: (s: CallState) => CallState) => void;
  callActions: CallActions;
  zoomed: boolean;
  onFit: () => void;
  stats: Stats;
  onDisconnect: () => void;
}

/** The controller tab's toolbar: the partner, display and quality, control, panels, call, statistics. */
export function ViewerToolbar(props: ViewerToolbarProps) {
  const { session, mobile, viewOnly, panel, focusStage } = props;
  const tab = session.tab;
  const peerName = session.peerName;
  const [quality, setQuality] = useState(0);
  const [display, setDisplay] = useState(session.activeDisplay);
  const toolbar = useRef<HTMLDivElement>(null);
  const twoRows = useToolbarRows(toolbar, !mobile);

  const activeTransfers = props.transfers.filter((t) => t.status === 'active').length;
  const filesTitle = !session.controlAllowed
    ? 'Your partner allowed viewing only'
    : !props.fileAccess
      ? 'Your partner turned off file access'
      : 'Send and receive files';

  return (
    <div class={twoRows ? 'toolbar two-rows' : 'toolbar'} ref={toolbar}>
      <span class="toolbar-mark" role="img" aria-label="Tervalon">
        <Emblem centre="dark" size={22} class="mark-light" />
        <Emblem centre="white" size={22} class="mark-dark" />
      </span>
      <span class="peer">
        <span class="peer-name">{peerName}</span> <span class="muted small peer-os">{session.peerOs}</span>
      </span>
      <span class="spacer" />
      <span class="toolbar-break" />
      {session.displays.length > 1 && (
        <select
          title="Remote display"
          value={display}
          onChange={(e) => {
            const id = Number(e.currentTarget.value);
            setDisplay(id);
            sendControl(tab, 'display', id).catch((err) => console.warn('display switch failed', err));
            focusStage();
          }}
        >
          {session.displays.map((d) => (
            <option key={d.id} value={d.id}>
              {`${d.name} (${d.width}×${d.height})`}
            </option>
          ))}
        </select>
      )}
      <select
        title="Quality"
        value={quality}
        onChange={(e) => {
          const q = Number(e.currentTarget.value);
          setQuality(q);
          sendControl(tab, 'quality', q).catch((err) => console.warn('quality change failed', err));
          focusStage();
        }}
      >
        <option value={1}>Speed</option>
        <option value={0}>Balanced</option>
        <option value={2}>Best quality</option>
      </select>
      {session.relayed && (
        <span
          class="badge tb-end"
          title="No direct path between the two networks; traffic goes through the Tervalon server (still end-to-end encrypted)."
        >
          Relayed
        </span>
      )}
      <button
        type="button"
        class={viewOnly ? '' : 'active'}
        disabled={!session.controlAllowed}
        title={session.controlAllowed ? 'Toggle sending mouse and keyboard' : 'Your partner allowed viewing only'}
        aria-pressed={!viewOnly}
        onClick={props.onToggleViewOnly}
      >
        {viewOnly ? 'View only' : 'Controlling'}
      </button>
      <button
        type="button"
        class={panel === 'files' ? 'active' : ''}
        disabled={!props.canFiles}
        title={filesTitle}
        onClick={() => props.onPanel(panel === 'files' ? null : 'files')}
      >
        {`Files${activeTransfers > 0 ? ` (${activeTransfers})` : ''}`}
      </button>
      {session.controlAllowed && (
        <ActionsMenu
          tab={tab}
          peer={peerName}
          peerOs={session.peerOs}
          supported={session.actions}
          privacy={props.privacy}
          send={props.send}
          onRestart={props.onRestart}
          toast={props.toast}
          onDone={focusStage}
        />
      )}
      {props.privacy && (
        <span class="badge privacy-badge tb-end" title="The remote screen is dark for people there, and its keyboard and mouse are blocked">
          Privacy on
        </span>
      )}
      {session.chat && (
        <button
          type="button"
          class={panel === 'chat' ? 'active' : ''}
          title={`Chat with ${peerName}`}
          onClick={() => props.onPanel(panel === 'chat' ? null : 'chat')}
        >
          {`Chat${props.unread > 0 ? ` (${props.unread})` : ''}`}
        </button>
      )}
      <CallBar
        call={props.call}
        update={props.updateCall}
        actions={props.callActions}
        peer={peerName}
        mobile={mobile}
        android={props.android}
        onError={props.toast}
        focusAfter={focusStage}
      />
      {props.zoomed && (
        <button type="button" title="Show the whole screen" onClick={props.onFit}>
          Fit
        </button>
      )}
      <span class="muted small mono stats tb-end">{statsText(props.stats)}</span>
      <button type="button" class="danger tb-end" onClick={props.onDisconnect}>
        Disconnect
      </button>
    </div>
  );
}
