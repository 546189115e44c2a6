/*
 * Turns clipboard content into 64-bit fingerprints and turns a raw snapshot into content that can
 * travel. Text and file lists go through the same ContentHash in a Snapshot and in a ClipContent,
 * so their fingerprints agree. Images do not: a Snapshot samples raw pixels, while a ClipContent
 * hashes the whole PNG, so the two values must not be compared with each other.
 */
#include "tervalon/clipboard/content.h"

#include <array>

#include "tervalon/clipboard/image.h"
#include "tervalon/base/siphash.h"

namespace tervalon::clipboard {

using hash::SipHasher13;
namespace {

// 97 leaves remainder 1 when divided by 4, so successive samples move through the channels:
// offsets 0, 97, 194 and 291 are R, G, B and A. A change that falls between samples goes
// unnoticed.
constexpr std::size_t kSampleStep = 97;

// Component by component, so "a//b" and "a/b" (and a trailing separator) hash alike.
void write_path(SipHasher13& h, const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part.native());
  }
  h.write_u64(parts.size());
  for (const std::string& part : parts) {
    // The length prefix keeps the boundaries apart: "ab", "c" and "a", "bc" would otherwise feed
    // the same bytes.
    h.write_u64(part.size());
    h.write(part);
  }
}

// Each kind starts with its own tag byte, so a text and a file list with the same bytes feed
// different input. Changing a tag or the field order changes the fingerprints.
struct ContentHash {
  SipHasher13& h;
  void operator()(const Text& t) const {
    h.write_u8(0x00);
    h.write(t.text);
    h.write_u8(0xFF);
  }
  void operator()(const Image& i) const {
    h.write_u8(0x01);
    h.write_u32(i.width);
    h.write_u32(i.height);
    h.write_u64(i.png.size());
    h.write(i.png);
  }
  void operator()(const Files& f) const {
    h.write_u8(0x02);
    h.write_u64(f.paths.size());
    for (const auto& p : f.paths) write_path(h, p);
  }
};

}  // namespace

std::uint64_t ClipContent::fingerprint() const {
  SipHasher13 h;
  std::visit(ContentHash{h}, value);
  return h.finish();
}

std::uint64_t sampled_fingerprint(const RgbaImage& image) {
  SipHasher13 h;
  h.write_u8(0x01);
  h.write_u64(image.width);
  h.write_u64(image.height);
  // Gathered in blocks: one hasher call per sampled byte would cost more than the hashing.
  std::array<std::uint8_t, 512> block;
  std::size_t n = 0;
  for (std::size_t i = 0; i < image.rgba.size(); i += kSampleStep) {
    block[n++] = image.rgba[i];
    if (n == block.size()) {
      h.write(block);
      n = 0;
    }
  }
  // The last, partly filled block. The hasher's result does not depend on how the input is cut, so
  // the block size does not affect the fingerprint.
  h.write(std::span(block.data(), n));
  h.write_u64(image.rgba.size());
  return h.finish();
}

Snapshot Snapshot::of(std::variant<Text, RgbaImage, Files> content) {
  std::uint64_t fp = std::visit(
      [](const auto& c) -> std::uint64_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RgbaImage>) {
          return sampled_fingerprint(c);
        } else {
          SipHasher13 h;
          ContentHash{h}(c);
          return h.finish();
        }
      },
      content);
  // The fingerprint has to be computed before this move empties content.
  return Snapshot{std::move(content), fp};
}

std::optional<ClipContent> Snapshot::into_content() && {
  if (auto* t = std::get_if<Text>(&content)) return ClipContent{std::move(*t)};
  if (auto* f = std::get_if<Files>(&content)) return ClipContent{std::move(*f)};
  auto& image = std::get<RgbaImage>(content);
  auto png = encode_png(image);
  if (!png) return std::nullopt;
  // encode_png refuses sides above 2^31 - 1, so neither cast can lose bits here.
  return ClipContent{Image{static_cast<std::uint32_t>(image.width),
                           static_cast<std::uint32_t>(image.height), std::move(*png)}};
}

}  // namespace tervalon::clipboard
