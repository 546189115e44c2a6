#pragma once

// Pages of small text for the video benchmarks: what an editor or a terminal shows, made without
// fonts (which a machine may lack) from glyph-like bitmaps drawn here. Page n is the same picture
// on every machine and every run; every page replaces the whole screen. A box of one colour in the
// middle tells the pages apart from afar (the benches watch it on the controller's side).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tervalon::bench {

class TextPages {
 public:
  static constexpr int kCellW = 8;   // one character's advance
  static constexpr int kCellH = 16;  // one line
  static constexpr int kGlyphs = 64;

  // The box in the middle of a page of this size.
  struct Box {
    std::uint32_t x, y, w, h;
  };
  static Box box(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t bw = std::max<std::uint32_t>(w / 6, 16) & ~1u;
    const std::uint32_t bh = std::max<std::uint32_t>(h / 6, 16) & ~1u;
    return {(w - bw) / 2 & ~1u, (h - bh) / 2 & ~1u, bw, bh};
  }

  TextPages() {
    // Each glyph: a few strokes of a 6x11 letter with softened edges, as anti-aliased text has.
    std::uint64_t s = 0x7e57a11e5ull;
    for (auto& g : glyphs_) {
      g.fill(0);
      const int strokes = 2 + static_cast<int>(next(s) % 3);
      for (int k = 0; k < strokes; ++k) {
        const int kind = static_cast<int>(next(s) % 4);
        const int x = 1 + static_cast<int>(next(s) % 5);
        const int y = 2 + static_cast<int>(next(s) % 8);
        const int len = 3 + static_cast<int>(next(s) % 6);
        for (int i = 0; i < len; ++i) {
          int px = x, py = y;
          if (kind == 0) py = std::min(12, 3 + i);         // a stem
          else if (kind == 1) px = std::min(6, 1 + i);     // a bar
          else if (kind == 2) px = x + i / 2, py = y + i;  // a slant
          else px = x + (i % 3) - 1, py = y + i / 3;       // a bowl
          put(g, px, py, 255);
        }
      }
      // Soft edges: half-covered pixels beside the strokes.
      auto solid = g;
      for (int y = 0; y < kCellH; ++y)
        for (int x = 0; x < kCellW; ++x)
          if (solid[y * kCellW + x] == 0 &&
              ((x > 0 && solid[y * kCellW + x - 1] == 255) || (y > 0 && solid[(y - 1) * kCellW + x] == 255)))
            g[y * kCellW + x] = static_cast<std::uint8_t>(60 + next(s) % 80);
    }
  }

  // Draws page `page` into a BGRX picture of w x h with rows `stride` bytes apart; the box in the
  // middle is `box_rgb` (0xRRGGBB).
  void render(std::uint32_t page, std::uint32_t box_rgb, std::uint8_t* out, std::uint32_t w,
              std::uint32_t h, std::size_t stride) const {
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint32_t* row = reinterpret_cast<std::uint32_t*>(out + y * stride);
      std::fill(row, row + w, 0xfffdfdfdu);
    }
    std::uint64_t s = 0x9e3779b97f4a7c15ull * (page + 1);
    const int cols = static_cast<int>(w) / kCellW;
    const int lines = static_cast<int>(h) / kCellH;
    int indent = 0;
    for (int line = 0; line < lines; ++line) {
      // Paragraphs and blocks of code: blank lines, indents that come and go, ragged ends.
      if (next(s) % 9 == 0) continue;
      if (next(s) % 4 == 0) indent = static_cast<int>(next(s) % 4) * 4;
      const int length = cols / 3 + static_cast<int>(next(s) % static_cast<std::uint64_t>(cols - cols / 3));
      int col = indent;
      while (col < length) {
        const int word = 1 + static_cast<int>(next(s) % 9);
        // Most words dark grey; some in the colours of a code editor.
        static constexpr std::uint32_t kInk[] = {0x202020, 0x202020, 0x202020, 0x202020, 0x202020,
                                                 0x1a4fb0, 0xa0281e, 0x207a30};
        const std::uint32_t ink = kInk[next(s) % 8];
        for (int c = 0; c < word && col < std::min(length, cols); ++c, ++col) {
          draw(glyphs_[next(s) % kGlyphs], ink, out, stride, col * kCellW, line * kCellH);
        }
        col += 1;
      }
    }
    const Box b = box(w, h);
    const std::uint32_t px = 0xff000000u | (box_rgb & 0xffffffu);
    for (std::uint32_t y = b.y; y < b.y + b.h; ++y) {
      std::uint32_t* row = reinterpret_cast<std::uint32_t*>(out + y * stride);
      std::fill(row + b.x, row + b.x + b.w, px);
    }
  }

 private:
  using Glyph = std::array<std::uint8_t, kCellW * kCellH>;

  static std::uint64_t next(std::uint64_t& s) {  // splitmix64: the same numbers everywhere
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  static void put(Glyph& g, int x, int y, std::uint8_t v) {
    if (x >= 0 && x < kCellW && y >= 0 && y < kCellH) g[y * kCellW + x] = v;
  }
  static void draw(const Glyph& g, std::uint32_t ink, std::uint8_t* out, std::size_t stride, int x0,
                   int y0) {
    const int ir = (ink >> 16) & 0xff, ig = (ink >> 8) & 0xff, ib = ink & 0xff;
    for (int y = 0; y < kCellH; ++y) {
      std::uint8_t* p = out + (y0 + y) * stride + x0 * 4;
      for (int x = 0; x < kCellW; ++x, p += 4) {
        const int a = g[y * kCellW + x];
        if (a == 0) continue;
        p[0] = static_cast<std::uint8_t>((ib * a + p[0] * (255 - a)) / 255);
        p[1] = static_cast<std::uint8_t>((ig * a + p[1] * (255 - a)) / 255);
        p[2] = static_cast<std::uint8_t>((ir * a + p[2] * (255 - a)) / 255);
      }
    }
  }

  std::array<Glyph, kGlyphs> glyphs_;
};

}  // namespace tervalon::bench
