// The picture drawn by the program's own window instead of the page: where the page wants it,
// which of the page's own boxes it must leave uncovered, and the figures the window reports.
// Free of the DOM: the rectangles and the sending come in from the page.

import type { Rect, Stats } from './viewer.ts';

/** Where a tab's picture goes, in the page's CSS pixels; the window fits the picture inside `element`. */
export interface PictureReport {
  shown: boolean;
  element?: Rect;
  clip?: Rect;
  overlays?: Rect[];
  /** The partner's pointer as fractions of the picture, while the page would show it. */
  cursor?: { x: number; y: number } | null;
}

/** The window's "picture" record: the picture's size and what came in the last `ms`. */
export interface PictureEvent {
  kind: 'picture';
  width: number;
  height: number;
  frames: number;
  bytes: number;
  ms: number;
}

const area = (r: Rect) => Math.max(0, r.width) * Math.max(0, r.height);

function intersect(a: Rect, b: Rect): Rect | null {
  const left = Math.max(a.left, b.left);
  const top = Math.max(a.top, b.top);
  const right = Math.min(a.left + a.width, b.left + b.width);
  const bottom = Math.min(a.top + a.height, b.top + b.height);
  return right > left && bottom > top ? { left, top, width: right - left, height: bottom - top } : null;
}

const inside = (a: Rect, b: Rect) =>
  a.left >= b.left && a.top >= b.top && a.left + a.width <= b.left + b.width && a.top + a.height <= b.top + b.height;

/**
 * The page's boxes that lie over the stage, cut to it: boxes inside another are left out, so a
 * menu with its items gives one box.
 */
export function overlayBoxes(stage: Rect, candidates: readonly Rect[]): Rect[] {
  const cut = candidates.map((c) => intersect(c, stage)).filter((c): c is Rect => c !== null && area(c) > 0);
  cut.sort((a, b) => area(b) - area(a));
  const kept: Rect[] = [];
  for (const c of cut) if (!kept.some((k) => inside(c, k))) kept.push(c);
  return kept;
}

const box = (r: Rect) => ({ x: r.left, y: r.top, width: r.width, height: r.height });

/** The report as the window reads it: boxes as {x, y, width, height}. */
export function reportJson(tab: number, r: PictureReport): Record<string, unknown> {
  if (!r.shown || !r.element || !r.clip) return { tab, shown: false };
  return {
    tab,
    shown: true,
    element: box(r.element),
    clip: box(r.clip),
    overlays: (r.overlays ?? []).map(box),
    cursor: r.cursor ?? null,
  };
}

/** The toolbar's figures from one of the window's records (null: nothing to show yet). */
export function pictureStats(e: PictureEvent): Stats | null {
  if (e.ms <= 0) return null;
  return {
    fps: Math.round((e.frames * 1000) / e.ms),
    kbps: Math.round((e.bytes * 8) / e.ms),
    width: e.width,
    height: e.height,
  };
}

/**
 * Sends reports one at a time: while one is on its way only the latest waits, and a report the
 * same as the last one sent goes nowhere.
 */
export class ReportQueue {
  private inFlight = false;
  private waiting: string | null = null;
  private last: string | null = null;

  constructor(private readonly send: (report: Record<string, unknown>) => Promise<unknown>) {}

  push(report: Record<string, unknown>): void {
    const text = JSON.stringify(report);
    if (this.inFlight) {
      this.waiting = text;
      return;
    }
    if (text === this.last) return;
    this.go(text);
  }

  /** The next report goes out even if it is the same as the last (the window lost it). */
  forget(): void {
    this.last = null;
  }

  private go(text: string): void {
    this.inFlight = true;
    this.last = text;
    this.send(JSON.parse(text) as Record<string, unknown>)
      .catch(() => {
        this.last = null;
      })
      .finally(() => {
        this.inFlight = false;
        const next = this.waiting;
        this.waiting = null;
        if (next !== null && next !== this.last) this.go(next);
      });
  }
}
