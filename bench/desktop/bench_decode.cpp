// What the controller's window pays to decode a picture: the same 1920x1080 stream (a desktop-like
// moving picture and a full page of text, encoded by the program's own encoder at the balanced
// preset) decoded by OpenH264's decoder and by libavcodec in low-delay mode with one thread, then
// converted and scaled to 1280x720 BGRA by libswscale (fast bilinear), as the window does.
//
//   bench_decode [frames]
#include <wels/codec_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "desktop_scene.h"
#include "tervalon/codec/h264_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using tervalon::codec::H264Encoder;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median = 0, p99 = 0;
};

// Takes the samples by value so that it can sort its own copy. With 120 samples the median is
// element 60, the upper of the two middle ones, and p99 is element 118, the second largest. An
// empty list gives zeros.
Figures figures(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  if (xs.empty()) return {};
  return {xs[xs.size() / 2], xs[std::min(xs.size() - 1, xs.size() * 99 / 100)]};
}

// Ends the program if no encoder can be made. The result can hold fewer pictures than `frames`,
// since one the encoder fails on or returns nothing for is left out.
std::vector<std::vector<std::uint8_t>> encode(int frames, bool text) {
  const std::uint32_t w = 1920, h = 1080;
  auto enc = H264Encoder::create(w, h, 4'000'000, 30);
  if (!enc) {
    std::fprintf(stderr, "no encoder\n");
    std::exit(1);
  }
  tervalon::bench::Desktop desktop(w, h);
  std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < frames; ++i) {
    desktop.render(i, bgra, w * 4);
    if (text) {
      // A new page of text-like strokes over the whole screen every frame: the hardest case.
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          std::uint8_t* p = bgra.data() + (std::size_t(y) * w + x) * 4;
          // In a text row 3 of every 23 pixels are ink, and the last 6 of every 18 rows stay blank
          // as line gaps. Each frame shifts the pattern by 31 % 23 = 8 steps: pixel (0,0) is ink
          // in frame 0 (0 < 3) but paper in frame 1 (8).
          const bool ink = ((x * 7 + y * 13 + i * 31) % 23) < 3 && (y % 18) < 12;
          p[0] = p[1] = p[2] = ink ? 20 : 250;
        }
    }
    auto f = enc->encode(bgra, w * 4);
    if (f && *f) out.push_back((*f)->data);
  }
  return out;
}

template <class Decode>
Figures run(const std::vector<std::vector<std::uint8_t>>& stream, Decode decode) {
  std::vector<double> t;
  for (const auto& au : stream) {
    const auto t0 = Clock::now();
    decode(au);
    t.push_back(ms(Clock::now() - t0));
  }
  return figures(t);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 120;
  std::printf("decode of a 1920x1080 stream per picture, one thread (%d pictures each)\n", frames);
  std::printf("%-8s %-34s %10s %8s\n", "scene", "decoder", "median ms", "p99 ms");
  for (bool text : {false, true}) {
    const auto stream = encode(frames, text);
    const char* scene = text ? "text" : "desktop";

    ISVCDecoder* oh = nullptr;
    WelsCreateDecoder(&oh);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    oh->Initialize(&param);
    const Figures o = run(stream, [&](const std::vector<std::uint8_t>& au) {
      std::uint8_t* planes[3] = {};
      SBufferInfo info{};
      oh->DecodeFrameNoDelay(au.data(), int(au.size()), planes, &info);
    });
    oh->Uninitialize();
    WelsDestroyDecoder(oh);
    std::printf("%-8s %-34s %10.2f %8.2f\n", scene, "OpenH264 (no delay)", o.median, o.p99);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Both settings must be in place before avcodec_open2, which sets the decoder up from them.
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    SwsContext* sws = nullptr;
    std::vector<std::uint8_t> out(1280 * 720 * 4);
    std::vector<double> scale;
    const Figures a = run(stream, [&](const std::vector<std::uint8_t>& au) {
      // libavcodec may read past the end of its input, so the copy carries zeroed padding that
      // pkt->size leaves out.
      std::vector<std::uint8_t> padded(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      std::copy(au.begin(), au.end(), padded.begin());
      pkt->data = padded.data();
      pkt->size = int(au.size());
      avcodec_send_packet(ctx, pkt);
      // One packet can yield no picture or several, so this drains the decoder until it asks for
      // more input.
      while (avcodec_receive_frame(ctx, frame) == 0) {
        const auto t0 = Clock::now();
        // The first call makes the context; later ones get it back as long as the picture's size
        // and format stay the same.
        sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format),
                                   1280, 720, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr,
                                   nullptr);
        std::uint8_t* dst[4] = {out.data()};
        int stride[4] = {1280 * 4};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        scale.push_back(ms(Clock::now() - t0));
      }
    });
    std::printf("%-8s %-34s %10.2f %8.2f\n", scene, "libavcodec (low delay, 1 thread)", a.median, a.p99);
    const Figures s = figures(scale);
    std::printf("%-8s %-34s %10.2f %8.2f\n", scene, "  then swscale to 1280x720 BGRA", s.median, s.p99);
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  return 0;
}
