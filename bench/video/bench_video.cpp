// Capture-to-packet cost of the video path: for each picture size, source and quality preset,
// copy a platform-shaped (padded) picture into a packed Frame, as a screen layer does, then
// encode it. Prints per-frame time (median, p99) and frames per second, pinned to one core
// unless --all-cores is given.
//
//   bench_video [--frames N] [--all-cores] [--slices N] [--psnr]
//   bench_video --then-and-now [--frames N]
//
// Each row is run with one slice and with several (--slices, default the most the encoder takes),
// one after the other, so the two are compared under the same machine load.
//
// --then-and-now compares, on the same pictures and under the same load, the encoder as it was set
// before (OpenH264's screen-content profile, 4 slices) with the settings of today (the camera
// profile, a slice per core but one, as the capture thread chooses), both with frame skipping at
// the preset's rate, on a screen that changes colour and on new pages of small text.

#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop_scene.h"
#include "text_page.h"
#include "tervalon/capture/screen_source.h"
#include "tervalon/capture/test_pattern.h"
#include "tervalon/codec/h264_encoder.h"

using tervalon::capture::copy_packed;
using tervalon::capture::Frame;
using tervalon::capture::TestPattern;
using tervalon::codec::H264Encoder;
using tervalon::bench::Desktop;
using Clock = std::chrono::steady_clock;

namespace {

struct Preset {
  int quality;
  std::uint32_t bitrate;
};
constexpr Preset kPresets[] = {{1, 1'500'000}, {0, 4'000'000}, {2, 8'000'000}};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5));
  return v[i];
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  double median_ms, p99_ms, cpu_ms, convert_ms;
  int skipped, keyframes;
  double kbit_per_s;
  double psnr_y;  // of the decoded pictures against the captured ones; 0 when not measured
};

// Luma PSNR of an Annex B stream decoded by FFmpeg (an independent decoder) against the pictures
// it was made from, re-rendered and converted with our own conversion. `encoded[i]` tells which
// source frames the stream holds (skipped ones are not in it).
template <class RenderFn>
double stream_psnr(const std::vector<std::uint8_t>& stream, const std::vector<int>& encoded,
                   std::uint32_t w, std::uint32_t h, RenderFn render) {
  char dir[] = "/tmp/tervalon-bench-video-XXXXXX";
  if (!::mkdtemp(dir)) return 0;
  const std::string file = std::string(dir) + "/out.h264";
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
  }
  const std::string cmd =
      "ffmpeg -v error -f h264 -i '" + file + "' -f rawvideo -pix_fmt yuv420p - 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  double sq = 0;
  std::size_t samples = 0;
  if (p) {
    const std::size_t luma = std::size_t{w} * h;
    std::vector<std::uint8_t> decoded(luma * 3 / 2), ours(luma * 3 / 2), bgra;
    for (int index : encoded) {
      if (std::fread(decoded.data(), 1, decoded.size(), p) != decoded.size()) break;
      render(index, bgra, std::size_t{w} * 4);
      tervalon::codec::bgra_to_i420(bgra.data(), w, h, ours.data());
      for (std::size_t i = 0; i < luma; ++i) {
        const int d = int(decoded[i]) - int(ours[i]);
        sq += d * d;
      }
      samples += luma;
    }
    ::pclose(p);
  }
  std::remove(file.c_str());
  ::rmdir(dir);
  if (samples == 0) return 0;
  return 10.0 * std::log10(255.0 * 255.0 / std::max(sq / static_cast<double>(samples), 1e-9));
}

struct Sent {
  double median_ms = 0, p99_ms = 0, cpu_ms = 0;  // of the pictures that went out
};

