// Capture-to-packet cost of the video path: for each picture size, source and quality preset,
// copy a platform-shaped (padded) picture into a packed Frame, as a screen layer does, then
// encode it. Prints per-frame time (median, p99) and frames per second, pinned to one core
// unless --all-cores is given.
//
//   bench_video [--frames N] [--all-cores]

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tervalon/capture/screen_source.h"
#include "tervalon/capture/test_pattern.h"
#include "tervalon/codec/h264_encoder.h"

using tervalon::capture::copy_packed;
using tervalon::capture::Frame;
using tervalon::capture::TestPattern;
using tervalon::codec::H264Encoder;
using Clock = std::chrono::steady_clock;

namespace {

struct Preset {
  int quality;
  std::uint32_t bitrate;
};
constexpr Preset kPresets[] = {{1, 1'500'000}, {0, 4'000'000}, {2, 8'000'000}};

// A desktop: a static wallpaper, a taskbar, a window full of text, and a region that changes
// every frame (a playing video) plus a line of text being typed.
class Desktop {
 public:
  Desktop(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), base_(std::size_t{w} * h * 4) {
    std::mt19937 rng(7);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = px(base_, x, y);
        p[0] = static_cast<std::uint8_t>(120 + 60 * y / h);
        p[1] = static_cast<std::uint8_t>(70 + 40 * x / w);
        p[2] = 40;
        p[3] = 255;
      }
    }
    fill(base_, 0, h - 40, w, 40, 30, 30, 30);              // taskbar
    win_x_ = w / 8, win_y_ = h / 10, win_w_ = w * 5 / 8, win_h_ = h * 3 / 4;
    fill(base_, win_x_, win_y_, win_w_, 30, 200, 200, 210);  // title bar
    fill(base_, win_x_, win_y_ + 30, win_w_, win_h_ - 30, 255, 255, 255);
    // Lines of "glyphs": 7x11 dark strokes with gaps for spaces.
    std::uniform_int_distribution<int> glyph(0, 5);
    for (std::uint32_t ly = win_y_ + 40; ly + 14 < win_y_ + win_h_; ly += 18) {
      for (std::uint32_t gx = win_x_ + 10; gx + 8 < win_x_ + win_w_ - 10; gx += 8) {
        if (glyph(rng) == 0) continue;
        for (int s = 0; s < 4; ++s) {
          fill(base_, gx + glyph(rng), ly + glyph(rng) * 2, 1 + glyph(rng) / 2, 2 + glyph(rng), 20, 20, 20);
        }
      }
    }
  }

  // The picture at frame i, in a buffer with `stride` bytes per row.
  void render(int i, std::vector<std::uint8_t>& out, std::size_t stride) {
    out.resize(stride * h_);
    for (std::uint32_t y = 0; y < h_; ++y) {
      std::memcpy(out.data() + y * stride, base_.data() + std::size_t{y} * w_ * 4, std::size_t{w_} * 4);
    }
    // Video region: 480x270 of moving gradients at the right side.
    const std::uint32_t vx = w_ * 3 / 4 - 100, vy = h_ / 2, vw = 480, vh = 270;
    for (std::uint32_t y = vy; y < std::min(vy + vh, h_); ++y) {
      std::uint8_t* row = out.data() + y * stride;
      for (std::uint32_t x = vx; x < std::min(vx + vw, w_); ++x) {
        std::uint8_t* p = row + std::size_t{x} * 4;
        p[0] = static_cast<std::uint8_t>(x * 2 + i * 5);
        p[1] = static_cast<std::uint8_t>(y * 3 - i * 3);
        p[2] = static_cast<std::uint8_t>((x + y + i * 7) / 2);
        p[3] = 255;
      }
    }
    // Typing: one more glyph per frame on a line near the bottom of the window.
    const std::uint32_t ty = win_y_ + win_h_ - 24;
    for (int g = 0; g <= i % 120; ++g) {
      const std::uint32_t gx = win_x_ + 10 + static_cast<std::uint32_t>(g) * 8;
      for (std::uint32_t y = ty; y < ty + 11; ++y) {
        std::uint8_t* p = out.data() + y * stride + std::size_t{gx} * 4;
        std::memset(p, (g + y) % 3 == 0 ? 255 : 20, 6 * 4);
      }
    }
  }

 private:
  std::uint8_t* px(std::vector<std::uint8_t>& b, std::uint32_t x, std::uint32_t y) {
    return b.data() + (std::size_t{y} * w_ + x) * 4;
  }
  void fill(std::vector<std::uint8_t>& b, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
            std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t bl) {
    for (std::uint32_t y = y0; y < std::min(y0 + h, h_); ++y) {
      for (std::uint32_t x = x0; x < std::min(x0 + w, w_); ++x) {
        std::uint8_t* p = px(b, x, y);
        p[0] = bl, p[1] = g, p[2] = r, p[3] = 255;
      }
    }
  }

  std::uint32_t w_, h_;
  std::vector<std::uint8_t> base_;
  std::uint32_t win_x_, win_y_, win_w_, win_h_;
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5));
  return v[i];
}

