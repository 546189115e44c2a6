// libpng's simplified API: it catches libpng's errors inside libpng (png_safe_execute), so no
// longjmp ever crosses our frames.
#include <png.h>
#include <stdio.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "tervalon/clipboard/image.h"

namespace tervalon::clipboard {
namespace {

// PNG allows at most 2^31 - 1 pixels in either direction.
constexpr std::uint64_t kMaxPngSide = 0x7fffffff;

std::string png_message(const png_image& image, const char* fallback) {
  return image.message[0] ? std::string(image.message) : std::string(fallback);
}

struct ImageFree {
  void operator()(png_image* image) const { png_image_free(image); }
};

Result<std::unique_ptr<png_image, ImageFree>> begin_read(png_image& image,
                                                         std::span<const std::uint8_t> png) {
  image = {};
  image.version = PNG_IMAGE_VERSION;
  if (png.empty()) return fail("not a PNG file");
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return fail(png_message(image, "not a PNG file"));
  }
  return std::unique_ptr<png_image, ImageFree>(&image);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& rgba) {
  if (rgba.width == 0 || rgba.height == 0 || rgba.width > kMaxPngSide ||
      rgba.height > kMaxPngSide) {
    return fail("image size {}x{} cannot be a PNG", rgba.width, rgba.height);
  }
  // width × height × 4 cannot overflow 64 bits with both sides below 2^31.
  if (std::uint64_t(rgba.width) * rgba.height * 4 != rgba.rgba.size()) {
    return fail("image of {}x{} pixels needs {} bytes, not {}", rgba.width, rgba.height,
                std::uint64_t(rgba.width) * rgba.height * 4, rgba.rgba.size());
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(rgba.width);
  image.height = static_cast<png_uint_32>(rgba.height);
  image.format = PNG_FORMAT_RGBA;

  // One compression pass into a growing buffer.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  if (!out) return fail("cannot make a PNG buffer");
  int ok = png_image_write_to_stdio(&image, out, 0, rgba.rgba.data(), 0, nullptr);
  std::string message = png_message(image, "cannot encode PNG");
  png_image_free(&image);
  bool flushed = fclose(out) == 0;
  std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
  if (!ok) return fail(message);
  if (!flushed) return fail("cannot encode PNG: out of memory");
  auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

Result<PngHeader> read_png_header(std::span<const std::uint8_t> png) {
  png_image image;
  auto opened = begin_read(image, png);
  if (!opened) return std::unexpected(opened.error());
  return PngHeader{image.width, image.height, (image.format & PNG_FORMAT_FLAG_LINEAR) != 0};
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  png_image image;
  auto opened = begin_read(image, png);
  if (!opened) return std::unexpected(opened.error());
  std::uint64_t bytes = std::uint64_t(image.width) * image.height * 4;
  if (bytes > MAX_DECODED_BYTES) {
    return fail("image of {}x{} pixels is over the {} MiB limit", image.width, image.height,
                MAX_DECODED_BYTES >> 20);
  }
  // Whatever the file holds becomes 8-bit RGBA (16-bit is reduced, grey copied to R, G, B).
  // 16-bit samples without a gamma chunk are taken as sRGB, like 8-bit ones, so reducing them
  // keeps their values instead of converting them from linear light. (The header read resets
  // the flags, so this goes after it.)
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(bytes)};
  int ok = png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr);
  std::string message = png_message(image, "cannot decode PNG");
  opened->reset();
  if (!ok) return fail(message);
  return out;
}

}  // namespace tervalon::clipboard
