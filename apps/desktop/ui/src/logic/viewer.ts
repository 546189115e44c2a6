// The picture path of a session tab: packet parsing, the codec string, and the decoder's state
// machine. Free of the DOM: the decoder, the clock and the drawing come in from the page.

export interface VideoPacket {
  keyframe: boolean;
  timestampUs: number;
  width: number;
  height: number;
  /** A view on the received buffer, not a copy. */
  data: Uint8Array;
}

export const HEADER_BYTES = 13;

/** The 13-byte header and its access unit; null for a packet too short or without a size. */
export function parseVideoPacket(bytes: Uint8Array): VideoPacket | null {
  if (bytes.length < HEADER_BYTES) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint16(9, false);
  const height = view.getUint16(11, false);
  if (width === 0 || height === 0) return null;
  return {
    keyframe: (bytes[0] & 1) === 1,
    timestampUs: Number(view.getBigUint64(1, false)),
    width,
    height,
    data: bytes.subarray(HEADER_BYTES),
  };
}

const hex2 = (b: number) => b.toString(16).padStart(2, '0');

/** "avc1.PPCCLL" from the first sequence parameter set of an Annex B access unit, or null. */
export function avcCodecString(data: Uint8Array): string | null {
  for (let i = 0; i + 4 < data.length; i++) {
    if (data[i] !== 0 || data[i + 1] !== 0 || data[i + 2] !== 1) continue;
    const nal = i + 3;
    if ((data[nal] & 0x1f) === 7 && nal + 3 < data.length) {
      return `avc1.${hex2(data[nal + 1])}${hex2(data[nal + 2])}${hex2(data[nal + 3])}`;
    }
  }
  return null;
}

export interface Stats {
  fps: number;
  width: number;
  height: number;
  kbps: number;
}

export const noStats: Stats = { fps: 0, width: 0, height: 0, kbps: 0 };

/** Shown in place of the figures until a picture has been drawn. */
export const NO_PICTURE_YET = 'Waiting for the picture…';

export const statsText = (s: Stats) =>
  s.width === 0 || s.height === 0 ? NO_PICTURE_YET : `${s.width}×${s.height} · ${s.fps} fps · ${s.kbps} kbit/s`;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where a buffer of bw × bh is drawn inside an element rectangle, fitted and centred. */
export function pictureRect(el: Rect, bw: number, bh: number): Rect {
  const s = Math.min(el.width / bw, el.height / bh);
  const width = bw * s;
  const height = bh * s;
  return { left: el.left + (el.width - width) / 2, top: el.top + (el.height - height) / 2, width, height };
}

/** What the pipeline needs of a WebCodecs decoder. */
export interface DecoderLike {
  readonly state: string;
  readonly decodeQueueSize: number;
  configure(config: { codec: string; codedWidth: number; codedHeight: number; optimizeForLatency: boolean }): void;
  decode(chunk: { type: 'key' | 'delta'; timestamp: number; data: Uint8Array }): void;
  close(): void;
}

export interface PipelineHost {
  makeDecoder(onError: (err: unknown) => void): DecoderLike;
  /** Whether the web view can decode this stream; asked once per codec and size. */
  isSupported(codec: string, width: number, height: number): Promise<boolean>;
  /** Monotonic milliseconds. */
  now(): number;
  sendKeyframeRequest(): void;
  onUnsupported(unsupported: boolean): void;
  log(message: string, err?: unknown): void;
}

export const KEYFRAME_GAP_MS = 500;
export const MAX_QUEUED_CHUNKS = 4;
/** Packets held while the web view is asked about a new codec. */
const MAX_HELD = 60;

interface Config {
  codec: string;
  width: number;
  height: number;
}

const configKey = (c: Config) => `${c.codec} ${c.width}x${c.height}`;

/**
 * One viewer's decoder: configures it from key frames, drops what cannot be decoded and asks the
 * host for key frames, at most one request per KEYFRAME_GAP_MS.
 */
export class VideoPipeline {
  private decoder: DecoderLike | null = null;
  private config: Config | null = null;
  private needKeyframe = true;
  /** The first request, at mount, is never held back, however early in the page's life. */
  private lastRequest = Number.NEGATIVE_INFINITY;
  private support = new Map<string, boolean>();
  /** A key frame, and what followed it, waiting for the answer about its codec. */
  private held: { config: Config; packets: VideoPacket[] } | null = null;
  private unsupported = false;
  private closed = false;
  bytes = 0;
  frames = 0;
  active = true;

  constructor(private readonly host: PipelineHost) {}

