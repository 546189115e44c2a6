// The viewer's picture path: packets to the decoder, key-frame requests, hidden tabs, statistics,
// a real H.264 stream made in the browser, and a web view that cannot decode.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, until } from '../browser.mjs';
import { deltaPacket, keyPacket, openViewer, stubDecoder } from './viewer-kit.mjs';

const shots = path.join(process.env.TERVALON_UI_WORK ?? '.', 'screenshots');
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const decLog = (page) => page.evaluate(() => window.__dec.log.map((e) => e.join(' ')));

test('packets: key-frame requests on the clock, configure once per codec and size, queue limit, hidden tab, statistics', async () => {
  const v = await openViewer(browser, { init: stubDecoder, clock: true });
  const { page } = v;
  try {
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    assert.equal(v.keyframeRequests(), 1, 'one request at mount');
    await page.evaluate(() => (window.__dec.emit = false));

    // Deltas before any key frame: dropped, one request per 500 ms (the clock is a second past
    // the request at mount).
    for (let i = 0; i < 3; i++) v.video(deltaPacket());
    await until('the second request', () => v.keyframeRequests() === 2);
    await page.clock.runFor(300);
    for (let i = 0; i < 3; i++) v.video(deltaPacket());
    await page.waitForTimeout(300);
    assert.equal(v.keyframeRequests(), 2, 'none within 500 ms of the last');
    await page.clock.runFor(300);
    v.video(deltaPacket());
    await until('the third request', () => v.keyframeRequests() === 3);
    assert.deepEqual(await decLog(page), []);

    // A short packet and one without a size are dropped, not thrown.
    v.video(Buffer.alloc(7));
    v.video(keyPacket({ width: 0 }));

    v.video(keyPacket({ ts: 1000 }));
    v.video(deltaPacket({ ts: 2000 }));
    v.video(keyPacket({ ts: 3000 }));
    v.video(keyPacket({ ts: 4000, width: 1280, height: 720 }));
    const want = [
      'ask avc1.42c01f 1920 1080',
      'configure avc1.42c01f 1920 1080 true',
      'decode key 1000 16',
      'decode delta 2000 5',
      'decode key 3000 16',
      'ask avc1.42c01f 1280 720',
      'configure avc1.42c01f 1280 720 true',
      'decode key 4000 16',
    ];
    await until('decodes', async () => (await decLog(page)).length === want.length);
    assert.deepEqual(await decLog(page), want);

    // More than four chunks waiting: deltas dropped with a request, key frames still decoded.
    await page.evaluate(() => (window.__dec.instances.at(-1).decodeQueueSize = 5));
    await page.clock.runFor(600);
    const before = v.keyframeRequests();
    v.video(deltaPacket({ ts: 5000, width: 1280, height: 720 }));
    v.video(keyPacket({ ts: 6000, width: 1280, height: 720 }));
    await until('the key frame', async () => (await decLog(page)).length === want.length + 1);
    assert.equal((await decLog(page)).at(-1), 'decode key 6000 16');
    assert.equal(v.keyframeRequests(), before + 1);
    await page.evaluate(() => (window.__dec.instances.at(-1).decodeQueueSize = 0));

    // Another tab shown: packets dropped; back: a request at once.
    await page.getByRole('tab', { name: 'New', exact: true }).click();
    await page.clock.runFor(200);
    v.video(keyPacket({ ts: 7000, width: 1280, height: 720 }));
    v.video(deltaPacket({ ts: 8000, width: 1280, height: 720 }));
    await page.clock.runFor(600);
    assert.equal((await decLog(page)).length, want.length + 1, 'nothing decoded while hidden');
    const hiddenRequests = v.keyframeRequests();
    await page.getByRole('tab', { name: 'Ann' }).click();
    await page.clock.runFor(200);
    await until('the request on return', () => v.keyframeRequests() === hiddenRequests + 1);
    assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('stage-keys')));

    // One second of 30 frames and 250,000 bytes of access units at 1920×1080.
    await page.evaluate(() => (window.__dec.emit = true));
    await page.clock.runFor(1000);
    const body = (n) => Array.from({ length: n }, (_, i) => i & 0xff);
    // Key frame data is 16 bytes + body; deltas 5 + body: 250,000 in all.
    v.video(keyPacket({ ts: 9000, body: body(250_000 - 16 - 29 * (5 + 8000)) }));
    for (let i = 0; i < 29; i++) v.video(deltaPacket({ ts: 10_000 + i, body: body(8000) }));
    // Timers are paused here, so the page is polled from outside.
    await until('the decodes', () => page.evaluate(() => window.__dec.log.filter((e) => e[0] === 'decode').length >= 35));
    await until('the first 1080p frame', () => page.evaluate(() => document.querySelector('.viewer canvas')?.width === 1920));
    await page.clock.runFor(1000);
    // In a narrow window the figures may be cut off; their text is what counts here.
    await v.tab.locator('.stats', { hasText: '1920×1080 · 30 fps · 2000 kbit/s' }).waitFor({ state: 'attached' });
    const pixel = await page.evaluate(() => [...document.querySelector('.viewer canvas').getContext('2d').getImageData(960, 540, 1, 1).data]);
    assert.deepEqual(pixel, [0x30, 0x70, 0xd0, 255]);
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

// Encodes colour frames with the browser's own H.264 encoder; returns Annex B access units.
async function encodeColours(colours, { width = 640, height = 360 } = {}) {
  const config = { codec: 'avc1.42c01f', width, height, bitrate: 1_000_000, framerate: 30, avc: { format: 'annexb' } };
  const support = await VideoEncoder.isConfigSupported(config);
  if (!support.supported) return { error: `VideoEncoder cannot make ${config.codec}` };
  const chunks = [];
  const encoder = new VideoEncoder({
    output: (chunk) => {
      const data = new Uint8Array(chunk.byteLength);
      chunk.copyTo(data);
      chunks.push({ key: chunk.type === 'key', ts: chunk.timestamp, data: [...data] });
    },
    error: (e) => chunks.push({ error: String(e) }),
  });
  encoder.configure(config);
  const canvas = new OffscreenCanvas(width, height);
  const ctx = canvas.getContext('2d');
  colours.forEach((c, i) => {
    ctx.fillStyle = c;
    ctx.fillRect(0, 0, width, height);
    const frame = new VideoFrame(canvas, { timestamp: i * 33_333 });
    encoder.encode(frame, { keyFrame: i === 0 || c !== colours[i - 1] });
    frame.close();
  });
  await encoder.flush();
  encoder.close();
  return { chunks };
}

test('a real H.264 stream made in the browser: the canvas takes its size and colour; a corrupt key frame recovers', async () => {
  const v = await openViewer(browser, {});
  const { page } = v;
  try {
    const decodable = await page.evaluate(() =>
      VideoDecoder.isConfigSupported({ codec: 'avc1.42c01f', codedWidth: 640, codedHeight: 360 }).then((r) => r.supported),
    );
    assert.equal(decodable, true, 'this chromium must decode H.264 (avc1.42c01f)');
    const made = await page.evaluate(encodeColours, ['#d02020', '#d02020', '#d02020', '#20b040', '#20b040']);
    assert.equal(made.error, undefined, made.error);
    const chunks = made.chunks;
    assert.ok(chunks[0].key && chunks[3].key, 'a key frame at each new colour');
    const send = (c, extra = {}) => v.video(Buffer.from(packetOf(c, extra)));
    const packetOf = (c, { data = c.data } = {}) => {
      const b = Buffer.alloc(13 + data.length);
      b[0] = c.key ? 1 : 0;
      b.writeBigUInt64BE(BigInt(c.ts), 1);
      b.writeUInt16BE(640, 9);
      b.writeUInt16BE(360, 11);
      Buffer.from(data).copy(b, 13);
      return b;
    };
    const pixel = () =>
      page.evaluate(() => {
        const c = document.querySelector('.viewer canvas');
        return [c.width, c.height, ...c.getContext('2d').getImageData(320, 180, 1, 1).data.slice(0, 3)];
      });
    const near = (got, want) => got.length === want.length && got.every((g, i) => Math.abs(g - want[i]) <= (i < 2 ? 0 : 12));

    for (const c of chunks.slice(0, 3)) send(c);
    await until('the red picture', async () => near(await pixel(), [640, 360, 0xd0, 0x20, 0x20]));

    // A key frame whose picture data is garbage, then the deltas that lean on it, then a good key frame.
    const bad = chunks[3].data.slice();
    for (let i = Math.floor(bad.length / 3); i < bad.length; i++) bad[i] = (bad[i] * 7 + 13) & 0xff;
    send(chunks[3], { data: bad });
    send(chunks[4]);
    // The good ones only after the decoder has failed on it, or they would go down with it.
    await until('the decoder error', () => v.logs.some((l) => l.type === 'warning' && l.text.startsWith('decoder error')));
    for (const c of chunks.slice(3)) send(c);
    await until('the green picture after the corrupt one', async () => near(await pixel(), [640, 360, 0x20, 0xb0, 0x40]));
    await page.screenshot({ path: path.join(shots, 'viewer-decoded.png') });
    // A decoder error is logged as a warning, never as a page error.
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

// As WebKitGTK at times does: the first video frame drawn leaves the canvas as it was.
function loseFirstFrame() {
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  let lost = false;
  CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
    if (!lost && image instanceof VideoFrame) {
      lost = true;
      return;
    }
    return draw.call(this, image, ...rest);
  };
}

test('a frame that did not reach the canvas: a key frame is asked for until the picture shows', async () => {
  const v = await openViewer(browser, { init: { content: `(${stubDecoder})(); (${loseFirstFrame})();` } });
  const { page } = v;
  try {
    assert.equal(v.keyframeRequests(), 1, 'one request at mount');
    v.video(keyPacket({ ts: 1000 }));
    await until('a request for the lost picture', () => v.keyframeRequests() === 2);
    v.video(keyPacket({ ts: 2000 }));
    const pixel = () =>
      page.evaluate(() => [...document.querySelector('.viewer canvas').getContext('2d').getImageData(5, 5, 1, 1).data]);
    await until('the picture', async () => (await pixel()).join() === [0x30, 0x70, 0xd0, 255].join());
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

test('a web view that cannot decode: the overlay instead of a picture path, the rest still works', async () => {
  const cases = [
    { name: 'no VideoDecoder at all', init: () => delete window.VideoDecoder, packetsAsk: false },
    {
      name: 'the stream codec refused',
      init: () => {
        window.__asked = 0;
        VideoDecoder.isConfigSupported = async (config) => {
          window.__asked++;
          return { supported: false, config };
        };
      },
      packetsAsk: true,
    },
  ];
  for (const c of cases) {
    const v = await openViewer(browser, { init: c.init, clock: true });
    const { page } = v;
    try {
      v.video(keyPacket());
      for (let i = 0; i < 5; i++) {
        v.video(deltaPacket());
        await page.clock.runFor(600);
      }
      await v.tab.locator('.overlay', { hasText: "This system's web view does not support WebCodecs video decoding." }).waitFor();
      const requests = v.keyframeRequests();
      assert.ok(requests <= 1, `${c.name}: ${requests} key-frame requests, no loop`);
      if (c.packetsAsk) assert.equal(await page.evaluate(() => window.__asked), 1, `${c.name}: asked once`);
      // Keys still go out.
      await page.keyboard.press('KeyA');
      await until('the key records', () => v.inputs().length === 2);
      if (!c.packetsAsk) await page.screenshot({ path: path.join(shots, 'viewer-no-webcodecs.png') });
      assert.deepEqual(v.problems, [], c.name);
    } finally {
      await v.close();
    }
  }
});
