/*
 * Turns 32-bit BGRX pictures into opaque packed BGRA and paints cursors onto them, on plain
 * memory. Scaling copies when the sizes match. Otherwise it halves the picture while both sides
 * are at least twice the target, then copies or interpolates the rest. Halved pictures live in
 * temporary buffers that the views only borrow, so each buffer must outlive its view.
 */
#include "x11_pixels.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tervalon::capture::x11 {
namespace {

// Honours the source stride but writes rows without gaps, so padding at the end of source rows is
// dropped.
void copy_opaque(const PixelView& src, std::uint8_t* dst) {
  const std::size_t row = std::size_t{src.width} * 4;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* s = src.data + y * src.stride;
    std::uint8_t* d = dst + y * row;
    // Copy and set alpha in one pass, four bytes at a time (the compiler vectorises this).
    for (std::uint32_t x = 0; x < src.width; ++x) {
      std::uint32_t px;
      std::memcpy(&px, s + std::size_t{x} * 4, 4);
      // On a little-endian machine the top byte of the word is the fourth byte in memory, the
      // alpha.
      px |= 0xff000000u;
      std::memcpy(d + std::size_t{x} * 4, &px, 4);
    }
  }
}

// Halves a picture with a 2x2 box filter (odd last row/column dropped).
std::vector<std::uint8_t> halve(const PixelView& src, PixelView& out) {
  const std::uint32_t w = src.width / 2;
  const std::uint32_t h = src.height / 2;
  std::vector<std::uint8_t> buf(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* r0 = src.data + (2 * y) * src.stride;
    const std::uint8_t* r1 = r0 + src.stride;
    std::uint8_t* d = buf.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t o = std::size_t{x} * 8;
      for (int c = 0; c < 3; ++c) {
        // Adding 2 before the shift rounds to nearest: 10, 11, 11, 11 sum to 43, and 45 >> 2 gives
        // 11.
        d[x * 4 + c] = static_cast<std::uint8_t>(
            (r0[o + c] + r0[o + 4 + c] + r1[o + c] + r1[o + 4 + c] + 2) >> 2);
      }
      d[x * 4 + 3] = 255;
    }
  }
  // The view borrows the buffer's memory, which stays in place when the vector is returned or
  // moved.
  out = {buf.data(), w, h, std::size_t{w} * 4};
  return buf;
}

void bilinear(const PixelView& src, std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh) {
  // 16.16 fixed point; sample centres map onto source centres.
  const std::uint64_t sx_step = (std::uint64_t{src.width} << 16) / dw;
  const std::uint64_t sy_step = (std::uint64_t{src.height} << 16) / dh;
  const std::int64_t max_x = static_cast<std::int64_t>(src.width) - 1;
  const std::int64_t max_y = static_cast<std::int64_t>(src.height) - 1;
  std::vector<std::int64_t> x0(dw), x1(dw);
  std::vector<std::uint32_t> fx(dw);
  for (std::uint32_t x = 0; x < dw; ++x) {
    // Half a step finds the target pixel's centre, and 1 << 15 takes off half a source pixel. From
    // 4 to 3 pixels the step is 87381, so x = 0 gives 10922: source pixel 0, weight 42 of 256.
    std::int64_t pos = static_cast<std::int64_t>(x * sx_step + sx_step / 2) - (1 << 15);
    if (pos < 0) pos = 0;
    std::int64_t i = std::min<std::int64_t>(pos >> 16, max_x);
    x0[x] = i * 4;
    // At the last column both neighbours are the same pixel, so nothing past the row is read.
    x1[x] = std::min<std::int64_t>(i + 1, max_x) * 4;
    fx[x] = static_cast<std::uint32_t>((pos >> 8) & 0xff);
  }
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::int64_t pos = static_cast<std::int64_t>(y * sy_step + sy_step / 2) - (1 << 15);
    if (pos < 0) pos = 0;
    std::int64_t j = std::min<std::int64_t>(pos >> 16, max_y);
    const std::uint32_t fy = static_cast<std::uint32_t>((pos >> 8) & 0xff);
    const std::uint8_t* r0 = src.data + j * src.stride;
    const std::uint8_t* r1 = src.data + std::min<std::int64_t>(j + 1, max_y) * src.stride;
    std::uint8_t* d = dst + std::size_t{y} * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::uint32_t a = fx[x], b = fy;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t top = r0[x0[x] + c] * (256 - a) + r0[x1[x] + c] * a;
        std::uint32_t bottom = r1[x0[x] + c] * (256 - a) + r1[x1[x] + c] * a;
        // The two weights each sum to 256, so the total is at most 255 * 65536 plus the rounding
        // half and fits 32 bits.
        d[x * 4 + c] = static_cast<std::uint8_t>((top * (256 - b) + bottom * b + (1 << 15)) >> 16);
      }
      d[x * 4 + 3] = 255;
    }
  }
}

}  // namespace

void scale_bgra(const PixelView& src, std::uint8_t* dst, std::uint32_t dst_width,
                std::uint32_t dst_height) {
  if (dst_width == 0 || dst_height == 0 || src.width == 0 || src.height == 0) return;
  if (src.width == dst_width && src.height == dst_height) {
    copy_opaque(src, dst);
    return;
  }
  PixelView view = src;
  std::vector<std::uint8_t> buf;
  // From 1000x600 to 200x100 this runs twice, to 250x150, and bilinear does the rest.
  while (view.width >= 2 * dst_width && view.height >= 2 * dst_height) {
    PixelView half;
    std::vector<std::uint8_t> next = halve(view, half);
    // The old buffer is released only here, after halve has finished reading it through the view.
    buf = std::move(next);
    view = half;
    view.data = buf.data();
  }
  if (view.width == dst_width && view.height == dst_height) {
    copy_opaque(view, dst);
  } else {
    bilinear(view, dst, dst_width, dst_height);
  }
}

void blend_cursor(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, std::span<const std::uint32_t> cursor,
                  std::uint32_t cursor_width, std::uint32_t cursor_height, int left, int top) {
  // A cursor with fewer pixels than its stated size is not drawn at all.
  if (cursor.size() < std::size_t{cursor_width} * cursor_height) return;
  for (std::uint32_t cy = 0; cy < cursor_height; ++cy) {
    // Signed 64-bit keeps a cursor partly off the top or left edge negative, so those pixels are
    // skipped.
    const std::int64_t y = std::int64_t{top} + cy;
    if (y < 0 || y >= height) continue;
    for (std::uint32_t cx = 0; cx < cursor_width; ++cx) {
      const std::int64_t x = std::int64_t{left} + cx;
      if (x < 0 || x >= width) continue;
      const std::uint32_t argb = cursor[std::size_t{cy} * cursor_width + cx];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      const std::uint32_t inv = 255 - alpha;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t s = (argb >> (8 * c)) & 0xff;  // B, G, R: premultiplied
        // Colour is already multiplied by alpha, so only the background is weighted: alpha 128,
        // colour 128 over 100 gives 128 + 50 = 178. The cap stops wrap-around when a colour
        // exceeds its alpha.
        p[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + (p[c] * inv + 127) / 255));
      }
    }
  }
}

}  // namespace tervalon::capture::x11
