#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tervalon::clipboard {

struct Text {
  std::string text;  // UTF-8
  friend bool operator==(const Text&, const Text&) = default;
};

// An image as it travels: a whole PNG file with the size it claims.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> png;
  friend bool operator==(const Image&, const Image&) = default;
};

struct Files {
  std::vector<std::filesystem::path> paths;
  friend bool operator==(const Files&, const Files&) = default;
};

// Decoded pixels: 8-bit RGBA, not premultiplied, rows top to bottom without padding.
struct RgbaImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Clipboard content as the session services handle it.
struct ClipContent {
  std::variant<Text, Image, Files> value;

  // Stable across runs; equal content gives equal fingerprints.
  std::uint64_t fingerprint() const;
  friend bool operator==(const ClipContent&, const ClipContent&) = default;
};

// One reading of the clipboard. Images stay raw until into_content, so polling stays cheap.
struct Snapshot {
  std::variant<Text, RgbaImage, Files> content;
  std::uint64_t fingerprint = 0;

  // Takes content and computes its fingerprint.
  static Snapshot of(std::variant<Text, RgbaImage, Files> content);

  // Text and Files unchanged; an image becomes a PNG. None when the encoder fails.
  std::optional<ClipContent> into_content() &&;
};

// One byte in every 97 of the pixels, plus the size: cheap enough for every poll.
std::uint64_t sampled_fingerprint(const RgbaImage& image);

}  // namespace tervalon::clipboard
