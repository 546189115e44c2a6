// Shared by the viewer's page tests: a tab opened against the fake bridge, video packets, and a
// stand-in decoder that records what the viewer asks of it.
import { openPage } from '../browser.mjs';
import { deviceInfo, startFakeBridge } from '../fake-bridge.mjs';

export const dist = process.env.TERVALON_UI_DIST;

export const session = (extra = {}) => ({
  tab: 1,
  peerName: 'Ann',
  peerOs: 'windows',
  displays: [{ id: 4, name: 'Main', width: 1920, height: 1080, primary: true }],
  activeDisplay: 4,
  controlAllowed: true,
  relayed: false,
  chat: true,
  actions: true,
  ...extra,
});

/** One video packet: flags, timestamp (µs), size, then the access unit. */
export function packet({ key = false, ts = 0, width = 1920, height = 1080, data }) {
  const b = Buffer.alloc(13 + data.length);
  b[0] = key ? 1 : 0;
  b.writeBigUInt64BE(BigInt(ts), 1);
  b.writeUInt16BE(width, 9);
  b.writeUInt16BE(height, 11);
  Buffer.from(data).copy(b, 13);
  return b;
}

export const SPS = [0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01];
export const keyPacket = (opts = {}) => packet({ key: true, data: [...SPS, 0, 0, 0, 1, 0x65, 0x88, ...(opts.body ?? [])], ...opts });
export const deltaPacket = (opts = {}) => packet({ data: [0, 0, 1, 0x41, 0x9a, ...(opts.body ?? [])], ...opts });

/**
 * A decoder that logs configure and decode calls and, when `emit` is on, gives back a frame of
 * the configured size painted `colour`; `supported` answers isConfigSupported.
 */
export function stubDecoder() {
  const log = [];
  window.__dec = { log, instances: [], supported: true, emit: true, colour: '#3070d0' };
  class StubDecoder {
    constructor({ output, error }) {
      this.output = output;
      this.error = error;
      this.state = 'unconfigured';
      this.decodeQueueSize = 0;
      window.__dec.instances.push(this);
    }
    static async isConfigSupported(config) {
      log.push(['ask', config.codec, config.codedWidth, config.codedHeight]);
      return { supported: window.__dec.supported, config };
    }
    configure(c) {
      this.state = 'configured';
      this.size = [c.codedWidth, c.codedHeight];
      log.push(['configure', c.codec, c.codedWidth, c.codedHeight, c.optimizeForLatency]);
    }
    decode(chunk) {
      if (this.state !== 'configured') throw new DOMException('decode before configure', 'InvalidStateError');
      log.push(['decode', chunk.type, chunk.timestamp, chunk.byteLength]);
      if (!window.__dec.emit) return;
      const [w, h] = this.size;
      const canvas = new OffscreenCanvas(w, h);
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = window.__dec.colour;
      ctx.fillRect(0, 0, w, h);
      const frame = new VideoFrame(canvas, { timestamp: chunk.timestamp });
      queueMicrotask(() => this.output(frame));
    }
    close() {
      this.state = 'closed';
    }
  }
  window.VideoDecoder = StubDecoder;
}

/** The app page with one open tab; `init` runs before the page (e.g. stubDecoder). */
export async function openViewer(browser, { handlers = {}, connected = session(), app, init, clock = false, viewport } = {}) {
  let events;
  let video;
  const bridge = await startFakeBridge(dist, {
    get_device_info: () => deviceInfo,
    connect: (args) => {
      events = args.events.__channel;
      video = args.video.__channel;
      return connected;
    },
    send_control: () => null,
    send_input: () => null,
    ...(app ? { app_info: () => app } : {}),
    ...handlers,
  });
  const opened = await openPage(browser, bridge.url(), { clock, init, viewport });
  const { page } = opened;
  await page.locator('#target').fill('Ann');
  await page.locator('#password').fill('pw');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  const tab = page.locator(`.tab-page[data-tab="${connected.tab}"]`);
  await tab.waitFor();
  // The stage's key field, or the stage itself on a phone, whose soft keys have a field of their own.
  await page.waitForFunction(() => !!document.activeElement?.closest('.stage'));
  return {
    bridge,
    ...opened,
    tab,
    send: (e) => bridge.channel(events, e),
    video: (bytes) => bridge.channelBytes(video, bytes),
    /** send_input batches flattened, and the number of calls. */
    inputs: () => bridge.callsOf('send_input').flatMap((c) => c.args.events),
    keyframeRequests: () => bridge.callsOf('send_control').filter((c) => c.args.kind === 'keyframe').length,
    async close() {
      // The clock belongs to the browser context: a paused one would hold the next test's timers.
      if (clock) await page.clock.resume();
      await page.close();
      await bridge.close();
    },
  };
}

/** A viewer with a 1920×1080 picture drawn; `at(fx, fy)` is a page point of the picture, `pic` its rectangle. */
export async function openWithPicture(browser, options = {}) {
  const v = await openViewer(browser, { init: stubDecoder, ...options });
  v.video(keyPacket());
  await v.page.waitForFunction(() => document.querySelector('.viewer canvas')?.width === 1920);
  const pic = await v.page.evaluate(() => {
    const r = document.querySelector('.viewer canvas').getBoundingClientRect();
    const s = Math.min(r.width / 1920, r.height / 1080);
    const w = 1920 * s;
    const h = 1080 * s;
    return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h, canvasTop: r.top };
  });
  v.at = (fx, fy) => [pic.left + fx * pic.width, pic.top + fy * pic.height];
  v.pic = pic;
  return v;
}
