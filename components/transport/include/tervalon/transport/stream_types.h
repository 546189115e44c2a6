#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/transport/stream.h"

// The unidirectional streams of a session: each starts with one raw type byte ('V' video, 'F'
// file) before its first frame.
namespace tervalon::transport {

inline constexpr std::uint8_t kVideoStreamType = 'V';
inline constexpr std::uint8_t kFileStreamType = 'F';

// One encoded video frame; the body of one frame on the video stream and of the interface's
// video channel.
struct VideoPacket {
  static constexpr std::size_t kHeaderSize = 13;

  bool keyframe = false;
  std::uint64_t timestamp_us = 0;  // since the host's capture thread started
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> data;  // one H.264 access unit, Annex B

  // flags (bit 0: key frame), timestamp_us, width, height, all big-endian, then data.
  std::vector<std::uint8_t> to_bytes() const;
  static Result<VideoPacket> from_bytes(std::vector<std::uint8_t> body);

  friend bool operator==(const VideoPacket&, const VideoPacket&) = default;
};

// The next packet of a video stream; nothing at a clean end.
Task<Result<std::optional<VideoPacket>>> read_video_packet(RecvStream& stream);

// The host's video stream (priority kPriorityVideo).
class VideoSender {
 public:
  static Task<Result<VideoSender>> open(Connection& connection);
  // Sends on a stream that has already sent its type byte.
  static VideoSender over(std::unique_ptr<SendStream> stream) { return VideoSender(std::move(stream)); }
  // Writes the packet as one frame.
  Task<Status> send(const VideoPacket& packet);
  SendStream& stream() { return *stream_; }

 private:
  explicit VideoSender(std::unique_ptr<SendStream> stream) : stream_(std::move(stream)) {}
  std::unique_ptr<SendStream> stream_;
};

// A new file stream (priority kPriorityFile) that has sent its type byte.
Task<Result<std::unique_ptr<SendStream>>> open_file_stream(Connection& connection);

// An accepted unidirectional stream, its type byte consumed.
struct UniStream {
  enum class Kind { Video, File };
  Kind kind;
  std::unique_ptr<RecvStream> stream;
};

// Accepts the peer's unidirectional streams and classifies each one on its own, so a stream
// whose type byte is late holds up no other. Streams come out in the order their type bytes
// arrive. Runs on the executor of the first accept_stream call; use it from that executor only.
// The connection must outlive the acceptor.
class StreamAcceptor {
 public:
  static constexpr std::chrono::seconds kTypeByteLimit{10};

  explicit StreamAcceptor(Connection& connection,
                          async::Clock::duration type_byte_limit = kTypeByteLimit);
  // Stops accepting; streams not handed out yet are dropped.
  ~StreamAcceptor();
  StreamAcceptor(const StreamAcceptor&) = delete;
  StreamAcceptor& operator=(const StreamAcceptor&) = delete;

  // The next classified stream; nothing once the connection can give no more streams (its
  // failure is not reported here); an error concerns one stream only: "unknown stream type
  // {byte}", a stream that ended or failed before its type byte, or one that sent none within
  // the limit. Call it in a loop until it gives nothing.
  Task<Result<std::optional<UniStream>>> accept_stream();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tervalon::transport
