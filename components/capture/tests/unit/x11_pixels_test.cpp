#include <gtest/gtest.h>

#include <vector>

#include "x11_pixels.h"

namespace tervalon::capture::x11 {
namespace {

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r, std::size_t stride) {
  std::vector<std::uint8_t> px(stride * h, 0xee);  // padding bytes must never be read as pixels
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + y * stride + x * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;  // X leaves the fourth byte undefined
    }
  }
  return px;
}

TEST(X11Pixels, SameSizeCopiesRowsAndMakesThemOpaque) {
  auto src = solid(3, 2, 10, 20, 30, 16);
  std::vector<std::uint8_t> dst(3 * 2 * 4);
  scale_bgra({src.data(), 3, 2, 16}, dst.data(), 3, 2);
  for (std::size_t i = 0; i < dst.size(); i += 4) {
    EXPECT_EQ(dst[i], 10);
    EXPECT_EQ(dst[i + 1], 20);
    EXPECT_EQ(dst[i + 2], 30);
    EXPECT_EQ(dst[i + 3], 255);
  }
}

TEST(X11Pixels, ScalingKeepsFlatAreasAndAveragesDetail) {
  // Left half black, right half white, 1-pixel columns alternating in a middle band.
  const std::uint32_t w = 64, h = 32;
  std::vector<std::uint8_t> src(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t v = x < 24 ? 0 : x >= 40 ? 255 : (x % 2 ? 255 : 0);
      std::uint8_t* p = src.data() + (y * w + x) * 4;
      p[0] = p[1] = p[2] = v;
    }
  }
  for (std::uint32_t dw : {32u, 16u, 24u, 48u}) {
    std::uint32_t dh = dw / 2;
    std::vector<std::uint8_t> dst(dw * dh * 4);
    scale_bgra({src.data(), w, h, w * 4}, dst.data(), dw, dh);
    auto at = [&](std::uint32_t x) { return dst[(dh / 2 * dw + x) * 4]; };
    EXPECT_EQ(at(0), 0) << dw;
    EXPECT_EQ(at(dw - 1), 255) << dw;
    // The striped band becomes grey, not stripes, once it is halved.
    if (dw <= 32) {
      EXPECT_NEAR(at(dw / 2), 128, 40) << dw;
    }
    EXPECT_EQ(dst[3], 255);
  }
}

TEST(X11Pixels, CursorIsBlendedAndClippedAtTheEdges) {
  std::vector<std::uint8_t> px = solid(4, 4, 200, 200, 200, 16);
  // A 2x2 cursor: opaque red, half-transparent premultiplied blue, fully transparent, opaque.
  std::vector<std::uint32_t> cur = {0xffff0000, 0x80000080, 0x00000000, 0xff00ff00};
  blend_cursor(px.data(), 4, 4, 16, cur, 2, 2, 3, 3);  // only its top-left pixel is inside
  const std::uint8_t* p = px.data() + 3 * 16 + 3 * 4;
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 255);
  blend_cursor(px.data(), 4, 4, 16, cur, 2, 2, -1, 0);  // only its right column is inside
  const std::uint8_t* q = px.data();  // half blue over grey 200
  EXPECT_EQ(q[0], 0x80 + (200 * 0x7f + 127) / 255);
  EXPECT_EQ(q[2], (200 * 0x7f + 127) / 255);
  const std::uint8_t* r = px.data() + 16;  // opaque green
  EXPECT_EQ(r[1], 255);
  EXPECT_EQ(r[0], 0);
  // A cursor whose pixel list is too short is ignored, never over-read.
  blend_cursor(px.data(), 4, 4, 16, std::span(cur).first(3), 2, 2, 0, 0);
}

}  // namespace
}  // namespace tervalon::capture::x11
