// The home page's rules that need no page: the target and code fields, the two-factor answer,
// the restart and wake waits, presence polling, and the host sessions' state.
import { applyCallEvent, initialCallState, type CallState } from './call.ts';
import { addChatLine, type ChatLine } from './chat.ts';
import { formatDeviceId } from './format.ts';
import { applyTransferEvent, type TransferItem } from './transfers.ts';
import type { HostUiEvent, PartnerDto } from '../types.ts';

export const isNineDigits = (text: string) => /^\d{9}$/.test(text);

/**
 * The target field as typed: digits (and white space) become up to nine digits in groups of
 * three; anything else is an address or host name and only loses white space at its ends.
 */
export function formatTargetInput(text: string): string {
  if (!/^[\d\s]*$/.test(text)) return text.trim();
  const digits = text.replace(/\s/g, '').slice(0, 9);
  return digits.replace(/(\d{3})(?=\d)/g, '$1 ');
}

/** A connect refused for want of a code; an old-version refusal that mentions it is not one. */
export function isTwoFactorError(text: string): boolean {
  const t = text.toLowerCase();
  return t.includes('two-factor code') && !t.includes('update tervalon');
}

/** A code field keeps digits and spaces only, at most seven characters. */
export function filterCode(text: string): string {
  return text.replace(/[^\d ]/g, '').slice(0, 7);
}

export const codeReady = (code: string) => code.replace(/\s/g, '').length === 6;

export const stageTexts: Record<string, string> = {
  locating: 'Finding your partner…',
  connecting: 'Connecting…',
  authenticating: 'Checking password…',
  waiting: 'Waiting for your partner to accept…',
};

/** Presence is asked for only while home is in front, the server is ready and an ID can be asked about. */
export function shouldPollPresence(homeShown: boolean, serverState: string | undefined, partners: readonly PartnerDto[]): boolean {
  return homeShown && serverState === 'ready' && partners.some((p) => isNineDigits(p.id));
}

export const PRESENCE_PERIOD_MS = 30_000;
export const WAIT_TICK_MS = 5_000;
const WAKE_LIMIT_MS = 5 * 60_000;
const RESTART_LIMIT_MS = 15 * 60_000;
const BACK_WITHOUT_OFFLINE_MS = 90_000;
const ADDRESS_BACK_MS = 60_000;

export interface RestartWait {
  target: string;
  name: string;
  since: number;
  sawOffline: boolean;
  wake?: boolean;
}

export type WaitStep =
  | { kind: 'keep'; wait: RestartWait }
  | { kind: 'giveUp'; text: string }
  | { kind: 'connect' }
  | { kind: 'enterPassword'; target: string; text: string };

/** Whether the next step of this wait needs a presence answer first. */
export const waitAsksPresence = (wait: RestartWait) => isNineDigits(wait.target);

/**
 * One tick of a wait at `now`. `online` is the presence answer (null when none or failed); it is
 * only read for a nine-digit target.
 */
export function waitStep(wait: RestartWait, now: number, online: readonly string[] | null, partners: readonly PartnerDto[]): WaitStep {
  const elapsed = now - wait.since;
  if (elapsed > (wait.wake ? WAKE_LIMIT_MS : RESTART_LIMIT_MS)) {
    return {
      kind: 'giveUp',
      text: wait.wake
        ? `${wait.name} didn't wake up. Wake-on-LAN only works from the same network, and must be turned on there (in the BIOS or UEFI setup, and for the network card, as with “ethtool -s <card> wol g”).`
        : `${wait.name} didn't come back within 15 minutes. Check that Tervalon starts at sign-in there.`,
    };
  }
  let next = wait;
  let back: boolean;
  const id = isNineDigits(wait.target);
  if (id) {
    const isOnline = online?.includes(wait.target) ?? false;
    if (!isOnline && !wait.sawOffline) next = { ...wait, sawOffline: true };
    back = isOnline && (next.sawOffline || elapsed > BACK_WITHOUT_OFFLINE_MS || wait.wake === true);
  } else {
    back = elapsed > ADDRESS_BACK_MS;
  }
  if (back) {
    if (partners.some((p) => p.id === wait.target && p.hasPassword)) return { kind: 'connect' };
    if (id) {
      return {
        kind: 'enterPassword',
        target: formatDeviceId(wait.target),
        text: `${wait.name} is back online — enter the password to reconnect`,
      };
    }
  }
  return { kind: 'keep', wait: next };
}

export const ACTIVITY_KEEP = 20;

/** Newest first; a text equal to the newest one is not listed twice. */
export function addActivity(lines: readonly string[], text: string): string[] {
  if (lines[0] === text) return lines as string[];
  return [text, ...lines].slice(0, ACTIVITY_KEEP);
}

/**
 * The host's chat panel of one session: marker -1 = opened by the user, a number n = closed by
 * the user when the last line was line n, undefined = never touched. `last` is the number of the
 * last line now (0 for none); line numbers keep growing after old lines are dropped.
 */
