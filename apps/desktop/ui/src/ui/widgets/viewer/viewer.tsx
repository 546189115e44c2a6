import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../../bridge.ts';
import { sendInput, uploadFiles, type CallActions } from '../../../commands.ts';
import type { CallState } from '../../../logic/call.ts';
import { lastSeq, unreadAfter, type ChatLine } from '../../../logic/chat.ts';
import { countOf } from '../../../logic/format.ts';
import { HeldInput, InputQueue, mapToPicture, type PicturePoint } from '../../../logic/input.ts';
import { KeyboardText } from '../../../logic/typing.ts';
import {
  DIRECT_TIP,
  readMode,
  takeFirstTip,
  TOUCHPAD_TIP,
  TouchGestures,
  writeMode,
  type TouchMode,
  type View,
} from '../../../logic/touch.ts';
import { allEnded, type TransferItem } from '../../../logic/transfers.ts';
import { noStats, pictureRect, type Stats } from '../../../logic/viewer.ts';
import { prefs } from '../../../prefs.ts';
import { onDragDrop } from '../../../services.ts';
import type { Connected, InputDto } from '../../../types.ts';
import { ChatPanel } from '../chat.tsx';
import { RemoteCursor } from './cursor.tsx';
import { FilePanel } from './filepanel.tsx';
import { useNativePicture } from './nativepicture.ts';
import type { PictureEvent } from '../../../logic/picture.ts';
import { PhoneKeys } from './phonekeys.tsx';
import { useCanvasPicture } from './picture.ts';
import { usePointerInput, type ViewerLive } from './pointer.ts';
import { ViewerToolbar, type ViewerPanel } from './toolbar.tsx';

export const NO_WEBCODECS = "This system's web view does not support WebCodecs video decoding.";
const TOAST_MS = 7000;

export interface CursorUpdate {
  x: number | null;
  y: number | null;
  visible: boolean;
}

export interface ViewerProps {
  session: Connected;
  active: boolean;
  bindVideo: (handler: (packet: Uint8Array) => void) => void;
  bindCursor: (handler: (cursor: CursorUpdate) => void) => void;
  /** The window's records of the pictures it draws (sessions with `nativePicture`). */
  bindPicture?: (handler: (e: PictureEvent) => void) => void;
  notice: string | null;
  info: string | null;
  onDismissInfo: () => void;
  onDisconnect: () => void;
  mobile: boolean;
  android: boolean;
  transfers: readonly TransferItem[];
  onTransferPending: (id: number, name: string, incoming: boolean) => void;
  onClearTransfers: () => void;
  fileAccess: boolean;
  call: CallState;
  updateCall: (f: (s: CallState) => CallState) => void;
  callActions: CallActions;
  chat: readonly ChatLine[];
  onSendChat: (text: string) => Promise<unknown>;
  privacy: boolean;
  onRestart: () => void;
}

const storage = () => prefs;

