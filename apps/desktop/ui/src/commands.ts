// One thin function per command of the program; each sends exactly the keys the command reads.

import { Channel, invoke, listen, type Unlisten } from './bridge.ts';
import type {
  AppInfo,
  Connected,
  DeviceInfo,
  HostUiEvent,
  IncomingUi,
  InputDto,
  PartnerChange,
  PartnerDto,
  Permissions,
  RemoteListing,
  ServerStatusUi,
  SessionEvent,
  TwoFactorSetup,
  UploadDto,
} from './types.ts';

// System
export const permissions = () => invoke<Permissions>('permissions');
export const requestPermission = (kind: 'screenRecording' | 'accessibility') =>
  invoke<null>('request_permission', { kind });
export const appInfo = () => invoke<AppInfo>('app_info');
export const revealPath = (path: string) => invoke<null>('reveal_path', { path });
export const getAutostart = () => invoke<boolean | null>('get_autostart');
export const setAutostart = (enabled: boolean) => invoke<null>('set_autostart', { enabled });

// This device
export const getDeviceInfo = () => invoke<DeviceInfo>('get_device_info');
export const regeneratePassword = () => invoke<DeviceInfo>('regenerate_password');
export const setAskBeforeConnect = (ask: boolean) => invoke<DeviceInfo>('set_ask_before_connect', { ask });
export const setPermanentPassword = (password: string | null) =>
  invoke<DeviceInfo>('set_permanent_password', { password });
export const twoFactorSetup = () => invoke<TwoFactorSetup>('two_factor_setup');
export const twoFactorEnable = (code: string) => invoke<DeviceInfo>('two_factor_enable', { code });
export const twoFactorDisable = () => invoke<DeviceInfo>('two_factor_disable');
export const setServer = (address: string, key: string) => invoke<DeviceInfo>('set_server', { address, key });

// Incoming
export const respondIncoming = (id: number, decision: 'control' | 'view' | 'deny') =>
  invoke<null>('respond_incoming', { id, decision });

// Host sessions
export const hostDisconnect = (session: number) => invoke<null>('host_disconnect', { session });
export const hostSendFiles = (session: number, paths: string[]) => invoke<null>('host_send_files', { session, paths });
export const hostSetFileAccess = (session: number, allowed: boolean) =>
  invoke<null>('host_set_file_access', { session, allowed });
export const hostCancelTransfer = (session: number, id: number) =>
  invoke<null>('host_cancel_transfer', { session, id });
export const hostSendChat = (session: number, text: string) => invoke<null>('host_send_chat', { session, text });
export const hostSetMic = (session: number, on: boolean) => invoke<null>('host_set_mic', { session, on });
export const hostRecordRequest = (session: number, saveHere: boolean) =>
  invoke<number>('host_record_request', { session, saveHere });
export const hostRecordRespond = (session: number, id: number, accept: boolean) =>
  invoke<null>('host_record_respond', { session, id, accept });
export const hostRecordStop = (session: number) => invoke<null>('host_record_stop', { session });

// Partners
export const partnersList = () => invoke<PartnerDto[]>('partners_list');
export const partnerAdd = (target: string, alias: string, group: string) =>
  invoke<PartnerDto[]>('partner_add', { target, alias, group });
export const partnerUpdate = (id: string, change: PartnerChange) =>
  invoke<PartnerDto[]>('partner_update', { id, change });
export const partnerRemove = (id: string) => invoke<PartnerDto[]>('partner_remove', { id });
export const partnerForgetPassword = (id: string) => invoke<PartnerDto[]>('partner_forget_password', { id });
export const wakePartner = (id: string) => invoke<null>('wake_partner', { id });
export const partnersExport = (path: string) => invoke<null>('partners_export', { path });
export const partnersImport = (path: string) => invoke<[PartnerDto[], number]>('partners_import', { path });
export const partnersPresence = () => invoke<string[] | null>('partners_presence');

// Tabs
/** Whether the page runs in the program's own window, which can draw the tabs' pictures. */
export const windowDrawsPictures = () => (window as { tervalonDrawsPictures?: boolean }).tervalonDrawsPictures === true;
/** Where a tab's picture goes in the window (see logic/picture.ts). */
export const placePicture = (report: Record<string, unknown>) => invoke<null>('plugin:picture|place', report);

