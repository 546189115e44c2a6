// Fingers on the viewer turned into mouse input, zoom and pan, and the soft keys' typing rules.
// Pure steps: time, timers and the page come in through the callbacks.
import type { InputDto } from '../types.ts';

export const SLOP_PX = 10;
export const TAP_MS = 280;
export const LONG_PRESS_MS = 500;
export const TWO_TAP_MS = TAP_MS * 1.5;
export const TWO_TAP_TRAVEL_PX = SLOP_PX * 2;
export const MAX_ZOOM = 4;
const ZOOM_RESET = 1.01;
const ZOOM_STEP = 0.01;
const SCROLL_FACTOR = 2;

export type TouchMode = 'touchpad' | 'direct';

export interface Pt {
  x: number;
  y: number;
}

export interface View {
  scale: number;
  tx: number;
  ty: number;
}

export interface GestureHost {
  /** A stage-relative point as picture fractions when it lies inside the picture, else null. */
  point(x: number, y: number): Pt | null;
  /** The picture's drawn size at zoom 1, or null before the first frame. */
  videoSize(): { width: number; height: number } | null;
  enabled(): boolean;
  send(record: InputDto): void;
  cursor(x: number, y: number): void;
  view(v: View): void;
  haptic(): void;
  now(): number;
  setTimer(cb: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

type State =
  | { kind: 'idle' }
  | { kind: 'pending'; start: Pt; last: Pt; t0: number; timer: unknown }
  | { kind: 'pointing'; last: Pt }
  | { kind: 'drag'; last: Pt }
  | { kind: 'two'; mid: Pt; dist: number; t0: number; travel: number }
  | { kind: 'longPressed' };

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
const dist = (a: Pt, b: Pt) => Math.hypot(a.x - b.x, a.y - b.y);
const midpoint = (a: Pt, b: Pt): Pt => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });

export class TouchGestures {
  pointers = new Map<number, Pt>();
  state: State = { kind: 'idle' };
  v: View = { scale: 1, tx: 0, ty: 0 };
  cur: Pt = { x: 0.5, y: 0.5 };
  mode: TouchMode = 'touchpad';
  /** Where a gesture holds button 0 down on the remote computer, or null. */
  private held: Pt | null = null;

  constructor(private readonly host: GestureHost) {}

  // Sending

  private click(button: number, at: Pt): void {
    this.host.send({ t: 'move', x: at.x, y: at.y });
    this.host.send({ t: 'button', x: at.x, y: at.y, button, down: true });
    this.host.send({ t: 'button', x: at.x, y: at.y, button, down: false });
  }

  private press(at: Pt): void {
    this.host.send({ t: 'button', x: at.x, y: at.y, button: 0, down: true });
    this.held = { ...at };
  }

  /** The up of a held button 0; where the finger gives no position, the last one sent. */
  private unpress(at: Pt | null): void {
    if (!this.held) return;
    const p = at ?? this.held;
    this.host.send({ t: 'button', x: p.x, y: p.y, button: 0, down: false });
    this.held = null;
  }

  private pad(p: Pt): void {
    const s = this.state;
    if (s.kind !== 'pointing' && s.kind !== 'drag') return;
    const d = { x: p.x - s.last.x, y: p.y - s.last.y };
    s.last = p;
    const size = this.host.videoSize();
    if (!size || !this.host.enabled()) return;
    const gain = 1.4 * (1 + 0.012 * Math.hypot(d.x, d.y));
    this.cur = {
      x: clamp01(this.cur.x + (d.x * gain) / (size.width * this.v.scale)),
      y: clamp01(this.cur.y + (d.y * gain) / (size.height * this.v.scale)),
    };
    this.host.send({ t: 'move', x: this.cur.x, y: this.cur.y });
    if (this.held) this.held = { ...this.cur };
    this.host.cursor(this.cur.x, this.cur.y);
  }

  private clickAtCursor(button: number, p: Pt | null): void {
    if (!this.host.enabled()) return;
    if (this.mode === 'touchpad') {
      this.click(button, this.cur);
      return;
    }
    const at = p ? this.host.point(p.x, p.y) : null;
    if (at) this.click(button, at);
  }

  private release(): void {
    if (this.mode === 'touchpad') {
      // A button a gesture pressed is released even when input was turned off meanwhile.
      this.unpress(this.cur);
      return;
    }
    const first = this.pointers.values().next();
    this.directRelease(first.done ? null : first.value);
  }

  private directMove(p: Pt): void {
    if (!this.host.enabled()) return;
    const at = this.host.point(p.x, p.y);
    if (!at) return;
    this.host.send({ t: 'move', x: at.x, y: at.y });
    if (this.held) this.held = at;
  }

