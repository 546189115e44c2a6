// Client of the program's page bridge: one WebSocket to the loopback server that served the page,
// authorised by the token the program put into the page address.

type Reply = { t: 'reply'; id: number; ok: true; value: unknown } | { t: 'reply'; id: number; ok: false; error: string };
type EventFrame = { t: 'event'; event: string; payload: unknown };
type ChannelFrame = { t: 'channel'; channel: number; message: unknown };

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: Error) => void;
}

export type Unlisten = () => void;
export type EventHandler<T> = (payload: T) => void;

let nextChannelId = 1;
const channels = new Map<number, Channel<unknown>>();

/** A per-call channel: the program sends messages on it for as long as the call's work runs. */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor() {
    this.id = nextChannelId++;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Stops delivery; later messages for this id are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

class Connection {
  private readonly socket: WebSocket;
  private readonly opened: Promise<void>;
  private readonly pending = new Map<number, Pending>();
  private nextCall = 0;
  private closedReason: string | null = null;
  readonly events = new Map<string, Set<EventHandler<unknown>>>();

  constructor(url: string) {
    this.socket = new WebSocket(url);
    this.socket.binaryType = 'arraybuffer';
    this.socket.addEventListener('close', () => {
      this.closedReason = 'the connection to Tervalon was lost';
      const err = new Error(this.closedReason);
      for (const p of this.pending.values()) p.reject(err);
      this.pending.clear();
    });
    this.opened = new Promise((resolve, reject) => {
      this.socket.addEventListener('open', () => resolve(), { once: true });
      this.socket.addEventListener('close', () => reject(new Error(this.closedReason ?? '')), { once: true });
    });
    // A refused upgrade must not surface as an unhandled rejection; calls see it themselves.
    this.opened.catch(() => {});
    this.socket.addEventListener('message', (ev: MessageEvent) => this.receive(ev.data));
  }

  async call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    await this.opened;
    if (this.closedReason !== null) throw new Error(this.closedReason);
    const id = this.nextCall++;
    const text = JSON.stringify({ t: 'call', id, cmd, args });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(text);
    });
  }

  private receive(data: unknown): void {
    if (data instanceof ArrayBuffer) {
      if (data.byteLength < 4) return;
      const channel = new DataView(data).getUint32(0, false);
      deliver(channel, new Uint8Array(data, 4));
      return;
    }
    if (typeof data !== 'string') return;
    let frame: Reply | EventFrame | ChannelFrame;
    try {
      frame = JSON.parse(data) as Reply | EventFrame | ChannelFrame;
    } catch {
      console.error('bridge: unreadable frame');
      return;
    }
    if (frame.t === 'reply') {
      const p = this.pending.get(frame.id);
      if (!p) return;
      this.pending.delete(frame.id);
      if (frame.ok) p.resolve(frame.value);
      else p.reject(new CommandError(String(frame.error)));
    } else if (frame.t === 'event') {
      const handlers = this.events.get(frame.event);
      if (!handlers) return;
      for (const h of [...handlers]) {
        try {
          h(frame.payload);
        } catch (err) {
          console.error(`handler of event ${frame.event} failed`, err);
        }
      }
    } else if (frame.t === 'channel') {
      deliver(frame.channel, frame.message);
    }
  }
}

function deliver(id: number, message: unknown): void {
  const ch = channels.get(id);
  if (!ch) return;
  try {
    ch.onmessage(message);
  } catch (err) {
    console.error(`channel ${id} handler failed`, err);
  }
}

let connection: Connection | null = null;

/** The bridge token from the page address; the socket is opened on first use only. */
function bridge(): Connection {
  if (connection) return connection;
  const token = new URLSearchParams(location.search).get('t');
  if (!token || !/^[0-9a-fA-F]+$/.test(token)) {
    throw new Error('This page was not opened by Tervalon');
  }
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  connection = new Connection(`${scheme}//${location.host}/bridge?t=${token}`);
  return connection;
}

/** A refused call; its message, and its text form, are the program's error text unchanged. */
export class CommandError extends Error {
  override name = 'CommandError';
  override toString(): string {
    return this.message;
  }
}

function toError(err: unknown): CommandError {
  if (err instanceof CommandError) return err;
  return new CommandError(err instanceof Error ? err.message : String(err));
}

/** The text to show for a failure of any kind. */
export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** Calls a command; rejects with the program's error text. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await bridge().call(cmd, args)) as T;
  } catch (err) {
    throw toError(err);
  }
}

/** Subscribes to a broadcast event; the returned function releases the subscription. */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const conn = bridge();
  let handlers = conn.events.get(event);
  const first = !handlers;
  if (!handlers) {
    handlers = new Set();
    conn.events.set(event, handlers);
  }
  const h = handler as EventHandler<unknown>;
  handlers.add(h);
  if (first) {
    try {
      await conn.call('plugin:event|listen', { event });
    } catch (err) {
      handlers.delete(h);
      if (handlers.size === 0) conn.events.delete(event);
      throw toError(err);
    }
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const set = conn.events.get(event);
    if (!set) return;
    set.delete(h);
    if (set.size === 0) {
      conn.events.delete(event);
      conn.call('plugin:event|unlisten', { event }).catch(() => {});
    }
  };
}
