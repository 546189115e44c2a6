// Input records of a session tab: the send queue, the mapping of page points onto the remote
// picture, wheel deltas and the bookkeeping of what is held down on the remote computer.
import type { InputDto } from '../types.ts';
import { pictureRect, type Rect } from './viewer.ts';

export interface FrameScheduler {
  request(cb: () => void): number;
  cancel(handle: number): void;
}

/**
 * Moves are coalesced to one per display frame; everything else is queued behind them, and the
 * queue goes out in batches with at most one call outstanding.
 */
export class InputQueue {
  private queue: InputDto[] = [];
  private inFlight = false;
  private pendingMove: InputDto | null = null;
  private raf = 0;

  constructor(
    private readonly send: (events: InputDto[]) => Promise<unknown>,
    private readonly frames: FrameScheduler,
  ) {}

  push(record: InputDto): void {
    if (record.t === 'move') {
      this.pendingMove = record;
      if (this.raf === 0) {
        this.raf = this.frames.request(() => {
          this.raf = 0;
          this.flushMove();
          this.pump();
        });
      }
      return;
    }
    this.flushMove();
    this.queue.push(record);
    this.pump();
  }

  /** Cancels the scheduled frame; a move still waiting for it is not sent. */
  dispose(): void {
    if (this.raf !== 0) this.frames.cancel(this.raf);
    this.raf = 0;
    this.pendingMove = null;
  }

  private flushMove(): void {
    if (this.pendingMove) {
      this.queue.push(this.pendingMove);
      this.pendingMove = null;
    }
  }

  private pump(): void {
    if (this.inFlight || this.queue.length === 0) return;
    const batch = this.queue;
    this.queue = [];
    this.inFlight = true;
    const settle = () => {
      this.inFlight = false;
      this.pump();
    };
    let call: Promise<unknown>;
    try {
      call = this.send(batch);
    } catch {
      settle();
      return;
    }
    call.then(settle, settle);
  }
}

export interface PicturePoint {
  x: number;
  y: number;
  inside: boolean;
}

/** A client point as fractions of the picture drawn fitted in `rect` from a bw × bh buffer. */
export function mapToPicture(rect: Rect, bw: number, bh: number, clientX: number, clientY: number): PicturePoint {
  const p = pictureRect(rect, bw, bh);
  const x = (clientX - p.left) / p.width;
  const y = (clientY - p.top) / p.height;
  return { x, y, inside: x >= 0 && x <= 1 && y >= 0 && y <= 1 };
}

const LINE_PX = 16;
const PAGE_PX = 800;

/** Wheel deltas in pixels: deltaMode 0 pixels, 1 lines, 2 pages. */
export function wheelDelta(e: { deltaX: number; deltaY: number; deltaMode: number }): { dx: number; dy: number } {
  const f = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? PAGE_PX : 1;
  return { dx: e.deltaX * f, dy: e.deltaY * f };
}

export const MODIFIER_CODES: ReadonlySet<string> = new Set([
  'ShiftLeft',
  'ShiftRight',
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'MetaLeft',
  'MetaRight',
]);

// Bits of PointerEvent.buttons by button number (left, middle, right, back, forward).
const BUTTON_BITS = [1, 4, 2, 8, 16];

/**
 * The button press or release a pointer event carries, or null. A press of a second button while
 * one is held (and every release but the last) comes as a pointermove whose `button` names the
 * button that changed; `buttons` then tells whether it went down or up.
 */
export function buttonChange(e: { type: string; button: number; buttons: number }): { button: number; down: boolean } | null {
  if (e.type === 'pointerdown') return { button: e.button, down: true };
  if (e.type === 'pointerup') return { button: e.button, down: false };
  if (e.type !== 'pointermove' || e.button < 0) return null;
  const bit = BUTTON_BITS[e.button];
  if (bit === undefined) return null;
  return { button: e.button, down: (e.buttons & bit) !== 0 };
}

/** The buttons and keys pressed on the remote computer through this viewer, in press order. */
export class HeldInput {
  buttons: number[] = [];
  keys: string[] = [];
  /** The last position given to the remote pointer, as fractions. */
  last = { x: 0.5, y: 0.5 };

  /** Records for a button change; an up of a button not held sends nothing. */
  button(button: number, down: boolean, x: number, y: number): InputDto[] {
    if (down) {
      if (!this.buttons.includes(button)) this.buttons.push(button);
    } else {
      const i = this.buttons.indexOf(button);
      if (i < 0) return [];
      this.buttons.splice(i, 1);
    }
    return [{ t: 'button', x, y, button, down }];
  }

  /**
   * Records for a key change. Releasing Command releases the other keys pressed with it first:
   * the host's system swallows their key-up while Command is down.
   */
  key(code: string, down: boolean): InputDto[] {
    if (down) {
      if (!this.keys.includes(code)) this.keys.push(code);
      return [{ t: 'key', code, down: true }];
    }
    const i = this.keys.indexOf(code);
    if (i < 0) return [];
    this.keys.splice(i, 1);
    const out: InputDto[] = [];
    if (code === 'MetaLeft' || code === 'MetaRight') {
      const others = this.keys.filter((k) => !MODIFIER_CODES.has(k));
      this.keys = this.keys.filter((k) => MODIFIER_CODES.has(k));
      for (const k of others) out.push({ t: 'key', code: k, down: false });
    }
    out.push({ t: 'key', code, down: false });
    return out;
  }

  /** The release of every held button at the last position, in press order. */
  releaseButtons(): InputDto[] {
    const out: InputDto[] = this.buttons.map((button) => ({ t: 'button', x: this.last.x, y: this.last.y, button, down: false }));
    this.buttons = [];
    return out;
  }

  /** The release of everything held: buttons at the last position, then keys, in press order. */
  releaseAll(): InputDto[] {
    const out = this.releaseButtons();
    for (const code of this.keys) out.push({ t: 'key', code, down: false });
    this.keys = [];
    return out;
  }
}
