import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';
import { buttonChange, wheelDelta, type HeldInput, type InputQueue, type PicturePoint } from '../../../logic/input.ts';
import type { TouchGestures } from '../../../logic/touch.ts';
import type { KeyboardText } from '../../../logic/typing.ts';

/** What the event listeners read; they are attached once. */
export interface ViewerLive {
  viewOnly: boolean;
  hasFrame: boolean;
  mobile: boolean;
  active: boolean;
  mouseOver: boolean;
}

export interface PointerInputOptions {
  canvas: RefObject<HTMLCanvasElement>;
  stage: RefObject<HTMLDivElement>;
  /** The stage's key field, whose composed text goes to `onText`. */
  keyField: RefObject<HTMLTextAreaElement>;
  live: ViewerLive;
  held: HeldInput;
  typing: KeyboardText;
  queue: InputQueue;
  gestures: TouchGestures;
  mapPoint: (clientX: number, clientY: number) => PicturePoint | null;
  placeCursor: () => void;
  releaseAll: () => void;
  onText: (e: Event) => void;
}

/** Input capture on the canvas and the window: pointers, wheel, touch, focus and the key field's text. */
export function usePointerInput(o: PointerInputOptions) {
  useEffect(() => {
    const { live, held, typing, queue, gestures, mapPoint, placeCursor, releaseAll, onText } = o;
    const c = o.canvas.current;
    const s = o.stage.current;
    if (!c || !s) return;
    const usable = (e: PointerEvent): PicturePoint | null => {
      if (live.viewOnly || !live.hasFrame) return null;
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
      if (e.pointerType === 'mouse' && !live.mouseOver) onEnter(e);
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
      live.mouseOver = true;
      placeCursor();
    };
    const onLeave = (e: PointerEvent) => {
      if (e.pointerType !== 'mouse') return;
      live.mouseOver = false;
      placeCursor();
    };
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      if (live.viewOnly || !live.hasFrame) return;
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
    const f = o.keyField.current;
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
}
