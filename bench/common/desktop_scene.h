#pragma once

// The desktop-like moving picture of the video benchmarks.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tervalon::bench {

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

}  // namespace tervalon::bench
