// Records exchanged with the program, as it writes them.

export type ServerStatusUi =
  | { state: 'notConfigured' }
  | { state: 'connecting' }
  | { state: 'ready' }
  | { state: 'error'; detail: string };

export interface DeviceInfo {
  deviceId: string;
  deviceName: string;
  tempPassword: string;
  hasPermanentPassword: boolean;
  twoFactor: boolean;
  askBeforeConnect: boolean;
  serverAddress: string;
  hasServerKey: boolean;
  serverStatus: ServerStatusUi;
  os: string;
  // What the host sees the screen and injects input through: "X11", "GNOME remote desktop (Wayland)".
  deviceLayer: string;
  lanAddresses: string[];
  hostError: string | null;
}

export interface TwoFactorSetup {
  secret: string;
  qrSvg: string;
}

export interface Permissions {
  required: boolean;
  screenRecording: boolean;
  accessibility: boolean;
  /** Where both come from: the X server, or the Wayland session's remote-desktop interface. */
  session: 'x11' | 'wayland';
}

export interface AppInfo {
  version: string;
  managedServer: boolean;
  debug: boolean;
  platform: string;
  canHost: boolean;
}

export interface PartnerDto {
  id: string;
  name: string;
  os: string;
  alias: string;
  favorite: boolean;
  group: string;
  note: string;
  lastConnectedMs: number;
  hasPassword: boolean;
  canWake: boolean;
}

export interface PartnerChange {
  alias?: string | null;
  favorite?: boolean | null;
  group?: string | null;
  note?: string | null;
}

export interface IncomingUi {
  id: number;
  name: string;
  deviceId: string;
  addr: string;
}

export type TransferDto =
  | { kind: 'started'; id: number; name: string; size: number; incoming: boolean; clipboard: boolean }
  | { kind: 'progress'; id: number; bytes: number }
  | { kind: 'finished'; id: number; savedAs: string }
  | { kind: 'failed'; id: number; error: string };

export type RecordingDto =
  | { kind: 'requested'; id: number; saveHere: boolean }
  | { kind: 'declined'; id: number }
  | { kind: 'started'; id: number; savingHere: boolean }
  | { kind: 'stopped'; id: number; savedHere: string | null; savedOnPeer: string | null; error: string | null };

export type HostUiEvent =
  | { kind: 'connected'; session: number; name: string; deviceId: string; addr: string; control: boolean; chat: boolean }
  | { kind: 'disconnected'; session: number; name: string }
  | { kind: 'authFailed'; addr: string }
  | { kind: 'passwordChanged'; reason?: string }
  | { kind: 'transfer'; session: number; transfer: TransferDto }
  | { kind: 'activity'; session: number; text: string }
  | { kind: 'peerMic'; session: number; on: boolean }
  | { kind: 'recording'; session: number; recording: RecordingDto }
  | { kind: 'chat'; session: number; text: string }
  | { kind: 'desktopAsking'; name: string; addr: string }
  | { kind: 'desktopRefused'; name: string; addr: string; reason: string };

export interface DisplayDto {
  id: number;
  name: string;
  width: number;
  height: number;
  primary: boolean;
}

export interface Connected {
  tab: number;
  peerName: string;
  peerOs: string;
  displays: DisplayDto[];
  activeDisplay: number;
  controlAllowed: boolean;
  relayed: boolean;
  chat: boolean;
  actions: boolean;
  /** The program's window decodes and draws the video; the video channel stays silent. */
  nativePicture?: boolean;
}

export type SessionEvent =
  | { kind: 'progress'; stage: 'locating' | 'connecting' | 'authenticating' | 'waiting' }
  | { kind: 'transfer'; transfer: TransferDto }
  | { kind: 'fileAccess'; allowed: boolean }
  | { kind: 'info'; text: string }
  | { kind: 'peerMic'; on: boolean }
  | { kind: 'recording'; recording: RecordingDto }
  | { kind: 'cursor'; x: number | null; y: number | null; visible: boolean }
  | { kind: 'notice'; text: string; fatal: boolean }
  | { kind: 'chat'; text: string }
  | { kind: 'privacy'; on: boolean }
  | { kind: 'closed'; reason: string | null }
  | { kind: 'picture'; width: number; height: number; frames: number; bytes: number; ms: number };

export interface RemoteEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modifiedMs: number;
}

export interface RemoteListing {
  path: string;
  parent: string;
  entries: RemoteEntry[];
}

export interface UploadDto {
  id: number;
  name: string;
}

export type InputDto =
  | { t: 'move'; x: number; y: number }
  | { t: 'button'; x: number; y: number; button: number; down: boolean }
  | { t: 'wheel'; x: number; y: number; dx: number; dy: number }
  | { t: 'key'; code: string; down: boolean }
  | { t: 'text'; text: string };
