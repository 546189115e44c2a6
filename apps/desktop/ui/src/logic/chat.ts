// Chat lines of a tab or host session; only the last 500 are kept. Each line carries a running
// number, so a line stays identifiable (seen, scrolled to, toasted) after older ones are dropped.

export interface ChatLine {
  /** 1 for the first line of the list's life, one more for each line after it. */
  seq: number;
  mine: boolean;
  text: string;
  atMs: number;
}

export const CHAT_KEEP = 500;

/** The number of the last line, 0 while there is none. */
export const lastSeq = (lines: readonly ChatLine[]): number => lines.at(-1)?.seq ?? 0;

export function addChatLine(lines: readonly ChatLine[], mine: boolean, text: string, now: number = Date.now()): ChatLine[] {
  const next = [...lines, { seq: lastSeq(lines) + 1, mine, text, atMs: now }];
  return next.length > CHAT_KEEP ? next.slice(next.length - CHAT_KEEP) : next;
}

/** Partner lines after line `seen` (a line number; 0 for none seen). */
export const unreadAfter = (lines: readonly ChatLine[], seen: number): number =>
  lines.filter((l) => l.seq > seen && !l.mine).length;
