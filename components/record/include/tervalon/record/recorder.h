#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tervalon/base/error.h"

namespace tervalon::record {

enum class RecordErrorKind { NoParameterSets, Io };

class RecordError : public KindedError<RecordErrorKind> {
 public:
  using Kind = RecordErrorKind;
  static RecordError no_parameter_sets() {
    return {Kind::NoParameterSets, "the video stream has no H.264 parameter sets"};
  }
  static RecordError io(int errno_value);
  static RecordError io(std::string text) { return {Kind::Io, std::move(text)}; }

 private:
  using KindedError::KindedError;
};

template <class T>
using RecordResult = std::expected<T, RecordError>;
using RecordStatus = std::expected<void, RecordError>;

// One encoded video frame as the recorder takes it (the fields of the session's video packet).
struct VideoFrame {
  bool keyframe = false;
  std::uint64_t timestamp_us = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> data;  // one H.264 access unit, Annex B
};

// One Matroska recording file with an H.264 track and an Opus track, written in one pass.
// No file exists until the first key frame with parameter sets; the file is created anew and
// never replaces an existing one. A recorder dropped without finish() leaves the file with an
// unknown Segment size, no duration and its last cluster unwritten.
class Recorder {
 public:
  explicit Recorder(std::filesystem::path path);
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  ~Recorder();

  RecordStatus video(std::span<const std::uint8_t> annex_b, bool keyframe, std::uint32_t width,
                     std::uint32_t height, std::uint64_t ms);
  RecordStatus audio(std::span<const std::uint8_t> opus_packet, std::uint64_t ms);
  // The path when a file was written, nothing when no key frame ever arrived.
  RecordResult<std::optional<std::filesystem::path>> finish() &&;

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return open_ != nullptr; }
  // The picture size the file was opened with (0 while closed).
  std::uint32_t width() const;
  std::uint32_t height() const;

  struct Open;

 private:
  RecordStatus open_file(std::span<const std::uint8_t> annex_b, std::uint32_t width,
                         std::uint32_t height);
  RecordStatus flush_cluster(std::uint64_t new_start);
  void add_block(unsigned track, bool keyframe, std::uint64_t ms,
                 std::span<const std::uint8_t> frame);

  std::filesystem::path path_;
  std::unique_ptr<Open> open_;
};

// A recording that continues in "{name} (part {n}).mkv" beside the first file whenever a key
// frame arrives with another picture size, since a track cannot change its size mid-file.
class RecordingWriter {
 public:
  explicit RecordingWriter(std::filesystem::path first);

  RecordStatus video(const VideoFrame& frame, std::uint64_t ms);
  RecordStatus audio(std::span<const std::uint8_t> opus_packet, std::uint64_t ms);
  // The first file written, else what finishing the last part gave.
  RecordResult<std::optional<std::filesystem::path>> finish() &&;

  const Recorder& current() const { return recorder_; }
  unsigned part() const { return part_; }

 private:
  std::filesystem::path start_;
  Recorder recorder_;
  unsigned part_ = 1;
  std::optional<std::filesystem::path> first_;
};

}  // namespace tervalon::record