  start(): void {
    this.remake();
    this.requestKeyframe();
  }

  close(): void {
    this.closed = true;
    this.held = null;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
  }

  /** A decoded frame was drawn. */
  countFrame(): void {
    this.frames++;
  }

  setActive(active: boolean): void {
    if (active === this.active) return;
    this.active = active;
    if (active) this.requestKeyframe();
    else this.needKeyframe = true;
  }

  /** The figures of the second that ended; the counters start again. */
  takeCounters(): { frames: number; bytes: number } {
    const r = { frames: this.frames, bytes: this.bytes };
    this.frames = 0;
    this.bytes = 0;
    return r;
  }

  requestKeyframe(): void {
    this.needKeyframe = true;
    const now = this.host.now();
    if (now - this.lastRequest > KEYFRAME_GAP_MS) {
      this.lastRequest = now;
      this.host.sendKeyframeRequest();
    }
  }

  private remake(): void {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    const made: { d: DecoderLike | null } = { d: null };
    made.d = this.host.makeDecoder((err) => {
      // A late error of a decoder already replaced changes nothing.
      if (made.d !== this.decoder || this.closed) return;
      this.host.log('decoder error', err);
      this.config = null;
      this.requestKeyframe();
      this.remake();
    });
    this.decoder = made.d;
    this.config = null;
  }

  /** The handler of every packet of the video channel. */
  handle(bytes: Uint8Array): void {
    if (this.closed) return;
    const p = parseVideoPacket(bytes);
    if (!p) {
      this.host.log('unreadable video packet');
      this.requestKeyframe();
      return;
    }
    if (!this.decoder || this.decoder.state === 'closed') return;
    if (!this.active) {
      this.needKeyframe = true;
      return;
    }
    this.bytes += p.data.length;
    if (this.held) {
      if (p.keyframe) {
        const codec = avcCodecString(p.data);
        // A key frame with another configuration replaces what is waiting.
        if (codec && configKey({ codec, width: p.width, height: p.height }) !== configKey(this.held.config)) {
          this.held = null;
          this.feed(p);
          return;
        }
      }
      if (this.held.packets.length >= MAX_HELD) {
        this.held = null;
        this.requestKeyframe();
        return;
      }
      this.held.packets.push(p);
      return;
    }
    this.feed(p);
  }

  private feed(p: VideoPacket): void {
    const decoder = this.decoder;
    if (!decoder) return;
    if (p.keyframe) {
      const codec = avcCodecString(p.data);
      if (codec) {
        const want: Config = { codec, width: p.width, height: p.height };
        const c = this.config;
        if (!c || c.codec !== codec || c.width !== p.width || c.height !== p.height) {
          const known = this.support.get(configKey(want));
          if (known === undefined) {
            this.ask(want, p);
            return;
          }
          if (!known) {
            this.setUnsupported(true);
            return;
          }
          this.setUnsupported(false);
          decoder.configure({ codec, codedWidth: p.width, codedHeight: p.height, optimizeForLatency: true });
          this.config = want;
        }
      }
      if (this.unsupported) return;
      this.needKeyframe = false;
    } else {
      // Deltas of a stream this web view cannot decode are let go without asking for more.
      if (this.unsupported) return;
      if (this.needKeyframe || !this.config) {
        this.requestKeyframe();
        return;
      }
      if (decoder.decodeQueueSize > MAX_QUEUED_CHUNKS) {
        this.requestKeyframe();
        return;
      }
    }
    try {
      decoder.decode({ type: p.keyframe ? 'key' : 'delta', timestamp: p.timestampUs, data: p.data });
    } catch (err) {
      // An unconfigured decoder refuses a key frame without a sequence parameter set.
      this.host.log('packet not decodable', err);
      this.requestKeyframe();
    }
  }

  private ask(want: Config, first: VideoPacket): void {
    const held = { config: want, packets: [first] };
    this.held = held;
    const key = configKey(want);
    this.host.isSupported(want.codec, want.width, want.height).then(
      (ok) => this.answered(held, key, ok),
      () => this.answered(held, key, false),
    );
  }

  private answered(held: { config: Config; packets: VideoPacket[] }, key: string, ok: boolean): void {
    this.support.set(key, ok);
    if (this.closed || this.held !== held) return;
    this.held = null;
    for (const p of held.packets) this.feed(p);
  }

  private setUnsupported(on: boolean): void {
    if (on === this.unsupported) return;
    this.unsupported = on;
    if (on) this.config = null;
    this.host.onUnsupported(on);
  }
}
