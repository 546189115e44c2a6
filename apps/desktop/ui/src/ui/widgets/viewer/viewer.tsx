import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../../bridge.ts';
import { sendControl, sendInput, uploadFiles, type CallActions } from '../../../commands.ts';
import type { CallState } from '../../../logic/call.ts';
import { lastSeq, unreadAfter, type ChatLine } from '../../../logic/chat.ts';
import { countOf } from '../../../logic/format.ts';
import { buttonChange, HeldInput, InputQueue, mapToPicture, wheelDelta, type PicturePoint } from '../../../logic/input.ts';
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
import { noStats, pictureRect, statsText, VideoPipeline, type Stats } from '../../../logic/viewer.ts';
import { prefs } from '../../../prefs.ts';
import { onDragDrop } from '../../../services.ts';
import type { Connected, InputDto } from '../../../types.ts';
import { CallBar } from '../callbar.tsx';
import { ChatPanel } from '../chat.tsx';
import { Emblem } from '../emblem.tsx';
import { ActionsMenu } from './actions.tsx';
import { RemoteCursor } from './cursor.tsx';
import { FilePanel } from './filepanel.tsx';
import { useNativePicture } from './nativepicture.ts';
import type { PictureEvent } from '../../../logic/picture.ts';
import { PhoneKeys } from './phonekeys.tsx';
import { useToolbarRows } from './toolbar-rows.ts';

