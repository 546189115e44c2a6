// File transfers of a tab or host session, newest first, folded from transfer events.
import type { TransferDto } from '../types.ts';

export interface TransferItem {
  id: number;
  name: string;
  size: number;
  bytes: number;
  incoming: boolean;
  clipboard?: boolean;
  status: 'active' | 'done' | 'failed';
  savedAs?: string;
  error?: string;
}

function put(list: readonly TransferItem[], index: number, item: TransferItem): TransferItem[] {
  if (index < 0) return [item, ...list];
  const next = list.slice();
  next[index] = item;
  return next;
}

export function applyTransferEvent(list: readonly TransferItem[], t: TransferDto): TransferItem[] {
  const index = list.findIndex((item) => item.id === t.id);
  const existing = index >= 0 ? list[index] : undefined;
  switch (t.kind) {
    case 'started':
      return put(list, index, {
        id: t.id,
        name: t.name,
        size: t.size,
        bytes: 0,
        incoming: t.incoming,
        clipboard: t.clipboard,
        status: 'active',
      });
    case 'progress':
      if (!existing || existing.status !== 'active') return list as TransferItem[];
      return put(list, index, { ...existing, bytes: t.bytes });
    case 'finished':
      if (!existing) return list as TransferItem[];
      return put(list, index, { ...existing, bytes: existing.size, status: 'done', savedAs: t.savedAs });
    case 'failed':
      if (existing?.status === 'done') return list as TransferItem[];
      if (existing) return put(list, index, { ...existing, status: 'failed', error: t.error });
      return put(list, -1, { id: t.id, name: 'File', size: 0, bytes: 0, incoming: true, status: 'failed', error: t.error });
    default:
      return list as TransferItem[];
  }
}

/** A placeholder for a transfer the program announced by id; a known id is left alone. */
export function pendingTransfer(list: readonly TransferItem[], id: number, name: string, incoming: boolean): TransferItem[] {
  if (list.some((item) => item.id === id)) return list as TransferItem[];
  return [{ id, name, size: 0, bytes: 0, incoming, status: 'active' }, ...list];
}

/** Keeps the transfers still running; the same list when nothing finished. */
export function clearFinished(list: readonly TransferItem[]): TransferItem[] {
  if (list.every((item) => item.status === 'active')) return list as TransferItem[];
  return list.filter((item) => item.status === 'active');
}

/** Whether every one of these transfers has ended (or left the list). */
export function allEnded(list: readonly TransferItem[], ids: readonly number[]): boolean {
  return ids.every((id) => list.find((item) => item.id === id)?.status !== 'active');
}
