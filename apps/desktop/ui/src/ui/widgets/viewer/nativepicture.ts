import { useEffect, useRef } from 'preact/hooks';
import type { RefObject } from 'preact';
import { placePicture } from '../../../commands.ts';
import { overlayBoxes, pictureStats, ReportQueue, reportJson, type PictureEvent } from '../../../logic/picture.ts';
import type { Rect, Stats } from '../../../logic/viewer.ts';

// Without a word from the window for this long, the picture has stopped: the figures fall to 0.
const QUIET_MS = 2500;

export interface NativePictureOptions {
  tab: number;
  /** The program's window decodes and draws this tab's video (the session's `nativePicture`). */
  enabled: boolean;
  active: boolean;
  stage: RefObject<HTMLDivElement>;
  canvas: RefObject<HTMLCanvasElement>;
  /** Registers the handler of the window's "picture" records. */
  bindPicture: (handler: (e: PictureEvent) => void) => void;
  /** The partner's pointer as fractions of the picture while the page would show it, else null. */
  cursor: () => { x: number; y: number } | null;
  /** A picture is on the glass (each time one comes). */
  onFrame: () => void;
  onStats: (stats: Stats) => void;
}

export interface NativePicture {
  /** Something that moves the picture, its pointer or the page's boxes over it has changed. */
  changed(): void;
}

const rectOf = (r: DOMRect): Rect => ({ left: r.left, top: r.top, width: r.width, height: r.height });

/** The page's own boxes that may lie over the picture: whatever is positioned on its own. */
function positionedBoxes(stage: HTMLElement, canvas: HTMLElement): Rect[] {
  const out: Rect[] = [];
  for (const el of Array.from(document.body.querySelectorAll<HTMLElement>('*'))) {
    if (el === canvas || el.contains(stage) || el.classList.contains('remote-cursor')) continue;
    const style = getComputedStyle(el);
    if (style.position !== 'absolute' && style.position !== 'fixed' && style.position !== 'sticky') continue;
    if (style.visibility === 'hidden' || style.display === 'none' || style.opacity === '0') continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) out.push(rectOf(r));
  }
  return out;
}

/**
 * The picture of a tab whose video the program's window decodes and draws: the page keeps the
 * canvas as the picture's place (its buffer takes the picture's size, so pointer mapping stays as
 * it is) and tells the window where that is and which of its own boxes lie over it.
 */
export function useNativePicture(o: NativePictureOptions): NativePicture {
  const opts = useRef(o);
  opts.current = o;
  const schedule = useRef<() => void>(() => {});
  const self = useRef<NativePicture>({ changed: () => schedule.current() }).current;

  useEffect(() => {
    if (!o.enabled) return;
    const queue = new ReportQueue((r) => placePicture(r));
    let frame = 0;
    let gone = false;
    const measure = () => {
      frame = 0;
      if (gone) return;
      const { stage, canvas, active, tab, cursor } = opts.current;
      const s = stage.current;
      const c = canvas.current;
      if (!s || !c || !active) {
        queue.push(reportJson(tab, { shown: false }));
        return;
      }
      const clip = rectOf(s.getBoundingClientRect());
      queue.push(
        reportJson(tab, {
          shown: true,
          element: rectOf(c.getBoundingClientRect()),
          clip,
          overlays: overlayBoxes(clip, positionedBoxes(s, c)),
          cursor: cursor(),
        }),
      );
    };
    schedule.current = () => {
      if (!frame && !gone) frame = requestAnimationFrame(measure);
    };
    const changed = () => schedule.current();

    let lastEvent = 0;
    o.bindPicture((e) => {
      const c = opts.current.canvas.current;
      if (c && (c.width !== e.width || c.height !== e.height)) {
        c.width = e.width;
        c.height = e.height;
      }
      lastEvent = performance.now();
      // The record of a first picture or a new size covers too short a time to count.
      const stats = e.ms >= 500 ? pictureStats(e) : null;
      if (stats) opts.current.onStats(stats);
      opts.current.onFrame();
      changed();
    });
    const quiet = setInterval(() => {
      const c = opts.current.canvas.current;
      if (lastEvent > 0 && performance.now() - lastEvent > QUIET_MS && c)
        opts.current.onStats({ fps: 0, kbps: 0, width: c.width, height: c.height });
    }, 1000);

    const sizes = new ResizeObserver(changed);
    if (o.stage.current) sizes.observe(o.stage.current);
    if (o.canvas.current) sizes.observe(o.canvas.current);
    // Menus, toasts, panels and prompts come and go anywhere in the page.
    const page = new MutationObserver(changed);
    page.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    window.addEventListener('resize', changed);
    document.addEventListener('transitionend', changed, true);
    document.addEventListener('animationend', changed, true);
    changed();
    return () => {
      gone = true;
      if (frame) cancelAnimationFrame(frame);
      clearInterval(quiet);
      sizes.disconnect();
      page.disconnect();
      window.removeEventListener('resize', changed);
      document.removeEventListener('transitionend', changed, true);
      document.removeEventListener('animationend', changed, true);
      o.bindPicture(() => {});
      queue.push(reportJson(opts.current.tab, { shown: false }));
    };
  }, []);

  useEffect(() => {
    schedule.current();
  }, [o.active]);

  return self;
}
