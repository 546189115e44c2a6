#include "tervalon/codec/h264_encoder.h"

namespace tervalon::codec {

namespace {

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
}

}  // namespace

// Two rows at a time: each 2x2 block gives four Y samples and one U and V sample. The loops are
// written branch-free on plain ints so the compiler can vectorise them.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* out) {
  const std::size_t w = width;
  const std::size_t h = height;
  const std::size_t cw = w / 2;
  std::uint8_t* y_plane = out;
  std::uint8_t* u_plane = out + w * h;
  std::uint8_t* v_plane = u_plane + cw * (h / 2);
  const std::size_t stride = w * 4;

  for (std::size_t y = 0; y + 1 < h; y += 2) {
    const std::uint8_t* row0 = bgra + y * stride;
    const std::uint8_t* row1 = row0 + stride;
    std::uint8_t* y0 = y_plane + y * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* u = u_plane + (y / 2) * cw;
    std::uint8_t* v = v_plane + (y / 2) * cw;
    for (std::size_t x = 0; x < cw; ++x) {
      const std::uint8_t* a = row0 + x * 8;
      const std::uint8_t* c = row1 + x * 8;
      const int b00 = a[0], g00 = a[1], r00 = a[2];
      const int b01 = a[4], g01 = a[5], r01 = a[6];
      const int b10 = c[0], g10 = c[1], r10 = c[2];
      const int b11 = c[4], g11 = c[5], r11 = c[6];
      y0[2 * x] = luma(r00, g00, b00);
      y0[2 * x + 1] = luma(r01, g01, b01);
      y1[2 * x] = luma(r10, g10, b10);
      y1[2 * x + 1] = luma(r11, g11, b11);
      const int r = (r00 + r01 + r10 + r11 + 2) >> 2;
      const int g = (g00 + g01 + g10 + g11 + 2) >> 2;
      const int b = (b00 + b01 + b10 + b11 + 2) >> 2;
      u[x] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128);
      v[x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
    }
  }
}

}  // namespace tervalon::codec