/** One controller tab: toolbar, the decoded picture with the partner's pointer, input capture, panels. */
export function SessionViewer(props: ViewerProps) {
  const { session, active, mobile } = props;
  const tab = session.tab;
  const peerName = session.peerName;
  const stage = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const cursorBox = useRef<HTMLDivElement>(null);

  const [unsupported, setUnsupported] = useState(false);
  const [stats, setStats] = useState<Stats>(noStats);
  const [panel, setPanel] = useState<ViewerPanel>(null);
  const [dropping, setDropping] = useState(false);
  // A toast about transfers goes once they have all ended.
  const [toast, setToast] = useState<{ text: string; transfers?: readonly number[] } | null>(null);
  const [viewOnly, setViewOnly] = useState(!session.controlAllowed);
  const [view, setView] = useState<View>({ scale: 1, tx: 0, ty: 0 });
  const [mode, setMode] = useState<TouchMode>(() => readMode(storage));

  // What the event listeners read; they are attached once.
  const live = useRef<ViewerLive>({ viewOnly, hasFrame: false, mobile, active, mouseOver: false });
  live.current.viewOnly = viewOnly;
  live.current.mobile = mobile;
  live.current.active = active;
  const remote = useRef({ x: 0, y: 0, visible: false });
  const held = useRef(new HeldInput()).current;
  const typing = useRef(new KeyboardText(held)).current;
  // The stage's keys go through this field: an input method composes only in something editable.
  const keyField = useRef<HTMLTextAreaElement>(null);
  const queueRef = useRef<InputQueue | null>(null);
  if (!queueRef.current) {
    queueRef.current = new InputQueue((events) => sendInput(tab, events), {
      request: (cb) => requestAnimationFrame(cb),
      cancel: (h) => cancelAnimationFrame(h),
    });
  }
  const queue = queueRef.current;
  const push = (r: InputDto) => queue.push(r);
  const say = (text: string) => setToast({ text });

  const releaseAll = () => {
    for (const r of held.releaseAll()) queue.push(r);
  };

  const onKey = (e: KeyboardEvent) => {
    if (live.current.viewOnly) return;
    const out = typing.key(e);
    if (out.prevent) e.preventDefault();
    for (const r of out.records) queue.push(r);
    // After the text the key inserts, if any (in the same task as the key).
    if (out.pending) setTimeout(() => {
      for (const r of typing.settle()) queue.push(r);
    });
  };
  // Composed and committed text; the field keeps nothing once a text went out.
  const onText = (e: Event) => {
    const ev = e as Partial<InputEvent> & { type: string };
    const out = live.current.viewOnly ? typing.reset() : typing.text({ type: ev.type, data: ev.data, inputType: ev.inputType, isComposing: ev.isComposing });
    for (const r of out) queue.push(r);
    if (!typing.inComposition && keyField.current) keyField.current.value = '';
  };

  const mapPoint = (clientX: number, clientY: number): PicturePoint | null => {
    const c = canvas.current;
    if (!c || c.width === 0 || c.height === 0) return null;
    return mapToPicture(c.getBoundingClientRect(), c.width, c.height, clientX, clientY);
  };

  const placeCursor = () => {
    const box = cursorBox.current;
    const c = canvas.current;
    const s = stage.current;
    if (!box || !c || !s) return;
    const r = remote.current;
    if (!r.visible || (!live.current.mobile && live.current.mouseOver) || c.width === 0) {
      box.hidden = true;
      native.changed();
      return;
    }
    const pic = pictureRect(c.getBoundingClientRect(), c.width, c.height);
    const sr = s.getBoundingClientRect();
    box.style.left = `${pic.left + r.x * pic.width - sr.left}px`;
    box.style.top = `${pic.top + r.y * pic.height - sr.top}px`;
    box.hidden = false;
    native.changed();
  };

  const firstFrame = () => {
    live.current.hasFrame = true;
    placeCursor();
  };

  // In the program's own window the window draws the picture; the canvas keeps its place.
  const native = useNativePicture({
    tab,
    enabled: session.nativePicture === true,
    active,
    stage,
    canvas,
    bindPicture: (h) => props.bindPicture?.(h),
    cursor: () => {
      const r = remote.current;
      const shown = r.visible && live.current.hasFrame && (live.current.mobile || !live.current.mouseOver);
      return shown ? { x: r.x, y: r.y } : null;
    },
    onFrame: () => {
      if (!live.current.hasFrame) firstFrame();
    },
    onStats: setStats,
  });

  const gesturesRef = useRef<TouchGestures | null>(null);
  if (!gesturesRef.current) {
    gesturesRef.current = new TouchGestures({
      point: (x, y) => {
        const sr = stage.current?.getBoundingClientRect();
        const p = sr ? mapPoint(x + sr.left, y + sr.top) : null;
        if (!p || !p.inside) return null;
        held.last = { x: p.x, y: p.y };
        return { x: p.x, y: p.y };
      },
      videoSize: () => {
        const c = canvas.current;
        if (!c || c.width === 0) return null;
        const s = Math.min(c.offsetWidth / c.width, c.offsetHeight / c.height);
        return { width: c.width * s, height: c.height * s };
      },
      enabled: () => !live.current.viewOnly && live.current.hasFrame,
      send: (r) => queue.push(r),
      cursor: (x, y) => {
        remote.current = { x, y, visible: true };
        placeCursor();
      },
      view: (v) => {
        setView(v);
        requestAnimationFrame(placeCursor);
      },
      haptic: () => navigator.vibrate?.(20),
      now: () => performance.now(),
      setTimer: (cb, ms) => setTimeout(cb, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
  }
  const gestures = gesturesRef.current;
  gestures.mode = mode;

  // The partner's pointer, whichever path draws the picture.
  useEffect(() => {
    props.bindCursor((c) => {
      remote.current = { x: c.x ?? remote.current.x, y: c.y ?? remote.current.y, visible: c.visible };
      if (c.visible && c.x !== null && c.y !== null) gestures.syncCursor(c.x, c.y);
      placeCursor();
    });
    return () => props.bindCursor(() => {});
  }, []);

  // The picture path.
  const pipelineRef = useCanvasPicture({
    tab,
    enabled: !session.nativePicture,
    canvas,
    bindVideo: props.bindVideo,
    active: () => live.current.active,
    hasFrame: () => live.current.hasFrame,
    onFirstFrame: firstFrame,
    onStats: setStats,
    onUnsupported: setUnsupported,
  });

  // Input capture on the canvas and the window.
  usePointerInput({
    canvas,
    stage,
    keyField,
    live: live.current,
    held,
    typing,
    queue,
    gestures,
    mapPoint,
    placeCursor,
    releaseAll,
    onText,
  });

  // Shown and hidden.
  const firstActive = useRef(true);
  useEffect(() => {
    pipelineRef.current?.setActive(active);
    if (firstActive.current) {
      firstActive.current = false;
      return;
    }
    if (active) stage.current?.focus();
    else releaseAll();
  }, [active]);

  useEffect(() => {
    requestAnimationFrame(placeCursor);
  }, [view]);

  // The first-time tip of touch mode.
  useEffect(() => {
    if (mobile && takeFirstTip(storage)) say(TOUCHPAD_TIP);
  }, [mobile]);

  // The viewer's own toast goes by itself.
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast((cur) => (cur === toast ? null : cur)), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  useEffect(() => {
    if (toast?.transfers && allEnded(props.transfers, toast.transfers)) setToast((cur) => (cur === toast ? null : cur));
  }, [toast, props.transfers]);

  // Files: the panel and dropping need control and the partner's file access.
  const canFiles = session.controlAllowed && props.fileAccess;
  useEffect(() => {
    if (!canFiles && panel === 'files') setPanel(null);
  }, [canFiles]);

  const upload = async (paths: string[]) => {
    if (paths.length === 0) return;
    try {
      const sent = await uploadFiles(tab, paths);
      for (const t of sent) props.onTransferPending(t.id, t.name, false);
      if (sent.length === 0) say('Nothing to send (empty folder)');
      else setToast({ text: `Sending ${countOf(sent.length, 'file', 'files')} to ${peerName}`, transfers: sent.map((t) => t.id) });
    } catch (err) {
      say(errorText(err));
    }
  };

  useEffect(() => {
    if (!canFiles || !active) return;
    let unlisten: (() => void) | null = null;
    let gone = false;
    onDragDrop((e) => {
      if (e.type === 'enter' || e.type === 'over') setDropping(true);
      else if (e.type === 'leave') setDropping(false);
      else {
        setDropping(false);
        void upload(e.paths);
      }
    }).then(
      (u) => {
        if (gone) u();
        else unlisten = u;
      },
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
      setDropping(false);
    };
  }, [canFiles, active]);

  // Chat: the count of partner lines not seen, and a toast for a line while the panel is closed.
  const lastLine = props.chat.at(-1) ?? null;
  const seen = useRef(0);
  if (panel === 'chat') seen.current = lastSeq(props.chat);
  const unread = unreadAfter(props.chat, seen.current);
  const toasted = useRef(lastSeq(props.chat));
  useEffect(() => {
    if (!lastLine || lastLine.seq <= toasted.current) return;
    toasted.current = lastLine.seq;
    if (!lastLine.mine && panel !== 'chat') say(`${peerName}: ${lastLine.text}`);
  }, [lastLine]);

  // After a choice in the toolbar the keys belong to the remote computer again.
  const focusStage = () => stage.current?.focus();

  const closePanel = () => {
    setPanel(null);
    focusStage();
  };

  const toggleViewOnly = () => {
    if (!session.controlAllowed) return;
    releaseAll();
    setViewOnly(!viewOnly);
    live.current.viewOnly = !viewOnly;
    stage.current?.focus();
  };

  const toggleMode = () => {
    const next: TouchMode = mode === 'touchpad' ? 'direct' : 'touchpad';
    setMode(next);
    writeMode(storage, next);
    say(next === 'touchpad' ? TOUCHPAD_TIP : DIRECT_TIP);
  };

  const overlay = unsupported ? NO_WEBCODECS : props.notice;
  const shownToast = toast?.text ?? props.info;
  const zoomed = view.scale > 1;

  return (
    <div class={mobile ? 'viewer mobile' : 'viewer'}>
      <ViewerToolbar
        session={session}
        mobile={mobile}
        android={props.android}
        viewOnly={viewOnly}
        onToggleViewOnly={toggleViewOnly}
        panel={panel}
        onPanel={setPanel}
        canFiles={canFiles}
        fileAccess={props.fileAccess}
        transfers={props.transfers}
        unread={unread}
        privacy={props.privacy}
        onRestart={props.onRestart}
        send={push}
        toast={say}
        focusStage={focusStage}
        call={props.call}
        updateCall={props.updateCall}
        callActions={props.callActions}
        zoomed={zoomed}
        onFit={() => gestures.resetView()}
        stats={stats}
        onDisconnect={props.onDisconnect}
      />
      <div class="viewer-body">
      <div
        class={viewOnly ? 'stage' : 'stage controlling'}
        ref={stage}
        tabIndex={0}
        onFocus={(e) => {
          if (e.target === stage.current && !live.current.mobile) keyField.current?.focus();
        }}
        onKeyDown={onKey}
        onKeyUp={onKey}
      >
        <textarea
          ref={keyField}
          class="stage-keys"
          tabIndex={-1}
          aria-label={`Keyboard of ${peerName}`}
          autocomplete="off"
          spellcheck={false}
        />
        <canvas
          ref={canvas}
          style={zoomed ? { transform: `translate(${view.tx}px, ${view.ty}px) scale(${view.scale})` } : undefined}
        />
        <RemoteCursor box={cursorBox} />
        {overlay && <div class="overlay">{overlay}</div>}
        {dropping && panel !== 'files' && <div class="drop-overlay">Drop to send to {peerName}</div>}
      </div>
      {panel === 'files' && (
        <FilePanel
          tab={tab}
          peer={peerName}
          upload={(paths) => void upload(paths)}
          dropping={dropping}
          transfers={props.transfers}
          onPending={props.onTransferPending}
          onClear={props.onClearTransfers}
          onClose={closePanel}
        />
      )}
      {panel === 'chat' && (
        <aside class="file-panel chat-panel">
          <div class="file-panel-head">
            <span>Chat with {peerName}</span>
            <span class="spacer" />
            <button type="button" class="ghost small-btn" title="Close" onClick={closePanel}>
              ✕
            </button>
          </div>
          <ChatPanel lines={props.chat} peer={peerName} send={props.onSendChat} autoFocus />
        </aside>
      )}
      </div>
      {mobile && session.controlAllowed && !viewOnly && <PhoneKeys send={push} mode={mode} onToggleMode={toggleMode} />}
      {shownToast && (
        <div
          class="toast"
          role="status"
          onClick={() => {
            if (toast) setToast(null);
            else props.onDismissInfo();
          }}
        >
          {shownToast}
        </div>
      )}
    </div>
  );
}