template <class RenderFn>
Figures run(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate, int frames,
            std::uint32_t slices, bool psnr, RenderFn render,
            tervalon::codec::EncoderProfile profile = tervalon::codec::EncoderProfile::Camera,
            Sent* sent = nullptr) {
  auto enc = H264Encoder::create(w, h, bitrate, 30.0f, slices, profile);
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().to_string().c_str());
    std::exit(1);
  }
  // Screen layers hand out rows padded to their own alignment; copy_packed repacks them.
  const std::size_t platform_stride = std::size_t{w} * 4 + 256;
  std::vector<std::uint8_t> platform;
  std::vector<std::uint8_t> i420(std::size_t{w} * h * 3 / 2);
  std::vector<double> times, convert_times, sent_times;
  double sent_cpu = 0;
  std::vector<std::uint8_t> stream;
  std::vector<int> encoded;
  std::size_t bytes = 0;
  int skipped = 0, keys = 0;
  double cpu = 0;
  for (int i = 0; i < frames; ++i) {
    render(i, platform, platform_stride);  // the screen's own work, not timed
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    auto frame = copy_packed(platform, w, h, platform_stride);
    auto out = enc->encode(frame->data, frame->stride);
    const auto t1 = Clock::now();
    const double picture_cpu = process_cpu_seconds() - c0;
    cpu += picture_cpu;
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (*out) {
      sent_times.push_back(times.back());
      sent_cpu += picture_cpu;
      bytes += (*out)->data.size();
      keys += (*out)->keyframe;
      if (psnr) {
        stream.insert(stream.end(), (*out)->data.begin(), (*out)->data.end());
        encoded.push_back(i);
      }
    } else {
      ++skipped;
    }
    if (i % 10 == 0) {
      const auto c0 = Clock::now();
      tervalon::codec::bgra_to_i420(frame->data.data(), w, h, i420.data());
      convert_times.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
    }
  }
  if (sent && !sent_times.empty()) {
    *sent = {percentile(sent_times, 0.5), percentile(sent_times, 0.99),
             1000.0 * sent_cpu / static_cast<double>(sent_times.size())};
  }
  return {percentile(times, 0.5), percentile(times, 0.99), 1000.0 * cpu / frames,
          percentile(convert_times, 0.5), skipped, keys,
          static_cast<double>(bytes) * 8 / (frames / 30.0) / 1000.0,
          psnr ? stream_psnr(stream, encoded, w, h, render) : 0.0};
}

