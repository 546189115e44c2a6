/*
 * Decodes TIFF bytes held in memory into straight RGBA pixels, top row first. libtiff reaches the
 * bytes through the procedures here, which take a Source as their handle and move its position,
 * and its errors land in that same Source. decode_tiff opens the data, checks the size, asks
 * libtiff whether it can convert the image, and then reads it, puts the bytes in order and divides
 * the alpha back out.
 */
#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <memory>

#include "tervalon/clipboard/image.h"

namespace tervalon::clipboard {
namespace {

// A read-only file in memory for libtiff's client interface.
struct Source {
  std::span<const std::uint8_t> data;
  toff_t pos = 0;
  std::string error;
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<Source*>(h);
  if (size < 0 || s->pos >= s->data.size()) return 0;
  // Short reads are allowed: with 10 bytes, pos 8 and size 4, two bytes are copied, and the next
  // call returns 0.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  // Unsigned arithmetic: a negative offset arrives wrapped and wraps back. A position past the
  // end only makes later reads return nothing.
  switch (whence) {
    case SEEK_SET: s->pos = off; break;
    case SEEK_CUR: s->pos += off; break;
    // With 100 bytes and an offset of -8 the sum wraps round to 92.
    case SEEK_END: s->pos = s->data.size() + off; break;
    default: return toff_t(-1);
  }
  return s->pos;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Source*>(h)->data.size(); }
// Returning 0 says that no mapping is available, which leaves libtiff with read_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Keeps the first error for the caller instead of printing it.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Source*>(user);
  // Only the first message is kept, cut to 255 characters. The nonzero return tells libtiff that
  // the error is dealt with, so its global handler stays quiet.
  if (s->error.empty()) {
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    s->error = module && *module ? std::string(module) + ": " + text : std::string(text);
  }
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

std::string tiff_error(const Source& s, const char* fallback) {
  return s.error.empty() ? std::string(fallback) : s.error;
}

// libtiff hands out premultiplied pixels; the clipboard's are straight.
void unpremultiply(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. Alpha 0 must not
    // reach the division, and a colour above its alpha, such as 200 at 100, is capped at 255
    // instead of wrapping.
    unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      rgba[i + c] = a == 0 ? 0 : std::uint8_t(std::min(255u, (rgba[i + c] * 255u + a / 2) / a));
    }
  }
}

}  // namespace

Result<RgbaImage> decode_tiff(std::span<const std::uint8_t> tiff) {
  // Declared before the options and the TIFF handle so that it is destroyed after them; both hold
  // a pointer to it.
  Source source{tiff};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return fail("cannot decode TIFF: out of memory");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(MAX_DECODED_BYTES));
  // The handlers go in before the open, because the open itself can already report an error.
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &source);

  // "m": read through our procedures, never a memory map.
  std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("clipboard", "rm", &source, read_proc,
                                                         write_proc, seek_proc, close_proc,
                                                         size_proc, map_proc, unmap_proc,
                                                         options.get()));
  if (!tif) return fail(tiff_error(source, "not a TIFF file"));

  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
    return fail(tiff_error(source, "TIFF without an image size"));
  }
  std::uint64_t bytes = std::uint64_t(width) * height * 4;
  if (bytes > MAX_DECODED_BYTES) {
    return fail("image of {}x{} pixels is over the {} MiB limit", width, height,
                MAX_DECODED_BYTES >> 20);
  }
  char message[1024] = {};
  // libtiff expects room for 1024 characters in this buffer.
  if (!TIFFRGBAImageOK(tif.get(), message)) {
    return fail("unsupported TIFF: {}", message[0] ? message : tiff_error(source, "unknown"));
  }
  // libtiff fills 32-bit words (R in the low byte); the words are turned into bytes in place.
  RgbaImage out{width, height, std::vector<std::uint8_t>(bytes)};
  auto* raster = reinterpret_cast<std::uint32_t*>(out.rgba.data());
  // The orientation puts the top row first; libtiff's plain read call starts at the bottom. The
  // final 0 asks it not to stop at the first read error.
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster, ORIENTATION_TOPLEFT, 0)) {
    return fail(tiff_error(source, "cannot decode TIFF"));
  }
  for (std::size_t i = 0; i < bytes; i += 4) {
    std::uint32_t p;
    // The whole word is copied out first, since the four writes below overwrite the bytes it came
    // from.
    std::memcpy(&p, out.rgba.data() + i, 4);
    out.rgba[i] = TIFFGetR(p);
    out.rgba[i + 1] = TIFFGetG(p);
    out.rgba[i + 2] = TIFFGetB(p);
    out.rgba[i + 3] = TIFFGetA(p);
  }
  unpremultiply(out.rgba);
  return out;
}

}  // namespace tervalon::clipboard