export const NO_WEBCODECS = "This system's web view does not support WebCodecs video decoding.";
const TOAST_MS = 7000;
const PICTURE_RETRY_MS = 1000;
const MAX_PICTURE_TRIES = 5;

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
  const [quality, setQuality] = useState(0);
  const [display, setDisplay] = useState(session.activeDisplay);
  const [panel, setPanel] = useState<null | 'files' | 'chat'>(null);
  const [dropping, setDropping] = useState(false);
  // A toast about transfers goes once they have all ended.
  const [toast, setToast] = useState<{ text: string; transfers?: readonly number[] } | null>(null);
  const [viewOnly, setViewOnly] = useState(!session.controlAllowed);
  const [view, setView] = useState<View>({ scale: 1, tx: 0, ty: 0 });
  const [mode, setMode] = useState<TouchMode>(() => readMode(storage));

  // What the event listeners read; they are attached once.
  const live = useRef({ viewOnly, hasFrame: false, mobile, active, mouseOver: false });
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
      if (live.current.hasFrame) return;
      live.current.hasFrame = true;
      placeCursor();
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

  // The picture path.
  const pipelineRef = useRef<VideoPipeline | null>(null);
  useEffect(() => {
    props.bindCursor((c) => {
      remote.current = { x: c.x ?? remote.current.x, y: c.y ?? remote.current.y, visible: c.visible };
      if (c.visible && c.x !== null && c.y !== null) gestures.syncCursor(c.x, c.y);
      placeCursor();
    });
    if (session.nativePicture) return () => props.bindCursor(() => {});
    if (typeof VideoDecoder === 'undefined') {
      setUnsupported(true);
      return () => props.bindCursor(() => {});
    }
    // WebKitGTK at times draws nothing of a decoded frame, and on a still screen no later frame
    // covers it: the first frame at a new size is checked (a decoded picture is opaque) and a key
    // frame asked for until one shows.
    let unseen = false;
    let tries = 0;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const checkPicture = () => {
      const ctx = canvas.current?.getContext('2d');
      if (!unseen || !ctx) return;
      if (ctx.getImageData(0, 0, 1, 1).data[3] !== 0) {
        unseen = false;
        return;
      }
      if (retry !== null || tries >= MAX_PICTURE_TRIES) return;
      tries++;
      pipeline.requestKeyframe();
      retry = setTimeout(() => {
        retry = null;
        checkPicture();
      }, PICTURE_RETRY_MS);
    };
    const draw = (frame: VideoFrame) => {
      try {
        const c = canvas.current;
        const ctx = c?.getContext('2d');
        if (c && ctx) {
          if (c.width !== frame.displayWidth || c.height !== frame.displayHeight) {
            c.width = frame.displayWidth;
            c.height = frame.displayHeight;
            unseen = true;
            tries = 0;
          }
          ctx.drawImage(frame, 0, 0);
          checkPicture();
          if (!live.current.hasFrame) {
            live.current.hasFrame = true;
            placeCursor();
            // The size at once; the rates follow at the next tick.
            setStats((s) => ({ ...s, width: c.width, height: c.height }));
          }
        }
      } finally {
        frame.close();
        pipeline.countFrame();
      }
    };
    const pipeline = new VideoPipeline({
      makeDecoder: (onError) => {
        const d = new VideoDecoder({ output: draw, error: onError });
        return {
          get state() {
            return d.state;
          },
          get decodeQueueSize() {
            return d.decodeQueueSize;
          },
          configure: (config) => d.configure(config),
          // The chunk takes the packet's bytes as they are, a view on the received message.
          decode: (chunk) => d.decode(new EncodedVideoChunk(chunk)),
          close: () => d.close(),
        };
      },
      isSupported: async (codec, codedWidth, codedHeight) =>
        (await VideoDecoder.isConfigSupported({ codec, codedWidth, codedHeight, optimizeForLatency: true })).supported === true,
      now: () => performance.now(),
      sendKeyframeRequest: () => void sendControl(tab, 'keyframe', 0).catch(() => {}),
      onUnsupported: setUnsupported,
      log: (message, err) => console.warn(message, err ?? ''),
    });
    pipeline.active = live.current.active;
    pipelineRef.current = pipeline;
    pipeline.start();
    props.bindVideo((packet) => pipeline.handle(packet));
    const timer = setInterval(() => {
      const { frames, bytes } = pipeline.takeCounters();
      // Before the first picture the canvas holds the element's default size, not the partner's.
      const c = live.current.hasFrame ? canvas.current : null;
      setStats({ fps: frames, kbps: Math.round((bytes * 8) / 1000), width: c?.width ?? 0, height: c?.height ?? 0 });
    }, 1000);
    return () => {
      clearInterval(timer);
      if (retry !== null) clearTimeout(retry);
      props.bindVideo(() => {});
      pipeline.close();
      props.bindCursor(() => {});
    };
  }, []);

  // Input capture on the canvas and the window.
  useEffect(() => {
    const c = canvas.current;
    const s = stage.current;
    if (!c || !s) return;
    const usable = (e: PointerEvent): PicturePoint | null => {
      if (live.current.viewOnly || !live.current.hasFrame) return null;
      const p = mapPoint(e.clientX, e.clientY);
      if (!p || (!p.inside && held.buttons.length === 0)) return null;
      held.last = { x: p.x, y: p.y };
      return p;
    };
    // Moves and the release outside the canvas still arrive; an untracked pointer has nothing to capture.
    const capture = (e: PointerEvent) => {
      try {
        c.setPointerCapture(e.pointerId);
      } catch {
        // not an active pointer
      }
    };
    const stagePoint = (e: PointerEvent) => {
      const r = s.getBoundingClientRect();
      return { x: e.clientX - r.left, y: e.clientY - r.top };
    };
    // A press or release of a mouse or pen button, whichever pointer event brought it.
    const onButton = (e: PointerEvent, button: number, down: boolean) => {
      s.focus();
      const p = usable(e);
      if (!p) return;
      e.preventDefault();
      if (down) capture(e);
      for (const r of held.button(button, down, p.x, p.y)) queue.push(r);
    };
    const onDown = (e: PointerEvent) => {
      if (e.pointerType === 'touch') {
        e.preventDefault();
        capture(e);
        const p = stagePoint(e);
        gestures.down(e.pointerId, p.x, p.y);
        return;
      }
      onButton(e, e.button, true);
    };
    const onMove = (e: PointerEvent) => {
      if (e.pointerType === 'touch') {
        const p = stagePoint(e);
        gestures.move(e.pointerId, p.x, p.y);
        return;
      }
      // The page may not announce a pointer that was already over the canvas when it appeared.
      if (e.pointerType === 'mouse' && !live.current.mouseOver) onEnter(e);
      // A second button pressed or released while another is held comes as a move.
      const change = buttonChange(e);
      if (change) {
        onButton(e, change.button, change.down);
        return;
      }
      const p = usable(e);
      if (p) queue.push({ t: 'move', x: p.x, y: p.y });
    };
    const onUp = (e: PointerEvent) => {
      if (e.pointerType === 'touch') {
        e.preventDefault();
        const p = stagePoint(e);
        gestures.up(e.pointerId, p.x, p.y);
        return;
      }
      onButton(e, e.button, false);
    };
    // The releases of a cancelled pen or mouse never come.
    const onCancel = (e: PointerEvent) => {
      if (e.pointerType === 'touch') gestures.cancel();
      else for (const r of held.releaseButtons()) queue.push(r);
    };
    const onEnter = (e: PointerEvent) => {
      if (e.pointerType !== 'mouse') return;
      live.current.mouseOver = true;
      placeCursor();
    };
    const onLeave = (e: PointerEvent) => {
      if (e.pointerType !== 'mouse') return;
      live.current.mouseOver = false;
      placeCursor();
    };
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      if (live.current.viewOnly || !live.current.hasFrame) return;
      const p = mapPoint(e.clientX, e.clientY);
      if (!p || !p.inside) return;
      const { dx, dy } = wheelDelta(e);
      queue.push({ t: 'wheel', x: p.x, y: p.y, dx, dy });
    };
    const noMenu = (e: Event) => e.preventDefault();
    const onHidden = () => {
      if (document.visibilityState === 'hidden') releaseAll();
    };
    c.addEventListener('pointerdown', onDown);
    c.addEventListener('pointermove', onMove);
    c.addEventListener('pointerup', onUp);
    c.addEventListener('pointercancel', onCancel);
    c.addEventListener('pointerenter', onEnter);
    c.addEventListener('pointerleave', onLeave);
    c.addEventListener('wheel', onWheel, { passive: false });
    c.addEventListener('contextmenu', noMenu);
    window.addEventListener('blur', releaseAll);
    window.addEventListener('pagehide', releaseAll);
    document.addEventListener('visibilitychange', onHidden);
    // Keys go to whatever takes the focus next (a dialog, a field, a toolbar control), so their
    // releases would never reach the remote computer. The stage and its key field pass the focus
    // between them.
    const onFocusOut = (e: FocusEvent) => {
      if (e.relatedTarget instanceof Node && s.contains(e.relatedTarget)) return;
      for (const r of typing.reset()) queue.push(r);
      releaseAll();
    };
    s.addEventListener('focusout', onFocusOut);
    // Not every engine has the handler properties these names need in a component.
    const f = keyField.current;
    const textEvents = ['compositionstart', 'compositionend', 'input'];
    for (const t of textEvents) f?.addEventListener(t, onText);
    const sizes = new ResizeObserver(() => placeCursor());
    sizes.observe(s);
    s.focus();
    return () => {
      c.removeEventListener('pointerdown', onDown);
      c.removeEventListener('pointermove', onMove);
      c.removeEventListener('pointerup', onUp);
      c.removeEventListener('pointercancel', onCancel);
      c.removeEventListener('pointerenter', onEnter);
      c.removeEventListener('pointerleave', onLeave);
      c.removeEventListener('wheel', onWheel);
      c.removeEventListener('contextmenu', noMenu);
      window.removeEventListener('blur', releaseAll);
      window.removeEventListener('pagehide', releaseAll);
      document.removeEventListener('visibilitychange', onHidden);
      s.removeEventListener('focusout', onFocusOut);
      for (const t of textEvents) f?.removeEventListener(t, onText);
      sizes.disconnect();
      gestures.cancel();
      releaseAll();
      queue.dispose();
    };
  }, []);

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

  const toolbar = useRef<HTMLDivElement>(null);
  const twoRows = useToolbarRows(toolbar, !mobile);

  const activeTransfers = props.transfers.filter((t) => t.status === 'active').length;
  const filesTitle = !session.controlAllowed
    ? 'Your partner allowed viewing only'
    : !props.fileAccess
      ? 'Your partner turned off file access'
      : 'Send and receive files';
  const overlay = unsupported ? NO_WEBCODECS : props.notice;
  const shownToast = toast?.text ?? props.info;
  const zoomed = view.scale > 1;

  return (
    <div class={mobile ? 'viewer mobile' : 'viewer'}>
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
          onClick={toggleViewOnly}
        >
          {viewOnly ? 'View only' : 'Controlling'}
        </button>
        <button
          type="button"
          class={panel === 'files' ? 'active' : ''}
          disabled={!canFiles}
          title={filesTitle}
          onClick={() => setPanel(panel === 'files' ? null : 'files')}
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
            send={push}
            onRestart={props.onRestart}
            toast={say}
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
            onClick={() => setPanel(panel === 'chat' ? null : 'chat')}
          >
            {`Chat${unread > 0 ? ` (${unread})` : ''}`}
          </button>
        )}
        <CallBar
          call={props.call}
          update={props.updateCall}
          actions={props.callActions}
          peer={peerName}
          mobile={mobile}
          android={props.android}
          onError={say}
          focusAfter={focusStage}
        />
        {zoomed && (
          <button type="button" title="Show the whole screen" onClick={() => gestures.resetView()}>
            Fit
          </button>
        )}
        <span class="muted small mono stats tb-end">{statsText(stats)}</span>
        <button type="button" class="danger tb-end" onClick={props.onDisconnect}>
          Disconnect
        </button>
      </div>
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
