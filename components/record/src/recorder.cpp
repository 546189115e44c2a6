/*
 * Records H.264 and Opus into Matroska files in one forward pass. The header and track list are
 * prepared when a key frame brings both parameter sets; after that, blocks collect in memory and
 * are written a cluster at a time, when a key frame comes or the cluster spans five seconds.
 * finish() then overwrites the Segment size and the Duration at offsets noted during opening.
 * Audio and video times are milliseconds on one common scale. RecordingWriter chains recorders,
 * finishing one and starting the next when a key frame changes the picture size.
 */
#include "tervalon/record/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "tervalon/audio/samples.h"
#include "tervalon/base/bytes.h"
#include "tervalon/record/ebml.h"
#include "tervalon/record/paths.h"
#include "tervalon/record/nal.h"
#include "tervalon/record/paths.h"

namespace tervalon::record {

using ebml::Bytes;

namespace {

constexpr std::size_t WRITE_BUFFER = 8192;
// Block times are signed 16-bit offsets from the cluster's start, so a cluster must end well
// before 32767 ms.
constexpr std::uint64_t CLUSTER_SPAN_MS = 5000;

constexpr std::uint32_t ID_EBML = 0x1A45DFA3;
constexpr std::uint32_t ID_SEGMENT = 0x18538067;
constexpr std::uint32_t ID_INFO = 0x1549A966;
constexpr std::uint32_t ID_TRACKS = 0x1654AE6B;
constexpr std::uint32_t ID_TRACK_ENTRY = 0xAE;
constexpr std::uint32_t ID_CLUSTER = 0x1F43B675;
constexpr std::uint32_t ID_TIMECODE = 0xE7;
constexpr std::uint32_t ID_SIMPLE_BLOCK = 0xA3;

// A file written front to back through a buffer, with in-place patches at the end.
class OutFile {
 public:
  OutFile() = default;
  // A copy would close the same descriptor twice.
  OutFile(const OutFile&) = delete;
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Creates the file; an existing file (or link) of that name is an error, never replaced.
  // 0, or the system's error number.
  int create(const std::filesystem::path& path) {
    // With O_CREAT, O_EXCL makes the check for an existing name and the creation one atomic step.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) return errno;
    buffer_.reserve(WRITE_BUFFER);
    return 0;
  }

  // Counts bytes still in the buffer too, so it is the offset at which the next write will land.
  std::uint64_t position() const { return written_ + buffer_.size(); }

  RecordStatus write(std::span<const std::uint8_t> data) {
    // Buffered bytes go out first to keep the file in order, also when the new data is large
    // enough to bypass the buffer.
    if (buffer_.size() + data.size() > WRITE_BUFFER) {
      if (auto r = flush(); !r) return r;
    }
    if (data.size() >= WRITE_BUFFER) return write_all(data);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }

  RecordStatus flush() {
    if (buffer_.empty()) return {};
    auto r = write_all(buffer_);
    // Emptied after a failed write as well, so those bytes are not written again later.
    buffer_.clear();
    return r;
  }

