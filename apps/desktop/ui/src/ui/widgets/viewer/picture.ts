import type { RefObject } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { sendControl } from '../../../commands.ts';
import { VideoPipeline, type Stats } from '../../../logic/viewer.ts';

const PICTURE_RETRY_MS = 1000;
const MAX_PICTURE_TRIES = 5;

export interface CanvasPictureOptions {
  tab: number;
  /** False where the window draws the picture itself: then no decoder runs here. */
  enabled: boolean;
  canvas: RefObject<HTMLCanvasElement>;
  bindVideo: (handler: (packet: Uint8Array) => void) => void;
  /** Read once at the start; later changes go through the returned pipeline's setActive. */
  active: () => boolean;
  hasFrame: () => boolean;
  /** The first frame is drawn. */
  onFirstFrame: () => void;
  onStats: (update: Stats | ((s: Stats) => Stats)) => void;
  onUnsupported: (unsupported: boolean) => void;
}

/** The picture path into the canvas: received packets through WebCodecs, the rates once a second. */
export function useCanvasPicture(o: CanvasPictureOptions): RefObject<VideoPipeline | null> {
  const pipelineRef = useRef<VideoPipeline | null>(null);
  useEffect(() => {
    if (!o.enabled) return;
    if (typeof VideoDecoder === 'undefined') {
      o.onUnsupported(true);
      return;
    }
    const { canvas } = o;
    // WebKitGTK at times draws nothing of a decoded frame, and on a still screen no later frame
    // covers it: the first frame at a new size is checked (a decoded picture is opaque) and a key
    // frame asked for until one shows.
    let unseen = false;
    let tries = 0;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const checkPicture = () => {
      const ctx = canvas.current?.getContext('2d');
      if (!unseen || !ctx) return;
      if (ctx.getImageData(0, 0, 1, 1).data[3] !== 0) {
        unseen = false;
        return;
      }
      if (retry !== null || tries >= MAX_PICTURE_TRIES) return;
      tries++;
      pipeline.requestKeyframe();
      retry = setTimeout(() => {
        retry = null;
        checkPicture();
      }, PICTURE_RETRY_MS);
    };
    const draw = (frame: VideoFrame) => {
      try {
        const c = canvas.current;
        const ctx = c?.getContext('2d');
        if (c && ctx) {
          if (c.width !== frame.displayWidth || c.height !== frame.displayHeight) {
            c.width = frame.displayWidth;
            c.height = frame.displayHeight;
            unseen = true;
            tries = 0;
          }
          ctx.drawImage(frame, 0, 0);
          checkPicture();
          if (!o.hasFrame()) {
            o.onFirstFrame();
            // The size at once; the rates follow at the next tick.
            o.onStats((s) => ({ ...s, width: c.width, height: c.height }));
          }
        }
      } finally {
        frame.close();
        pipeline.countFrame();
      }
    };
    const pipeline = new VideoPipeline({
      makeDecoder: (onError) => {
        const d = new VideoDecoder({ output: draw, error: onError });
        return {
          get state() {
            return d.state;
          },
          get decodeQueueSize() {
            return d.decodeQueueSize;
          },
          configure: (config) => d.configure(config),
          // The chunk takes the packet's bytes as they are, a view on the received message.
          decode: (chunk) => d.decode(new EncodedVideoChunk(chunk)),
          close: () => d.close(),
        };
      },
      isSupported: async (codec, codedWidth, codedHeight) =>
        (await VideoDecoder.isConfigSupported({ codec, codedWidth, codedHeight, optimizeForLatency: true })).supported === true,
      now: () => performance.now(),
      sendKeyframeRequest: () => void sendControl(o.tab, 'keyframe', 0).catch(() => {}),
      onUnsupported: o.onUnsupported,
      log: (message, err) => console.warn(message, err ?? ''),
    });
    pipeline.active = o.active();
    pipelineRef.current = pipeline;
    pipeline.start();
    o.bindVideo((packet) => pipeline.handle(packet));
    const timer = setInterval(() => {
      const { frames, bytes } = pipeline.takeCounters();
      // Before the first picture the canvas holds the element's default size, not the partner's.
      const c = o.hasFrame() ? canvas.current : null;
      o.onStats({ fps: frames, kbps: Math.round((bytes * 8) / 1000), width: c?.width ?? 0, height: c?.height ?? 0 });
    }, 1000);
    return () => {
      clearInterval(timer);
      if (retry !== null) clearTimeout(retry);
      o.bindVideo(() => {});
      pipeline.close();
    };
  }, []);
  return pipelineRef;
}
