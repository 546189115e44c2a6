#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tervalon/base/error.h"
#include "tervalon/clipboard/content.h"

namespace tervalon::clipboard {

// The most decoded pixel data (width × height × 4) any decoder here will allocate.
inline constexpr std::uint64_t MAX_DECODED_BYTES = 64ull << 20;

struct PngHeader {
  std::uint32_t width;
  std::uint32_t height;
  bool sixteen_bit = false;  // 16 bits per sample
};

// An 8-bit RGBA PNG, not interlaced.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// Reads only the header: what the file claims to hold.
Result<PngHeader> read_png_header(std::span<const std::uint8_t> png);

// Any PNG (palette, grey, with or without alpha, 16-bit) as 8-bit RGBA. Refused before any
// pixel memory is taken when the pixels would exceed MAX_DECODED_BYTES.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// The first image of a TIFF as 8-bit RGBA, un-premultiplied; same limit as decode_png.
Result<RgbaImage> decode_tiff(std::span<const std::uint8_t> tiff);

}  // namespace tervalon::clipboard