export function chatPanelOpen(marker: number | undefined, last: number): boolean {
  if (marker === -1) return true;
  if (marker === undefined) return last > 0;
  return last > marker;
}

export interface HostSession {
  session: number;
  name: string;
  deviceId: string;
  control: boolean;
  chat: boolean;
}

export interface HostSessionState {
  transfers: TransferItem[];
  activity: string[];
  fileAccess?: boolean;
  call: CallState;
  chat: ChatLine[];
}

/** The last thing worth a line about this computer's hosting, shown with its sessions. */
export type HostNote = null | { kind: 'info' | 'error'; text: string };

/** When and why failed sign-ins last renewed the one-time password; shown until dismissed. */
export type PasswordRenewal = null | { at: number; reason: string };

export interface HostState {
  sessions: HostSession[];
  per: Record<number, HostSessionState>;
  note: HostNote;
  renewed: PasswordRenewal;
}

export const emptyHostState: HostState = { sessions: [], per: {}, note: null, renewed: null };

/** The notice beside the one-time password after failed sign-ins renewed it. */
export function passwordRenewedText(r: { at: number; reason: string }): string {
  const time = new Date(r.at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  const why = r.reason ? `: ${r.reason}` : ' after several wrong passwords';
  return `Your one-time password was changed at ${time}${why}.`;
}

const PASSWORD_CHANGED_TEXT =
  'Several wrong passwords were tried, so your one-time password was changed. Give the new one only to people you trust.';

const fresh = (): HostSessionState => ({ transfers: [], activity: [], call: initialCallState, chat: [] });

/** Changes one session's state, starting from the empty one. */
export function updateHostSession(state: HostState, session: number, f: (s: HostSessionState) => HostSessionState): HostState {
  return { ...state, per: { ...state.per, [session]: f(state.per[session] ?? fresh()) } };
}

/**
 * The host's sessions after one host event. The note says what last happened: a failed sign-in,
 * a renewed password, or the desktop asking to share the screen (or not sharing it) until a
 * partner gets in, and the end of a session until the next event worth a line.
 */
export function applyHostEvent(state: HostState, e: HostUiEvent, now: number = Date.now()): HostState {
  switch (e.kind) {
    case 'connected': {
      const { session, name, deviceId, control, chat } = e;
      return {
        ...state,
        sessions: [...state.sessions.filter((s) => s.session !== session), { session, name, deviceId, control, chat }],
        note: null,
      };
    }
    case 'disconnected': {
      const per = { ...state.per };
      delete per[e.session];
      const name = e.name || state.sessions.find((s) => s.session === e.session)?.name || 'someone';
      return {
        ...state,
        sessions: state.sessions.filter((s) => s.session !== e.session),
        per,
        note: { kind: 'info', text: `Session with ${name} ended` },
      };
    }
    case 'authFailed':
      return { ...state, note: { kind: 'error', text: `Rejected a connection attempt with a wrong password (${e.addr})` } };
    case 'passwordChanged':
      return { ...state, note: { kind: 'error', text: PASSWORD_CHANGED_TEXT }, renewed: { at: now, reason: e.reason ?? '' } };
    case 'desktopAsking':
      return { ...state, note: { kind: 'info', text: `Your desktop is asking you to allow sharing the screen with ${e.name || e.addr}` } };
    case 'desktopRefused':
      return { ...state, note: { kind: 'error', text: `The screen was not shared with ${e.name || e.addr}: ${e.reason}` } };
    case 'chat':
      return updateHostSession(state, e.session, (s) => ({ ...s, chat: addChatLine(s.chat, false, e.text, now) }));
    case 'peerMic':
    case 'recording':
      return updateHostSession(state, e.session, (s) => ({ ...s, call: applyCallEvent(s.call, e, now) }));
    case 'activity':
      return updateHostSession(state, e.session, (s) => {
        const activity = addActivity(s.activity, e.text);
        return activity === s.activity ? s : { ...s, activity };
      });
    case 'transfer':
      return updateHostSession(state, e.session, (s) => ({ ...s, transfers: applyTransferEvent(s.transfers, e.transfer) }));
    default:
      return state;
  }
}

export interface DownloadProgress {
  total: number;
  received: number;
  percent: number;
}

export const startDownload: DownloadProgress = { total: 0, received: 0, percent: 0 };

/** Folds the update service's download events into a whole percentage (0 while the size is unknown). */
export function applyDownloadEvent(
  p: DownloadProgress,
  e: { event: 'Started'; data: { contentLength: number | null } } | { event: 'Progress'; data: { chunkLength: number } } | { event: 'Finished' },
): DownloadProgress {
  if (e.event === 'Started') return { ...p, total: e.data.contentLength ?? 0 };
  if (e.event === 'Progress') {
    const received = p.received + e.data.chunkLength;
    return { ...p, received, percent: p.total > 0 ? Math.round((received / p.total) * 100) : p.percent };
  }
  return p;
}
