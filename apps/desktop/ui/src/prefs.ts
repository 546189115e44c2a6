// What the page keeps from one run to the next. The page's engine keeps nothing on disk (the
// page's address holds its token), so these few values live with the program's settings: read
// once at start, written through on every change.

import { invoke } from './bridge.ts';
import type { StorageLike } from './logic/touch.ts';

const values = new Map<string, string>();

/** Reads the kept values; a window without the command (or a failed read) keeps none. */
export async function loadPrefs(): Promise<void> {
  try {
    const kept = await invoke<Record<string, string>>('get_page_prefs');
    for (const [key, value] of Object.entries(kept)) {
      if (typeof value === 'string') values.set(key, value);
    }
  } catch {
    // Defaults for this run.
  }
}

export const prefs: StorageLike = {
  getItem: (key) => values.get(key) ?? null,
  setItem: (key, value) => {
    values.set(key, value);
    invoke<unknown>('set_page_pref', { key, value }).catch(() => {
      // Kept for this run only.
    });
  },
};
