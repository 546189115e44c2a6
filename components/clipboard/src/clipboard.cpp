#include "tervalon/clipboard/clipboard.h"

#include "tervalon/base/log.h"
#include "tervalon/clipboard/image.h"

namespace tervalon::clipboard {
namespace {

// Checks a peer's image before anything is written: the header must claim the size the
// message claims and stay within the decoder's limit before a byte of pixels is allocated.
Result<RgbaImage> pixels_of(const Image& image) {
  auto header = read_png_header(image.png);
  if (!header) return fail("bad image");
  if (std::uint64_t(header->width) * header->height * 4 > MAX_DECODED_BYTES) {
    return fail("bad image");
  }
  // 16-bit samples decode to twice the bytes the size allows for: no 8-bit image of that size.
  if (header->width != image.width || header->height != image.height || header->sixteen_bit) {
    return fail("bad image size");
  }
  auto decoded = decode_png(image.png);
  if (!decoded) {
    log::get("clipboard")->debug("PNG refused: {}", decoded.error());
    return fail("bad image");
  }
  if (decoded->rgba.size() != std::uint64_t(image.width) * image.height * 4) {
    return fail("bad image size");
  }
  return decoded;
}

}  // namespace

Clipboard::Clipboard(std::unique_ptr<Pasteboard> pasteboard) : pasteboard_(std::move(pasteboard)) {}

std::optional<Snapshot> Clipboard::snapshot() {
  if (auto files = pasteboard_->read_files(); files && !files->empty()) {
    return Snapshot::of(Files{std::move(*files)});
  }
  if (auto image = pasteboard_->read_image(); image && image->width > 0 && image->height > 0) {
    // A platform that hands over fewer bytes than its size claims is not to be trusted.
    if (image->rgba.size() == image->width * image->height * 4) {
      return Snapshot::of(std::move(*image));
    }
  }
  if (auto text = pasteboard_->read_text(); text && !text->empty()) {
    return Snapshot::of(Text{std::move(*text)});
  }
  return std::nullopt;
}

Result<std::uint64_t> Clipboard::set(const ClipContent& content) {
  Status written;
  if (const auto* text = std::get_if<Text>(&content.value)) {
    written = pasteboard_->write_text(text->text);
  } else if (const auto* files = std::get_if<Files>(&content.value)) {
    written = pasteboard_->write_files(files->paths);
  } else {
    auto pixels = pixels_of(std::get<Image>(content.value));
    if (!pixels) return std::unexpected(pixels.error());
    written = pasteboard_->write_image(*pixels);
  }
  if (!written) return std::unexpected(written.error());
  if (auto now = snapshot()) return now->fingerprint;
  return content.fingerprint();
}

}  // namespace tervalon::clipboard