  private directPress(p: Pt): void {
    if (!this.host.enabled()) return;
    const at = this.host.point(p.x, p.y);
    if (!at) return;
    this.host.send({ t: 'move', x: at.x, y: at.y });
    this.press(at);
  }

  private directRelease(p: Pt | null): void {
    const at = p ? this.host.point(p.x, p.y) : null;
    this.unpress(at);
  }

  private directClick(p: Pt, button: number): void {
    if (!this.host.enabled()) return;
    const at = this.host.point(p.x, p.y);
    if (at) this.click(button, at);
  }

  // Zoom

  zoomAround(c: Pt, f: number): void {
    const old = this.v.scale;
    const scale = Math.min(MAX_ZOOM, Math.max(1, old * f));
    const k = scale / old;
    this.setView({ scale, tx: c.x - (c.x - this.v.tx) * k, ty: c.y - (c.y - this.v.ty) * k });
  }

  setView(v: View): void {
    this.v = v.scale <= ZOOM_RESET ? { scale: 1, tx: 0, ty: 0 } : v;
    this.host.view(this.v);
  }

  resetView(): void {
    this.setView({ scale: 1, tx: 0, ty: 0 });
  }

  syncCursor(x: number, y: number): void {
    if (this.state.kind === 'idle') this.cur = { x, y };
  }

  private clearPending(): void {
    if (this.state.kind === 'pending') this.host.clearTimer(this.state.timer);
  }

  // Fingers

  down(id: number, x: number, y: number): void {
    this.pointers.set(id, { x, y });
    const n = this.pointers.size;
    if (n === 1) {
      const start = { x, y };
      const timer = this.host.setTimer(() => this.longPress(start), LONG_PRESS_MS);
      this.state = { kind: 'pending', start, last: start, t0: this.host.now(), timer };
    } else if (n === 2) {
      this.clearPending();
      if (this.state.kind === 'drag') this.release();
      const [a, b] = [...this.pointers.values()];
      this.state = { kind: 'two', mid: midpoint(a, b), dist: dist(a, b), t0: this.host.now(), travel: 0 };
    }
  }

  move(id: number, x: number, y: number): void {
    if (!this.pointers.has(id)) return;
    const p = { x, y };
    this.pointers.set(id, p);
    const s = this.state;
    switch (s.kind) {
      case 'pending':
        if (dist(p, s.start) <= SLOP_PX) return;
        this.host.clearTimer(s.timer);
        if (this.mode === 'touchpad') {
          this.state = { kind: 'pointing', last: s.start };
          this.pad(p);
        } else {
          this.directPress(s.start);
          this.state = { kind: 'drag', last: p };
          this.directMove(p);
        }
        return;
      case 'pointing':
        this.pad(p);
        return;
      case 'drag':
        if (this.mode === 'touchpad') this.pad(p);
        else {
          s.last = p;
          this.directMove(p);
        }
        return;
      case 'two': {
        if (this.pointers.size < 2) return;
        const [a0, b0] = [...this.pointers.values()];
        const a = midpoint(a0, b0);
        const f = dist(a0, b0);
        const m = a.x - s.mid.x;
        const n = a.y - s.mid.y;
        const ratio = s.dist === 0 ? 1 : f / s.dist;
        if (Math.abs(ratio - 1) > ZOOM_STEP) this.zoomAround(a, ratio);
        if (this.v.scale > ZOOM_RESET) {
          this.setView({ ...this.v, tx: this.v.tx + m, ty: this.v.ty + n });
        } else if ((m !== 0 || n !== 0) && this.host.enabled()) {
          const at = this.mode === 'touchpad' ? this.cur : this.host.point(a.x, a.y);
          if (at) this.host.send({ t: 'wheel', x: at.x, y: at.y, dx: -m * SCROLL_FACTOR, dy: -n * SCROLL_FACTOR });
        }
        s.travel += Math.hypot(m, n) + Math.abs(f - s.dist);
        s.mid = a;
        s.dist = f;
        return;
      }
      default:
        return;
    }
  }