// The encoder as it was set before against today's, alternating on the same pictures.
int then_and_now(int frames) {
  using tervalon::codec::EncoderProfile;
  const unsigned cores = std::thread::hardware_concurrency();
  const std::uint32_t today =
      std::clamp<std::uint32_t>(cores > 1 ? cores - 1 : 1, 1, tervalon::codec::kMaxSlices);
  struct Setting {
    const char* name;
    EncoderProfile profile;
    std::uint32_t slices;
  };
  const Setting settings[] = {{"before: screen content", EncoderProfile::ScreenContent, 4},
                              {"today: camera", EncoderProfile::Camera, today}};
  std::printf("encoder settings before and today, %d pictures each, all cores, frame skipping at the "
              "preset's rate\n(encode ms and cpu ms: per picture that went out; cpu: all threads)\n",
              frames);
  std::printf("%-9s %-6s %-10s %-23s %6s %10s %9s %8s %7s %10s\n", "size", "source", "preset",
              "settings", "slices", "median ms", "p99 ms", "cpu ms", "skipped", "kbit/s@30");
  constexpr std::uint32_t kColours[] = {0xc02020, 0x20a040, 0x2040d0, 0xd0b020,
                                        0x20c0c0, 0xc020c0, 0x805010, 0x108080};
  for (const Preset& p : {kPresets[1], kPresets[0]}) {
    const std::uint32_t w = p.quality == 1 ? 1280 : 1920;
    const std::uint32_t h = w * 9 / 16;
    tervalon::bench::TextPages pages;
    // The whole screen in a new colour every picture.
    auto flat = [&](int i, std::vector<std::uint8_t>& out, std::size_t stride) {
      out.resize(stride * h);
      const std::uint32_t px = 0xff000000u | kColours[i % 8];
      for (std::uint32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(out.data() + y * stride);
        std::fill(row, row + w, px);
      }
    };
    auto text = [&](int i, std::vector<std::uint8_t>& out, std::size_t stride) {
      out.resize(stride * h);
      pages.render(static_cast<std::uint32_t>(i), kColours[i % 8], out.data(), w, h, stride);
    };
    for (int source = 0; source < 2; ++source) {
      for (const Setting& s : settings) {
        Sent sent;
        const Figures f = source == 0
                              ? run(w, h, p.bitrate, frames, s.slices, false, flat, s.profile, &sent)
                              : run(w, h, p.bitrate, frames, s.slices, false, text, s.profile, &sent);
        std::printf("%4ux%-4u %-6s %d (%.1fM) %-23s %6u %10.2f %9.2f %8.2f %7d %10.0f\n", w, h,
                    source == 0 ? "flat" : "text", p.quality, p.bitrate / 1e6, s.name, s.slices,
                    sent.median_ms, sent.p99_ms, sent.cpu_ms, f.skipped, f.kbit_per_s);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 150;
  bool all_cores = false;
  bool psnr = false;
  bool then_and_now_only = false;
  std::uint32_t slices = 0;  // 0: compare a single slice with the pipeline's own choice
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::max(10, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--all-cores") == 0) all_cores = true;
    if (std::strcmp(argv[i], "--psnr") == 0) psnr = true;
    if (std::strcmp(argv[i], "--slices") == 0 && i + 1 < argc) slices = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--then-and-now") == 0) then_and_now_only = true;
  }
  if (then_and_now_only) return then_and_now(frames);
  // Slices are encoded on threads of their own: one core would serialise them again.
  const std::uint32_t many = slices != 0 ? slices : tervalon::codec::kMaxSlices;
  if (many > 1) all_cores = true;
  if (!all_cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  }
  std::printf("video capture-to-packet: copy of a padded picture + BGRA->I420 + OpenH264, %d frames, %s\n",
              frames, all_cores ? "all cores" : "pinned to one core");
  std::printf("(wall ms: time per picture; cpu ms: CPU time of all threads per picture; PSNR: luma of\n"
              " the FFmpeg-decoded stream against the captured pictures%s)\n",
              psnr ? "" : ", with --psnr");
  std::printf("%-9s %-12s %-7s %6s %9s %9s %8s %10s %7s %5s %10s %7s\n", "size", "source", "preset",
              "slices", "median ms", "p99 ms", "cpu ms", "convert ms", "skipped", "keys", "kbit/s@30",
              "PSNR dB");
  for (auto [w, h] : {std::pair{1920u, 1080u}, {2560u, 1440u}}) {
    Desktop desktop(w, h);
    tervalon::bench::TextPages pages;
    for (const Preset& p : kPresets) {
      auto pattern = [&](int i, std::vector<std::uint8_t>& out, std::size_t stride) {
        Frame f = TestPattern::render(w, h, static_cast<float>(i) / 30.0f);
        out.resize(stride * h);
        for (std::uint32_t y = 0; y < h; ++y) {
          std::memcpy(out.data() + y * stride, f.data.data() + y * f.stride, f.stride);
        }
      };
      auto desk = [&](int i, std::vector<std::uint8_t>& out, std::size_t stride) {
        desktop.render(i, out, stride);
      };
      // A new page of small text every picture: the hardest change a screen makes.
      auto text = [&](int i, std::vector<std::uint8_t>& out, std::size_t stride) {
        out.resize(stride * h);
        pages.render(static_cast<std::uint32_t>(i), 0xc02020, out.data(), w, h, stride);
      };
      for (int source = 0; source < 3; ++source) {
        // The baseline (one slice) and the sliced encoder alternate on the same pictures.
        for (std::uint32_t n : {1u, many}) {
          if (n == 1 && many == 1 && slices == 0) continue;
          Figures f = source == 0   ? run(w, h, p.bitrate, frames, n, psnr, pattern)
                      : source == 1 ? run(w, h, p.bitrate, frames, n, psnr, desk)
                                    : run(w, h, p.bitrate, frames, n, psnr, text);
          std::printf("%4ux%-4u %-12s %d (%.1fM) %6u %9.2f %9.2f %8.2f %10.2f %7d %5d %10.0f %7.2f\n",
                      w, h, source == 0 ? "test pattern" : source == 1 ? "desktop" : "text pages", p.quality, p.bitrate / 1e6, n,
                      f.median_ms, f.p99_ms, f.cpu_ms, f.convert_ms, f.skipped, f.keyframes,
                      f.kbit_per_s, f.psnr_y);
          std::fflush(stdout);
          if (many == 1) break;
        }
      }
    }
  }
  return 0;
}
