// The open tabs and what the home page's status line says; pure, so the closing rules can be
// tested without a page.
import type { Connected } from '../types.ts';
import type { TabEventBus } from './bus.ts';

export interface TabRecord {
  session: Connected;
  bus: TabEventBus;
  target: string;
  closedByUs: boolean;
  restarting: boolean;
}

export type StatusLine = null | { kind: 'info' | 'error'; text: string };

export interface Workspace {
  tabs: TabRecord[];
  /** The tab shown, or null while the home page is shown. */
  shown: number | null;
  status: StatusLine;
}

/** What the home page may do to the workspace around it. */
export interface WorkspaceActions {
  setStatus(status: StatusLine): void;
  addTab(record: TabRecord): void;
  show(tab: number | null): void;
  close(tab: number): void;
  /** Returns the tab's record when it ended by a remote restart, so home can wait for the partner. */
  sessionEnded(tab: number, reason: string | null): TabRecord | null;
  findTab(target: string): TabRecord | undefined;
}

export const emptyWorkspace: Workspace = { tabs: [], shown: null, status: null };

export const peerLabel = (record: TabRecord) => record.session.peerName || record.target;

function without(ws: Workspace, tab: number): Workspace {
  return { ...ws, tabs: ws.tabs.filter((r) => r.session.tab !== tab), shown: ws.shown === tab ? null : ws.shown };
}

export function addTab(ws: Workspace, record: TabRecord): Workspace {
  return { ...ws, tabs: [...ws.tabs, record], shown: record.session.tab };
}

/** The user closed a tab: it goes at once and its end is not announced. */
export function closeTab(ws: Workspace, tab: number): { ws: Workspace; record: TabRecord | null } {
  const record = ws.tabs.find((r) => r.session.tab === tab) ?? null;
  if (!record) return { ws, record };
  record.closedByUs = true;
  return { ws: { ...without(ws, tab), status: null }, record };
}

/**
 * The session of a tab ended. Returns the record when the tab was restarting, so the caller can
 * wait for the partner to come back; an end for a tab that is gone changes nothing.
 */
export function sessionClosed(
  ws: Workspace,
  tab: number,
  reason: string | null,
): { ws: Workspace; restart: TabRecord | null } {
  const record = ws.tabs.find((r) => r.session.tab === tab);
  if (!record) return { ws, restart: null };
  const next = without(ws, tab);
  const peer = peerLabel(record);
  if (record.restarting) {
    return { ws: { ...next, status: { kind: 'info', text: `Waiting for ${peer} to restart…` } }, restart: record };
  }
  if (record.closedByUs) return { ws: next, restart: null };
  const status: StatusLine = reason
    ? { kind: 'error', text: `Session with ${peer} ended: ${reason}` }
    : { kind: 'info', text: `Session with ${peer} ended` };
  return { ws: { ...next, status }, restart: null };
}
