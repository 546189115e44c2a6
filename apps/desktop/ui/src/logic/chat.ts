// Chat lines of a tab or host session; only the last 500 are kept.

export interface ChatLine {
  mine: boolean;
  text: string;
  atMs: number;
}

export const CHAT_KEEP = 500;

export function addChatLine(lines: readonly ChatLine[], mine: boolean, text: string, now: number = Date.now()): ChatLine[] {
  const next = [...lines, { mine, text, atMs: now }];
  return next.length > CHAT_KEEP ? next.slice(next.length - CHAT_KEEP) : next;
}
