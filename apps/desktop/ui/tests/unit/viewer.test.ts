import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  avcCodecString,
  parseVideoPacket,
  statsText,
  VideoPipeline,
  type DecoderLike,
  type PipelineHost,
} from '../../src/logic/viewer.ts';

function packet(flags: number, ts: bigint, w: number, h: number, data: number[]): Uint8Array {
  const b = new Uint8Array(13 + data.length);
  const v = new DataView(b.buffer);
  b[0] = flags;
  v.setBigUint64(1, ts);
  v.setUint16(9, w);
  v.setUint16(11, h);
  b.set(data, 13);
  return b;
}

const SPS = [0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda];
const IDR = [0, 0, 0, 1, 0x65, 0x88, 0x84];
const key = (w = 1920, h = 1080, sps = SPS) => packet(1, 0n, w, h, [...sps, ...IDR]);
const delta = () => packet(0, 0n, 1920, 1080, [0, 0, 1, 0x41, 0x9a]);

test('parseVideoPacket', () => {
  const cases: { name: string; bytes: Uint8Array; want: null | Record<string, unknown> }[] = [
    { name: 'too short', bytes: new Uint8Array(12), want: null },
    { name: 'zero width', bytes: packet(1, 5n, 0, 10, [1]), want: null },
    { name: 'zero height', bytes: packet(1, 5n, 10, 0, [1]), want: null },
    {
      name: 'header only, other flag bits ignored',
      bytes: packet(0xfe, 0x0001020304050607n, 640, 480, []),
      want: { keyframe: false, timestampUs: 0x0001020304050607, width: 640, height: 480, data: [] },
    },
    {
      name: 'key frame, big-endian fields',
      bytes: packet(0x01, 33_333n, 0x0780, 0x0438, [9, 8, 7]),
      want: { keyframe: true, timestampUs: 33_333, width: 1920, height: 1080, data: [9, 8, 7] },
    },
  ];
  for (const c of cases) {
    const got = parseVideoPacket(c.bytes);
    if (c.want === null) assert.equal(got, null, c.name);
    else assert.deepEqual(got && { ...got, data: [...got.data] }, c.want, c.name);
  }
  // The access unit is a view on the message, not a copy.
  const bytes = packet(1, 0n, 2, 2, [1, 2, 3]);
  const p = parseVideoPacket(bytes.subarray(0));
  assert.equal(p?.data.buffer, bytes.buffer);
  assert.equal(p?.data.byteOffset, 13);
});

test('avcCodecString', () => {
  const cases: [string, number[], string | null][] = [
    ['four-byte start code', SPS, 'avc1.42c01f'],
    ['three-byte start code, high profile', [0, 0, 1, 0x27, 0x64, 0x00, 0x28, 0xac], 'avc1.640028'],
    ['an SPS after other units', [0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x67, 0x4d, 0x40, 0x1f, 0xe8], 'avc1.4d401f'],
    ['no SPS', IDR, null],
    ['SPS header cut short', [0, 0, 1, 0x67, 0x42, 0xc0], null],
    ['SPS with exactly three bytes after it', [0, 0, 1, 0x67, 0x42, 0xc0, 0x1f], 'avc1.42c01f'],
    ['empty', [], null],
  ];
  for (const [name, data, want] of cases) assert.equal(avcCodecString(Uint8Array.from(data)), want, name);
});

test('statsText: the figures once there is a picture, a word instead of zeros before', () => {
  const cases: [Parameters<typeof statsText>[0], string][] = [
    [{ width: 1920, height: 1080, fps: 30, kbps: 2000 }, '1920×1080 · 30 fps · 2000 kbit/s'],
    // A still screen after its first picture: the size stays, nothing flows.
    [{ width: 1280, height: 720, fps: 0, kbps: 0 }, '1280×720 · 0 fps · 0 kbit/s'],
    // Packets arrive but nothing has been drawn yet.
    [{ width: 0, height: 0, fps: 0, kbps: 350 }, 'Waiting for the picture…'],
    [{ width: 0, height: 0, fps: 0, kbps: 0 }, 'Waiting for the picture…'],
  ];
  for (const [stats, want] of cases) assert.equal(statsText(stats), want, JSON.stringify(stats));
});

class FakeDecoder implements DecoderLike {
  state = 'unconfigured';
  decodeQueueSize = 0;
  log: string[];
  constructor(log: string[], readonly onError: (e: unknown) => void) {
    this.log = log;
  }
  configure(c: { codec: string; codedWidth: number; codedHeight: number }) {
    this.state = 'configured';
    this.log.push(`configure ${c.codec} ${c.codedWidth}x${c.codedHeight}`);
  }
  decode(chunk: { type: string; data: Uint8Array }) {
    if (this.state !== 'configured') throw new Error('not configured');
    this.log.push(`decode ${chunk.type}`);
  }
  close() {
    this.state = 'closed';
  }
}

