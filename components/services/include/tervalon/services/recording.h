#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/queue.h"
#include "tervalon/base/error.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/services/payload_queue.h"
#include "tervalon/services/voice.h"

// Recording a session with the partner's consent: either side asks, the asked side answers, the
// side that keeps the file runs the recording thread and reports its start and its end.
namespace tervalon::session {

struct RecordingEvent {
  struct Requested {
    std::uint64_t id = 0;
    bool save_here = false;
    friend bool operator==(const Requested&, const Requested&) = default;
  };
  struct Declined {
    std::uint64_t id = 0;
    friend bool operator==(const Declined&, const Declined&) = default;
  };
  struct Started {
    std::uint64_t id = 0;
    bool saving_here = false;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Stopped {
    std::uint64_t id = 0;
    std::optional<std::filesystem::path> saved_here;
    std::optional<std::string> saved_on_peer;
    std::optional<std::string> error;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  std::variant<Requested, Declined, Started, Stopped> value;
  friend bool operator==(const RecordingEvent&, const RecordingEvent&) = default;
};

using RecordingEventCallback = std::function<void(RecordingEvent)>;

namespace recording {

struct Feed {
  struct Video {
    std::vector<std::uint8_t> data;  // one H.264 access unit, Annex B
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool keyframe = false;
  };
  struct Stop {};
  std::variant<Video, Stop> value;
};

// The recording thread's input. Bounded: a writer that falls behind loses frames, and then
// everything up to the next key frame, since the frames in between cannot be decoded without
// the ones lost.
class FeedQueue {
 public:
  // About four seconds of video at 30 frames per second.
  static constexpr std::size_t kCapacity = 120;

  // StartedDropping: the first frame lost since the last key frame was queued.
  enum class Push { Queued, StartedDropping, Dropped, Closed };

  explicit FeedQueue(std::size_t capacity = kCapacity) : items_(capacity) {}

  Push push_video(Feed::Video frame);
  // Always queued (it is never dropped), unless the receiver is gone.
  void push_stop();
  // The sending side is gone: the receiver sees the queue closed once it is empty.
  void close_sender() { items_.close(); }
  void close_receiver() { items_.close_consumer(); }

  using Closed = Queue<Feed>::Closed;
  using TimedOut = Queue<Feed>::TimedOut;
  std::variant<Feed, Closed, TimedOut> pop_for(std::chrono::milliseconds limit) {
    return items_.pop_wait(limit);
  }

  bool waiting_for_keyframe() const;

 private:
  Queue<Feed> items_;
  mutable std::mutex mu_;  // orders the pushes with the key-frame state
  bool need_keyframe_ = false;
};

// The thread's result: the first file written, none when nothing was, or an error text.
using Outcome = std::expected<std::optional<std::filesystem::path>, std::string>;

// The recording loop: video from the feed as it arrives, and both directions of the voice mixed
// and Opus-encoded every 20 ms on the thread's own clock.
Outcome record(const std::filesystem::path& path, FeedQueue& feed, TapQueue& audio);

// "Tervalon" in the user's Videos folder; not created here.
std::filesystem::path default_recordings_dir();

// A recording running on this side.
struct Active {
  std::uint64_t id = 0;
  std::shared_ptr<FeedQueue> feed;
  std::shared_ptr<TapQueue> audio;
  std::thread thread;
  std::shared_ptr<std::optional<Outcome>> result;  // written by the thread before it ends

  Active() = default;
  Active(Active&&) = default;
  Active& operator=(Active&&) = default;
  // Unfinished: the thread sees its feed closed, finishes the file on its own and ends.
  ~Active();
};

}  // namespace recording

// How a recording thread is started; tests replace it to see a start that fails.
using ThreadSpawner = std::function<std::thread(std::function<void()>)>;

class Recordings : public std::enable_shared_from_this<Recordings> {
 public:
  struct Options {
    bool is_host = false;
    std::shared_ptr<PayloadQueue> tx;
    RecordingEventCallback on_event;
    AudioTap tap;
    std::string peer_name;
    std::filesystem::path folder;
    std::function<void()> request_keyframe;
    Runtime runtime;
    ThreadSpawner spawn;  // empty: std::thread
  };

  static std::shared_ptr<Recordings> create(Options options);
  ~Recordings();

  // The request id, or "A recording is already running or waiting for approval".
  Result<std::uint64_t> request(bool save_here);
  void respond(std::uint64_t id, bool accept);
  // Ends a local recording (after its file is finished) or asks the partner to end its own.
  Task<void> stop();
  void on_message(const protocol::Recording& message);
  // One encoded frame of the session's video.
  void video(std::span<const std::uint8_t> data, std::uint16_t width, std::uint16_t height,
             bool keyframe);
  // Finishes a local recording; returns when its file is finished.
  Task<void> shutdown();
  bool busy() const;

  std::filesystem::path folder() const;
  void set_folder(std::filesystem::path folder);

 private:
  explicit Recordings(Options options);

  // Starts a recording here; the caller holds the state lock and has checked that nothing runs.
  // What to send and report afterwards, outside the lock.
  struct StartReport {
    std::uint64_t id = 0;
    bool save_on_host = false;
    std::optional<std::string> error;
  };
  StartReport start_locked(std::uint64_t id, bool save_on_host);
  void after_start(const StartReport& report);
  Task<void> finish_local(std::uint64_t id);
  void send(protocol::Recording message);
  void raise(RecordingEvent event);
  bool busy_locked() const;

  Options o_;
  mutable std::mutex state_mu_;  // pending, active and remote together: they make up "busy"
  std::map<std::uint64_t, bool> pending_;
  std::optional<recording::Active> active_;
  std::optional<std::uint64_t> remote_;
  mutable std::mutex folder_mu_;
};

}  // namespace tervalon::session