struct Figures {
  double median_ms, p99_ms, fps, convert_ms;
  int skipped, keyframes;
  double kbit_per_s;
};

template <class RenderFn>
Figures run(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate, int frames, RenderFn render) {
  auto enc = H264Encoder::create(w, h, bitrate, 30.0f);
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().to_string().c_str());
    std::exit(1);
  }
  // Screen layers hand out rows padded to their own alignment; copy_packed repacks them.
  const std::size_t platform_stride = std::size_t{w} * 4 + 256;
  std::vector<std::uint8_t> platform;
  std::vector<std::uint8_t> i420(std::size_t{w} * h * 3 / 2);
  std::vector<double> times, convert_times;
  std::size_t bytes = 0;
  int skipped = 0, keys = 0;
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    render(i, platform, platform_stride);  // the screen's own work, not timed
    const auto t0 = Clock::now();
    auto frame = copy_packed(platform, w, h, platform_stride);
    auto out = enc->encode(frame->data, frame->stride);
    const auto t1 = Clock::now();
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (*out) {
      bytes += (*out)->data.size();
      keys += (*out)->keyframe;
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
  (void)start;
  double total_ms = 0;
  for (double t : times) total_ms += t;
  return {percentile(times, 0.5), percentile(times, 0.99), 1000.0 * frames / total_ms,
          percentile(convert_times, 0.5), skipped, keys,
          static_cast<double>(bytes) * 8 / (frames / 30.0) / 1000.0};
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 150;
  bool all_cores = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::max(10, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--all-cores") == 0) all_cores = true;
  }
  if (!all_cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  }
  std::printf("video capture-to-packet: copy of a padded picture + BGRA->I420 + OpenH264, %d frames, %s\n",
              frames, all_cores ? "all cores" : "pinned to one core");
  std::printf("%-9s %-12s %-7s %9s %9s %8s %10s %7s %5s %10s\n", "size", "source", "preset",
              "median ms", "p99 ms", "fps", "convert ms", "skipped", "keys", "kbit/s@30");
  for (auto [w, h] : {std::pair{1920u, 1080u}, {2560u, 1440u}}) {
    Desktop desktop(w, h);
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
      for (int source = 0; source < 2; ++source) {
        Figures f = source == 0 ? run(w, h, p.bitrate, frames, pattern) : run(w, h, p.bitrate, frames, desk);
        std::printf("%4ux%-4u %-12s %d (%.1fM) %9.2f %9.2f %8.1f %10.2f %7d %5d %10.0f\n", w, h,
                    source == 0 ? "test pattern" : "desktop", p.quality, p.bitrate / 1e6, f.median_ms,
                    f.p99_ms, f.fps, f.convert_ms, f.skipped, f.keyframes, f.kbit_per_s);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