function rig(supported = true) {
  const log: string[] = [];
  const decoders: FakeDecoder[] = [];
  // Early in the page's life: the request at start still goes out.
  let now = 100;
  let answer: ((ok: boolean) => void) | null = null;
  const host: PipelineHost = {
    makeDecoder: (onError) => {
      const d = new FakeDecoder(log, onError);
      decoders.push(d);
      return d;
    },
    isSupported: (codec) =>
      new Promise((resolve) => {
        log.push(`ask ${codec}`);
        answer = resolve;
      }),
    now: () => now,
    sendKeyframeRequest: () => log.push(`keyframe@${now}`),
    onUnsupported: (on) => log.push(`unsupported ${on}`),
    log: () => {},
  };
  const p = new VideoPipeline(host);
  p.start();
  return {
    p,
    log,
    decoders,
    tick: (ms: number) => (now += ms),
    answer: async (ok = supported) => {
      answer?.(ok);
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

test('pipeline: deltas before the first key frame, the codec question, reconfiguring only on change', async () => {
  const r = rig();
  r.p.handle(delta());
  r.tick(200);
  r.p.handle(delta());
  r.tick(301);
  r.p.handle(delta());
  assert.deepEqual(r.log, ['keyframe@100', 'keyframe@601']);
  r.log.length = 0;

  // A key frame waits for the answer about its codec; what follows it is kept in order.
  r.p.handle(key());
  r.p.handle(delta());
  assert.deepEqual(r.log, ['ask avc1.42c01f']);
  await r.answer(true);
  assert.deepEqual(r.log, ['ask avc1.42c01f', 'configure avc1.42c01f 1920x1080', 'decode key', 'decode delta']);
  r.log.length = 0;

  r.p.handle(key());
  r.p.handle(delta());
  assert.deepEqual(r.log, ['decode key', 'decode delta'], 'same codec and size: no new configure');
  r.log.length = 0;
  r.p.handle(key(1280, 720));
  await r.answer(true);
  assert.deepEqual(r.log, ['ask avc1.42c01f', 'configure avc1.42c01f 1280x720', 'decode key']);
  r.log.length = 0;
  r.p.handle(key(1920, 1080));
  assert.deepEqual(r.log, ['configure avc1.42c01f 1920x1080', 'decode key'], 'a known answer is not asked again');
});

test('pipeline: a codec the web view cannot decode shows the overlay once, without a request loop', async () => {
  const r = rig(false);
  r.p.handle(key());
  await r.answer(false);
  r.log.length = 0;
  for (let i = 0; i < 5; i++) {
    r.tick(600);
    r.p.handle(delta());
  }
  r.p.handle(key());
  assert.deepEqual(r.log, [], 'deltas and key frames of that stream are let go quietly');
  const hi = [0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac];
  r.p.handle(key(1920, 1080, hi));
  await r.answer(true);
  assert.deepEqual(r.log, ['ask avc1.640028', 'unsupported false', 'configure avc1.640028 1920x1080', 'decode key']);
});

test('pipeline: queue limit, short packets, hidden tab, decoder error', async () => {
  const r = rig();
  r.p.handle(key());
  await r.answer(true);
  r.log.length = 0;
  r.tick(1000);

  const d = r.decoders[0];
  d.decodeQueueSize = 5;
  r.p.handle(delta());
  r.p.handle(key());
  assert.deepEqual(r.log, ['keyframe@1100', 'decode key'], 'over four queued: delta dropped, key frame decoded');
  r.log.length = 0;
  d.decodeQueueSize = 4;
  r.p.handle(delta());
  assert.deepEqual(r.log, ['decode delta']);
  r.log.length = 0;

  r.tick(1000);
  r.p.handle(new Uint8Array(5));
  r.p.handle(packet(0, 0n, 0, 0, [1]));
  assert.deepEqual(r.log, ['keyframe@2100'], 'unreadable packets ask for a key frame, held back to one per 500 ms');
  r.p.handle(key());
  r.log.length = 0;

  r.tick(1000);
  r.p.setActive(false);
  r.p.takeCounters();
  r.p.handle(key());
  r.p.handle(delta());
  assert.deepEqual(r.log, [], 'a hidden tab decodes and asks nothing');
  assert.equal(r.p.takeCounters().bytes, 0, 'nor counts its bytes');
  r.p.setActive(true);
  r.p.handle(delta());
  assert.deepEqual(r.log, ['keyframe@3100']);
  r.p.handle(key());
  r.log.length = 0;

  r.tick(1000);
  d.onError(new Error('corrupt'));
  assert.equal(d.state, 'closed');
  assert.equal(r.decoders.length, 2);
  r.p.handle(delta());
  r.p.handle(key());
  await r.answer(true);
  assert.deepEqual(r.log, ['keyframe@4100', 'configure avc1.42c01f 1920x1080', 'decode key']);
  d.onError(new Error('late'));
  assert.equal(r.decoders.length, 2, 'an error of the replaced decoder is ignored');
});

test('pipeline: counters hold the bytes of accepted packets, headers not counted', async () => {
  const r = rig();
  r.p.handle(delta());
  r.p.handle(delta());
  r.p.countFrame();
  assert.deepEqual(r.p.takeCounters(), { frames: 1, bytes: 10 });
  assert.deepEqual(r.p.takeCounters(), { frames: 0, bytes: 0 });
});