  up(id: number, x: number, y: number): void {
    if (!this.pointers.has(id)) return;
    this.pointers.delete(id);
    const s = this.state;
    switch (s.kind) {
      case 'pending':
        this.host.clearTimer(s.timer);
        if (this.mode === 'touchpad') {
          if (this.host.now() - s.t0 < TAP_MS) this.clickAtCursor(0, null);
        } else this.directClick(s.start, 0);
        this.state = { kind: 'idle' };
        return;
      case 'drag':
        if (this.mode === 'touchpad') this.release();
        else this.directRelease({ x, y });
        this.state = { kind: 'idle' };
        return;
      case 'two':
        if (this.pointers.size > 0) return;
        if (this.host.now() - s.t0 < TWO_TAP_MS && s.travel < TWO_TAP_TRAVEL_PX) this.clickAtCursor(2, s.mid);
        this.state = { kind: 'idle' };
        return;
      default:
        if (this.pointers.size === 0) this.state = { kind: 'idle' };
    }
  }

  private longPress(start: Pt): void {
    if (this.state.kind !== 'pending' || !this.host.enabled()) return;
    this.host.haptic();
    if (this.mode === 'touchpad') {
      this.press(this.cur);
      this.state = { kind: 'drag', last: this.state.last };
    } else {
      this.directClick(start, 2);
      this.state = { kind: 'longPressed' };
    }
  }

  cancel(): void {
    this.clearPending();
    if (this.state.kind === 'drag') this.release();
    // Whatever ended the touch, no button stays down on the remote computer.
    this.unpress(null);
    this.pointers.clear();
    this.state = { kind: 'idle' };
  }
}

export const TOUCHPAD_TIP =
  'Touchpad: slide to move the cursor · tap to click · two-finger tap to right-click · hold, then move to drag';
export const DIRECT_TIP = 'Direct: tap where you want to click · drag to drag · long-press to right-click';

/** The key code of a typed character for a shortcut, or null. */
export function charToCode(ch: string): string | null {
  const c = ch.toLowerCase();
  if (c >= 'a' && c <= 'z' && c.length === 1) return `Key${c.toUpperCase()}`;
  if (c >= '0' && c <= '9' && c.length === 1) return `Digit${c}`;
  const table: Record<string, string> = {
    ' ': 'Space',
    '-': 'Minus',
    '=': 'Equal',
    '[': 'BracketLeft',
    ']': 'BracketRight',
    ';': 'Semicolon',
    "'": 'Quote',
    ',': 'Comma',
    '.': 'Period',
    '/': 'Slash',
    '\\': 'Backslash',
    '`': 'Backquote',
  };
  return table[c] ?? null;
}

/** A key pressed and released with the armed modifiers around it. */
export function tapRecords(code: string, armed: readonly string[]): InputDto[] {
  const out: InputDto[] = [];
  for (const m of armed) out.push({ t: 'key', code: m, down: true });
  out.push({ t: 'key', code, down: true }, { t: 'key', code, down: false });
  for (const m of [...armed].reverse()) out.push({ t: 'key', code: m, down: false });
  return out;
}

export const SENTINEL = '\u200b';

/**
 * What one input into the hidden field sends. `disarm` tells whether the armed modifiers are used
 * up: every key tap uses them; plain text leaves an armed Shift alone.
 */
export function imeRecords(content: string, armed: readonly string[]): { records: InputDto[]; disarm: boolean } {
  if (!content.includes(SENTINEL)) return { records: tapRecords('Backspace', armed), disarm: true };
  const text = content.split(SENTINEL).join('');
  if (text === '') return { records: [], disarm: false };
  if (armed.some((m) => m !== 'ShiftLeft')) {
    const records: InputDto[] = [];
    for (const ch of text) {
      const code = charToCode(ch);
      if (code) records.push(...tapRecords(code, armed));
    }
    return { records, disarm: true };
  }
  const records: InputDto[] = [];
  let tapped = false;
  text.split('\n').forEach((piece, i) => {
    if (i > 0) {
      records.push(...tapRecords('Enter', armed));
      tapped = true;
    }
    if (piece !== '') records.push({ t: 'text', text: piece });
  });
  return { records, disarm: tapped };
}

const MODE_KEY = 'tervalon.touchMode';
const TIP_KEY = 'tervalon.touchTipSeen';

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readMode(storage: () => StorageLike): TouchMode {
  try {
    return storage().getItem(MODE_KEY) === 'direct' ? 'direct' : 'touchpad';
  } catch {
    return 'touchpad';
  }
}

export function writeMode(storage: () => StorageLike, mode: TouchMode): void {
  try {
    storage().setItem(MODE_KEY, mode);
  } catch {
    // A mode that is not kept falls back to the touchpad next time.
  }
}

/** True when the first-time tip is due; marks it shown. Without storage it is always due. */
export function takeFirstTip(storage: () => StorageLike): boolean {
  try {
    const s = storage();
    if (s.getItem(TIP_KEY) === '1') return false;
    s.setItem(TIP_KEY, '1');
    return true;
  } catch {
    return true;
  }
}
