import type { RefObject } from 'preact';
import { useLayoutEffect, useState } from 'preact/hooks';

// The partner's name keeps at least this much of itself before the toolbar takes a second row.
const PEER_ONE_ROW_PX = 120;
const TWO_ROWS = 'two-rows';

/**
 * Whether the toolbar needs two rows: the partner, the statistics and Disconnect above, the
 * controls below (wrapping further when even that row is too narrow). The items are measured
 * as they lie in one row, whatever the toolbar shows now: in two rows the row break spans the
 * whole width and the call bar may be wrapped, which would keep the toolbar at two rows forever.
 */
export function useToolbarRows(bar: RefObject<HTMLDivElement>, enabled: boolean): boolean {
  const [twoRows, setTwoRows] = useState(false);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el || !enabled) {
      setTwoRows(false);
      return;
    }
    const measure = () => {
      // Read in the one-row layout and put back before anything is drawn; attribute changes are
      // not watched below, so this does not measure again.
      const shown = el.classList.contains(TWO_ROWS);
      if (shown) el.classList.remove(TWO_ROWS);
      try {
        setTwoRows(oneRowNeed(el) > roomOf(el) + 0.5);
      } finally {
        if (shown) el.classList.add(TWO_ROWS);
      }
    };
    measure();
    const sizes = new ResizeObserver(measure);
    sizes.observe(el);
    const changes = new MutationObserver(measure);
    changes.observe(el, { childList: true, subtree: true, characterData: true });
    return () => {
      sizes.disconnect();
      changes.disconnect();
    };
  }, [enabled]);
  return twoRows;
}

function roomOf(el: HTMLElement): number {
  const style = getComputedStyle(el);
  return el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
}

/** The width the items take in one row, the partner's name cut to its least. */
function oneRowNeed(el: HTMLElement): number {
  const gap = parseFloat(getComputedStyle(el).columnGap) || 0;
  let need = 0;
  let items = 0;
  for (const child of Array.from(el.children)) {
    if (!(child instanceof HTMLElement) || child.classList.contains('spacer') || child.getClientRects().length === 0) continue;
    need += child.classList.contains('peer') ? Math.min(child.scrollWidth, PEER_ONE_ROW_PX) : child.getBoundingClientRect().width;
    items += 1;
  }
  // The spacer between the partner and the controls takes a gap of its own.
  return need + gap * items;
}
