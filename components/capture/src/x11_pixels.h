#pragma once

// Pixel work of the X11 screen layer, kept free of X so it can be tested on plain buffers.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tervalon::capture::x11 {

// A BGRX/BGRA picture in memory (alpha ignored on input).
struct PixelView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes per row
};

// Scales `src` to dst_width x dst_height into packed BGRA `dst` (dst_width * 4 bytes per row),
// alpha 255. Same size is a copy; otherwise bilinear, with a 2x2 box prefilter per halving so
// that large reductions do not alias into noise.
void scale_bgra(const PixelView& src, std::uint8_t* dst, std::uint32_t dst_width,
                std::uint32_t dst_height);

// Draws a premultiplied ARGB cursor (one 32-bit value per pixel) with its top-left corner at
// (left, top) of a BGRX picture, clipped to the picture.
void blend_cursor(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, std::span<const std::uint32_t> cursor,
                  std::uint32_t cursor_width, std::uint32_t cursor_height, int left, int top);

}  // namespace tervalon::capture::x11