  // Writes past the buffer and leaves the file offset alone. The bytes it replaces must already be
  // flushed, or the later flush would not land where it should.
  RecordStatus patch(std::uint64_t at, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                                 static_cast<off_t>(at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(RecordError::io(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  RecordStatus close() {
    const int fd = fd_;
    // Cleared before closing so that the destructor does not close the number again. An
    // interrupted close is not retried, since Linux has released the descriptor by then.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
      return std::unexpected(RecordError::io(errno));
    }
    return {};
  }

 private:
  RecordStatus write_all(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        // A signal arrived before anything was written; the same range is tried again. Short
        // writes continue from done.
        if (errno == EINTR) continue;
        return std::unexpected(RecordError::io(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += data.size();
    return {};
  }

  int fd_ = -1;
  std::uint64_t written_ = 0;
  Bytes buffer_;
};

Bytes ebml_header() {
  Bytes body;
  ebml::uint_element(body, 0x4286, 1);  // EBMLVersion
  ebml::uint_element(body, 0x42F7, 1);  // EBMLReadVersion
  ebml::uint_element(body, 0x42F2, 4);  // EBMLMaxIDLength
  ebml::uint_element(body, 0x42F3, 8);  // EBMLMaxSizeLength
  ebml::string_element(body, 0x4282, "matroska");
  ebml::uint_element(body, 0x4287, 4);  // DocTypeVersion
  ebml::uint_element(body, 0x4285, 2);  // DocTypeReadVersion
  Bytes out;
  ebml::element(out, ID_EBML, body);
  return out;
}

// Duration must stay the last element: open_file() takes the final 8 bytes of the result as its
// value.
Bytes info() {
  Bytes body;
  ebml::uint_element(body, 0x2AD7B1, 1'000'000);  // TimecodeScale: block times in ms
  ebml::string_element(body, 0x4D80, "Tervalon");  // MuxingApp
  ebml::string_element(body, 0x5741, "Tervalon");  // WritingApp
  ebml::float_element(body, 0x4489, 0.0);         // Duration, patched by finish(); last
  Bytes out;
  ebml::element(out, ID_INFO, body);
  return out;
}

// Describes video as track 1 and audio as track 2, the numbers that video() and audio() pass to
// add_block().
Bytes tracks(const ParameterSets& sets, std::uint32_t width, std::uint32_t height) {
  Bytes video;
  ebml::uint_element(video, 0xD7, 1);  // TrackNumber
  ebml::uint_element(video, 0x73C5, 1);  // TrackUID
  ebml::uint_element(video, 0x83, 1);  // TrackType: video
  ebml::string_element(video, 0x86, "V_MPEG4/ISO/AVC");
  // The parameter sets are stored here once; to_length_prefixed() leaves them out of the frames.
  ebml::element(video, 0x63A2, avc_config(sets));
  Bytes picture;
  ebml::uint_element(picture, 0xB0, width);
  ebml::uint_element(picture, 0xBA, height);
  ebml::element(video, 0xE0, picture);

  Bytes audio;
  ebml::uint_element(audio, 0xD7, 2);
  ebml::uint_element(audio, 0x73C5, 2);
  ebml::uint_element(audio, 0x83, 2);  // TrackType: audio
  ebml::string_element(audio, 0x86, "A_OPUS");
  ebml::element(audio, 0x63A2, audio::opus_head());
  ebml::uint_element(audio, 0x56AA, 6'500'000);   // CodecDelay (ns)
  ebml::uint_element(audio, 0x56BB, 80'000'000);  // SeekPreRoll (ns)
  Bytes sound;
  ebml::float_element(sound, 0xB5, 48'000.0);
  ebml::uint_element(sound, 0x9F, 1);
  ebml::element(audio, 0xE1, sound);

  Bytes body;
  ebml::element(body, ID_TRACK_ENTRY, video);
  ebml::element(body, ID_TRACK_ENTRY, audio);
  Bytes out;
  ebml::element(out, ID_TRACKS, body);
  return out;
}

// Gives 0 instead of wrapping around when t lies before start, so a late packet does not look like
// a huge gap and force a new cluster.
std::uint64_t since(std::uint64_t t, std::uint64_t start) { return t > start ? t - start : 0; }

// A packet may be older than its cluster: start 10000 and t 9980 give -20. Larger distances are
// clamped to -32768 and 32767 rather than wrapping.
std::int16_t relative_time(std::uint64_t t, std::uint64_t start) {
  if (t >= start) return static_cast<std::int16_t>(std::min<std::uint64_t>(t - start, 32767));
  return static_cast<std::int16_t>(-static_cast<std::int32_t>(std::min<std::uint64_t>(start - t, 32768)));
}

}  // namespace

RecordError RecordError::io(int errno_value) {
  return {Kind::Io, std::generic_category().message(errno_value)};
}

// State of a recorder whose file exists. The three _at fields are byte offsets from the start of
// the file. cluster holds finished blocks only; the cluster's ID, size and timecode are added when
// it is written.
struct Recorder::Open {
  OutFile file;
  Bytes cluster;
  std::uint64_t segment_size_at = 0;
  std::uint64_t segment_data_at = 0;
  std::uint64_t duration_at = 0;
  std::uint64_t cluster_start = 0;
  std::uint64_t latest = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace {

// Writes the buffered blocks as one Cluster (when there are any) and starts the next.
RecordStatus write_cluster(Recorder::Open& o, std::uint64_t new_start) {
  if (!o.cluster.empty()) {
    Bytes timecode;
    // A start of 5000 ms becomes the four bytes E7 82 13 88.
    ebml::uint_element(timecode, ID_TIMECODE, o.cluster_start);
    Bytes head;
    ebml::put_id(head, ID_CLUSTER);
    // The size precedes the content, which is why a cluster is collected in memory before it is
    // written.
    ebml::put_size(head, timecode.size() + o.cluster.size());
    head.insert(head.end(), timecode.begin(), timecode.end());
    if (auto r = o.file.write(head); !r) return r;
    if (auto r = o.file.write(o.cluster); !r) return r;
    o.cluster.clear();
    // Hands each finished cluster to the system, so a process that dies later loses only the
    // blocks still in memory.
    if (auto r = o.file.flush(); !r) return r;
  }
  o.cluster_start = new_start;
  return {};
}

}  // namespace

Recorder::Recorder(std::filesystem::path path) : path_(std::move(path)) {}
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&&) noexcept = default;
Recorder::~Recorder() = default;

std::uint32_t Recorder::width() const { return open_ ? open_->width : 0; }
std::uint32_t Recorder::height() const { return open_ ? open_->height : 0; }

// Looks for parameter sets before touching the file system, and sets open_ only at the very end.
// After a failure the recorder is still closed, and the next key frame tries again.
RecordStatus Recorder::open_file(std::span<const std::uint8_t> annex_b, std::uint32_t width,
                                 std::uint32_t height) {
  const auto units = nal_units(annex_b);
  const auto sets = find_parameter_sets(units);
  if (!sets) return std::unexpected(RecordError::no_parameter_sets());

  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(RecordError::io(ec.value()));
  }
  auto open = std::make_unique<Open>();
  // The name was free when it was chosen, but the file is made only now, at the first key
  // frame: another recording may have taken it meanwhile, so the next numbered name is taken.
  const std::filesystem::path chosen = path_;
  for (unsigned n = 1;; ++n) {
    const int err = open->file.create(path_);
    if (err == 0) break;
    if (err != EEXIST || n >= 10'000) {
      // The wanted name is restored so that a later attempt starts from it and not from the last
      // number tried.
      path_ = chosen;
      return std::unexpected(RecordError::io(err));
    }
    path_ = numbered_path(chosen, n + 1);
  }

  Bytes head = ebml_header();
  ebml::put_id(head, ID_SEGMENT);
  open->segment_size_at = head.size();
  // Length marker 0x01 and seven bytes of ones mean "unknown size". The full 8 bytes are used so
  // that finish() can put the real size in place without moving what follows.
  const std::uint8_t unknown[8] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  head.insert(head.end(), std::begin(unknown), std::end(unknown));
  open->segment_data_at = head.size();
  const Bytes info_element = info();
  open->duration_at = head.size() + info_element.size() - 8;
  head.insert(head.end(), info_element.begin(), info_element.end());
  const Bytes tracks_element = tracks(*sets, width, height);
  head.insert(head.end(), tracks_element.begin(), tracks_element.end());
  // A header that fits the write buffer is only stored there, so a full disk may show up later,
  // when the first cluster is flushed.
  if (auto r = open->file.write(head); !r) {
    // A file that holds no usable header is of no use to anyone.
    open.reset();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    return r;
  }
  open->width = width;
  open->height = height;
  open_ = std::move(open);
  return {};
}

RecordStatus Recorder::video(std::span<const std::uint8_t> annex_b, bool keyframe,
                             std::uint32_t width, std::uint32_t height, std::uint64_t ms) {
  if (!open_) {
    // Without a preceding key frame this frame could not be decoded, so it is dropped without an
    // error.
    if (!keyframe) return {};
    if (auto r = open_file(annex_b, width, height); !r) return r;
  }
  // A key frame begins a cluster, which gives players a place to seek to. For the first frame the
  // cluster is still empty, so the call writes nothing and just sets the start time to ms.
  if (keyframe || since(ms, open_->cluster_start) >= CLUSTER_SPAN_MS) {
    if (auto r = flush_cluster(ms); !r) return r;
  }
  const auto units = nal_units(annex_b);
  add_block(1, keyframe, ms, to_length_prefixed(units));
  return {};
}

RecordStatus Recorder::audio(std::span<const std::uint8_t> opus_packet, std::uint64_t ms) {
  // Audio ahead of the first key frame is dropped, because the file can't be opened without the
  // picture's parameter sets.
  if (!open_) return {};
  // Audio can end a cluster too, which keeps block times in range while no video arrives.
  if (since(ms, open_->cluster_start) >= CLUSTER_SPAN_MS) {
    if (auto r = flush_cluster(ms); !r) return r;
  }
  add_block(2, true, ms, opus_packet);
  return {};
}

void Recorder::add_block(unsigned track, bool keyframe, std::uint64_t ms,
                         std::span<const std::uint8_t> frame) {
  // The cast keeps the two's complement bits: -20 is stored as FF EC.
  const auto rel = static_cast<std::uint16_t>(relative_time(ms, open_->cluster_start));
  Bytes& c = open_->cluster;
  ebml::put_id(c, ID_SIMPLE_BLOCK);
  // The 4 covers the track number, two time bytes and the flags.
  ebml::put_size(c, 4 + frame.size());
  // The track number is itself a variable-length integer; 0x80 marks it as one byte long.
  c.push_back(static_cast<std::uint8_t>(0x80 | track));
  bytes::append_be(c, rel);
  c.push_back(keyframe ? 0x80 : 0x00);
  c.insert(c.end(), frame.begin(), frame.end());
  // Takes the maximum because packets of the two tracks need not arrive in time order.
  open_->latest = std::max(open_->latest, ms);
}

RecordStatus Recorder::flush_cluster(std::uint64_t new_start) {
  return write_cluster(*open_, new_start);
}

RecordResult<std::optional<std::filesystem::path>> Recorder::finish() && {
  if (!open_) return std::nullopt;
  // Takes the state out first, so the recorder counts as closed whatever happens below.
  const auto open = std::move(open_);
  auto result = [&o = *open]() -> RecordStatus {
    if (auto r = write_cluster(o, o.latest); !r) return r;
    // position() would include buffered bytes, but the patches need everything on file first.
    if (auto r = o.file.flush(); !r) return r;
    const std::uint64_t size = o.file.position() - o.segment_data_at;
    std::uint8_t size_field[8] = {0x01};
    // The size goes big-endian into the seven bytes after the marker: 0x012345 becomes 01 00 00 00
    // 00 01 23 45.
    for (int i = 1; i < 8; ++i) size_field[i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
    if (auto r = o.file.patch(o.segment_size_at, size_field); !r) return r;
    // latest is the time at which the newest block starts, and the duration extends 20 ms beyond
    // it: 9980 gives 10000.0.
    return o.file.patch(o.duration_at, ebml::double_bytes(static_cast<double>(o.latest) + 20.0));
  }();
  // Closes even if a step above failed; that earlier error is the one reported.
  auto closed = open->file.close();
  if (!result) return std::unexpected(result.error());
  if (!closed) return std::unexpected(closed.error());
  return path_;
}

// start_ is declared before recorder_ and so copies the path before it is moved away.
RecordingWriter::RecordingWriter(std::filesystem::path first)
    : start_(first), recorder_(std::move(first)) {}

RecordStatus RecordingWriter::video(const VideoFrame& frame, std::uint64_t ms) {
  if (frame.keyframe && recorder_.is_open() &&
      (frame.width != recorder_.width() || frame.height != recorder_.height())) {
    // The second file is thus named "(part 2)"; the first carries no part number.
    ++part_;
    auto done = std::move(recorder_).finish();
    // Read back from finish() because opening may have numbered the file. Later parts leave it
    // unchanged.
    if (done && *done && !first_) first_ = **done;
    // Parts are named after the file the recording really started, which may carry a number.
    recorder_ = Recorder(continuation_path(first_.value_or(start_), part_));
    // Reported only after the new recorder is in place, so the next key frame can open the next
    // part. The frame at hand is not recorded in that case.
    if (!done) return std::unexpected(done.error());
  }
  return recorder_.video(frame.data, frame.keyframe, frame.width, frame.height, ms);
}

RecordStatus RecordingWriter::audio(std::span<const std::uint8_t> opus_packet, std::uint64_t ms) {
  return recorder_.audio(opus_packet, ms);
}

RecordResult<std::optional<std::filesystem::path>> RecordingWriter::finish() && {
  auto last = std::move(recorder_).finish();
  // An error in the last part is returned even when earlier parts were finished.
  if (!last) return last;
  // Also covers a last part that never received a usable key frame, where last holds no path.
  if (first_) return first_;
  return last;
}

}  // namespace tervalon::record