export type VideoHandler = (packet: Uint8Array) => void;
export type SessionEventHandler = (event: SessionEvent) => void;

function asBytes(message: unknown): Uint8Array {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (Array.isArray(message)) return Uint8Array.from(message as number[]);
  throw new Error('video message is not bytes');
}

/**
 * Opens an outgoing session. The two channels stay open for the tab's life; a throwing video
 * handler loses only that packet.
 */
export async function connect(
  target: string,
  password: string,
  remember: boolean,
  onVideo: VideoHandler,
  onEvent: SessionEventHandler,
  code?: string,
): Promise<Connected> {
  const video = new Channel<unknown>();
  const events = new Channel<SessionEvent>();
  video.onmessage = (message) => {
    try {
      onVideo(asBytes(message));
    } catch (err) {
      console.error('video packet handler failed', err);
    }
  };
  events.onmessage = (event) => {
    try {
      onEvent(event);
    } finally {
      // Nothing follows the end of a session; let go of both handlers.
      if (event.kind === 'closed') {
        video.close();
        events.close();
      }
    }
  };
  try {
    return await invoke<Connected>('connect', {
      target,
      password,
      code: code === undefined || code === '' ? null : code,
      remember,
      video,
      events,
      // In the program's own window the window decodes and draws the video itself.
      ...(windowDrawsPictures() ? { picture: 'native' } : {}),
    });
  } catch (err) {
    video.close();
    events.close();
    throw err;
  }
}

export const disconnect = (tab: number) => invoke<null>('disconnect', { tab });
export const sendControl = (tab: number, kind: string, value = 0) =>
  invoke<null>('send_control', { tab, kind, value });
export const sendInput = (tab: number, events: InputDto[]) => invoke<null>('send_input', { tab, events });
export const setMic = (tab: number, on: boolean) => invoke<null>('set_mic', { tab, on });
export const recordRequest = (tab: number, saveHere: boolean) => invoke<number>('record_request', { tab, saveHere });
export const recordRespond = (tab: number, id: number, accept: boolean) =>
  invoke<null>('record_respond', { tab, id, accept });
export const recordStop = (tab: number) => invoke<null>('record_stop', { tab });
export const remoteAction = (tab: number, kind: string) => invoke<null>('remote_action', { tab, kind });
export const sendChat = (tab: number, text: string) => invoke<null>('send_chat', { tab, text });
export const listRemoteDir = (tab: number, path: string) => invoke<RemoteListing>('list_remote_dir', { tab, path });
export const downloadRemote = (tab: number, paths: string[]) => invoke<number[]>('download_remote', { tab, paths });
export const uploadFiles = (tab: number, paths: string[]) => invoke<UploadDto[]>('upload_files', { tab, paths });
export const cancelTransfer = (tab: number, id: number) => invoke<null>('cancel_transfer', { tab, id });

/** The four recording and microphone actions the call bar works through. */
export interface CallActions {
  setMic(on: boolean): Promise<unknown>;
  request(saveHere: boolean): Promise<unknown>;
  respond(id: number, accept: boolean): Promise<unknown>;
  stop(): Promise<unknown>;
}

export const tabCallActions = (tab: number): CallActions => ({
  setMic: (on) => setMic(tab, on),
  request: (saveHere) => recordRequest(tab, saveHere),
  respond: (id, accept) => recordRespond(tab, id, accept),
  stop: () => recordStop(tab),
});

export const hostCallActions = (session: number): CallActions => ({
  setMic: (on) => hostSetMic(session, on),
  request: (saveHere) => hostRecordRequest(session, saveHere),
  respond: (id, accept) => hostRecordRespond(session, id, accept),
  stop: () => hostRecordStop(session),
});

// Broadcast events
export const onHostEvent = (h: (e: HostUiEvent) => void): Promise<Unlisten> => listen('host-event', h);
export const onServerStatus = (h: (s: ServerStatusUi) => void): Promise<Unlisten> => listen('server-status', h);
export const onIncomingRequest = (h: (r: IncomingUi) => void): Promise<Unlisten> => listen('incoming-request', h);
export const onIncomingClosed = (h: (id: number) => void): Promise<Unlisten> => listen('incoming-closed', h);
