#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tervalon/base/error.h"

namespace tervalon::codec {

enum class CodecErrorKind { Encoder, BadDimensions, InputTooSmall };

class CodecError : public KindedError<CodecErrorKind> {
 public:
  using Kind = CodecErrorKind;

  // An OpenH264 failure; `description` is the library's part of the text.
  static CodecError encoder(std::string description) {
    return CodecError(Kind::Encoder, "openh264: " + description);
  }
  static CodecError bad_dimensions(std::uint32_t width, std::uint32_t height) {
    return CodecError(Kind::BadDimensions,
                      fmt::format("frame dimensions must be even and non-zero, got {}x{}", width, height));
  }
  static CodecError input_too_small() { return CodecError(Kind::InputTooSmall, "input buffer too small"); }

 private:
  using KindedError::KindedError;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

// One H.264 access unit in Annex B form (start codes included).
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// The most slices (and encoding threads) one picture is cut into: a page of small text at 1080p
// takes about 60 ms on 4 and 40 ms on 8 of this machine class's cores.
inline constexpr std::uint32_t kMaxSlices = 8;

// The largest picture the encoder takes: 3840x2160 in either orientation.
inline constexpr std::uint32_t kMaxLongSide = 3840;
inline constexpr std::uint32_t kMaxShortSide = 2160;

struct EncoderState;

// OpenH264's usage profile. Screen content is kept for comparison in the benchmarks: its tools
// (motion search over the whole picture) made a new page of small text several times slower.
enum class EncoderProfile { Camera, ScreenContent };

// One OpenH264 encoder for screen content in real time, for one picture size and bit rate. Owned
// and used by one thread. Its first picture is always an IDR picture.
class H264Encoder {
 public:
  // Width and height must be even and non-zero. The library's parameters are applied at the
  // first encode, which is where the size limit and initialisation errors appear.
  // `slices` above 1 cuts each picture into that many slices (at most 8) encoded on as many of the
  // library's threads, which shortens the time per picture; the output is still one access unit
  // per picture. The library may use fewer slices for a small picture.
  static CodecResult<H264Encoder> create(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t bitrate, float max_fps,
                                         std::uint32_t slices = 1,
                                         EncoderProfile profile = EncoderProfile::Camera);

  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  // Encodes one BGRA picture of this encoder's size whose rows are `stride` bytes apart.
  // Nothing when the encoder skipped the picture (rate control).
  CodecResult<std::optional<EncodedFrame>> encode(std::span<const std::uint8_t> bgra,
                                                  std::size_t stride);

  // Makes the next encoded picture an IDR picture.
  void force_keyframe();

  // Turns the rate control off or on again. Off, every picture goes out (none is skipped) at the
  // library's fixed quantiser, finer than the bit-rate budget allows for a large change.
  CodecResult<void> set_rate_control(bool on);

  // How long the last encode spent converting the picture to I420 (the rest was the library's).
  std::chrono::nanoseconds last_conversion_time() const;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  H264Encoder(std::uint32_t width, std::uint32_t height, std::unique_ptr<EncoderState> state);

  std::uint32_t width_;
  std::uint32_t height_;
  std::unique_ptr<EncoderState> state_;
};

// BT.601 limited-range BGRA to I420 conversion (integer arithmetic) of a packed picture of even
// size: `out` holds the Y plane (width * height), then U and V (width/2 * height/2 each).
// `bgra` must hold width * height * 4 bytes and `out` width * height * 3 / 2.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* out);

namespace detail {
// The same conversion one block at a time, without vector instructions (the reference the
// vectorised path is checked against).
void bgra_to_i420_scalar(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                         std::uint8_t* out);
}  // namespace detail

}  // namespace tervalon::codec

template <>
struct fmt::formatter<tervalon::codec::CodecError> : fmt::formatter<std::string_view> {
  auto format(const tervalon::codec::CodecError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
