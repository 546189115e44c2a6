// The program's own services besides commands: file dialogs, files dropped on the window,
// self-update and restart. Each is a framework command behind the access rules ("main" only).
import { Channel, invoke, listen, type Unlisten } from './bridge';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

/** The chosen absolute paths (one or more), or null when the user cancelled. */
export async function openDialog(options: OpenOptions = {}): Promise<string[] | null> {
  const r = await invoke<string | string[] | null>('plugin:dialog|open', { options });
  if (r === null || r === undefined) return null;
  return Array.isArray(r) ? r : [r];
}

/** The chosen absolute path, or null when the user cancelled. */
export async function saveDialog(options: SaveOptions = {}): Promise<string | null> {
  return (await invoke<string | null>('plugin:dialog|save', { options })) ?? null;
}

/** A message with one button; resolves when it is closed. Texts are shown as plain text. */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await invoke('plugin:dialog|message', { message: text, ...options });
}

/** A yes/no question; true for the affirmative answer. */
export async function ask(text: string, options: MessageOptions = {}): Promise<boolean> {
  return (await invoke<boolean>('plugin:dialog|ask', { message: text, ...options })) === true;
}

/** An OK/Cancel confirmation; true for OK. */
export async function confirm(text: string, options: MessageOptions = {}): Promise<boolean> {
  return (await invoke<boolean>('plugin:dialog|confirm', { message: text, ...options })) === true;
}

export interface DropPosition {
  x: number;
  y: number;
}

/** Files dragged over the main window; paths are absolute. */
export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: DropPosition }
  | { type: 'over'; position: DropPosition }
  | { type: 'drop'; paths: string[]; position: DropPosition }
  | { type: 'leave' };

export const DRAG_DROP_EVENT = 'drag-drop';

export function onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  return listen<DragDropEvent>(DRAG_DROP_EVENT, handler);
}

export interface Update {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** The newer version the update service offers, or null (none, or none configured). */
export async function checkUpdate(): Promise<Update | null> {
  return (await invoke<Update | null>('plugin:updater|check', {})) ?? null;
}

/** Downloads, verifies and installs the update the last check found; progress on `onEvent`. */
export async function downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void> {
  const channel = new Channel<DownloadEvent>();
  channel.onmessage = onEvent;
  try {
    await invoke('plugin:updater|download_and_install', { onEvent: channel });
  } finally {
    channel.close();
  }
}

/** Starts the program again with its arguments; this page goes away with it. */
export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart', {});
}
