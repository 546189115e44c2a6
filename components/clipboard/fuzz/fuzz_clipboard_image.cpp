// Feeds arbitrary bytes to the PNG and TIFF decoders and to the clipboard's image check.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tervalon/clipboard/clipboard.h"
#include "tervalon/clipboard/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto png = tervalon::clipboard::decode_png(bytes)) {
    // A decode that succeeds must hold exactly four bytes per pixel; the trap turns a wrong buffer
    // size into a crash the fuzzer reports.
    if (png->rgba.size() != png->width * png->height * 4) __builtin_trap();
    auto again = tervalon::clipboard::encode_png(*png);
    // Whatever decode_png accepts, encode_png must accept too.
    if (!again) __builtin_trap();
  }
  if (auto tiff = tervalon::clipboard::decode_tiff(bytes)) {
    if (tiff->rgba.size() != tiff->width * tiff->height * 4) __builtin_trap();
  }
  static tervalon::clipboard::Clipboard clipboard(
      std::make_unique<tervalon::clipboard::MemoryPasteboard>());
  tervalon::clipboard::Image image;
  if (auto header = tervalon::clipboard::read_png_header(bytes)) {
    // Claiming the header's own size gets the input past the size comparison in set, so its
    // decoding path runs as well; set's result is ignored because refusal is a normal outcome.
    image.width = header->width;
    image.height = header->height;
  }
  image.png.assign(data, data + size);
  (void)clipboard.set(tervalon::clipboard::ClipContent{std::move(image)});
  return 0;
}
