/*
 * Negotiates a recording between two peers and writes it to a file on one of them. A request waits
 * in pending_ until it is answered; the side whose role matches save_on_host then runs record() on
 * its own thread, while the other side keeps just the id in remote_. Video reaches that thread
 * through a FeedQueue, audio through a TapQueue hung on the audio tap. A local stop and a Stop
 * message both end in finish_local, which joins the thread and reports the outcome. State changes
 * under state_mu_; messages and events go out after it is released.
 */
#include "tervalon/services/recording.h"

#include <algorithm>
#include <system_error>

#include "tervalon/audio/opus.h"
#include "tervalon/audio/samples.h"
#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "tervalon/record/paths.h"
#include "tervalon/record/recorder.h"
#include "tervalon/services/files.h"

namespace tervalon::session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kBusyText[] = "A recording is already running or waiting for approval";
constexpr std::int32_t kRecordingAudioBitrate = 48'000;
// Samples each direction may hold ahead of the encoder: 200 ms.
constexpr std::size_t kSampleQueueMax = 9'600;

protocol::Recording message(protocol::RecordingKind kind, std::uint64_t id, bool save_on_host,
                            std::string saved_path = {}, std::string error = {}) {
  return protocol::Recording{static_cast<std::int32_t>(kind), id, save_on_host,
                             std::move(saved_path), std::move(error)};
}

}  // namespace

namespace recording {

// After a lost frame the following delta frames cannot be decoded, so need_keyframe_ turns them
// away until a keyframe gets in. On a full queue the first loss returns StartedDropping and the
// next ones Dropped, which lets the caller ask for a keyframe once per gap instead of once per
// frame.
FeedQueue::Push FeedQueue::push_video(Feed::Video frame) {
  std::lock_guard lock(mu_);
  if (items_.consumer_closed()) return Push::Closed;
  if (need_keyframe_ && !frame.keyframe) return Push::Dropped;
  switch (items_.try_push(Feed{std::move(frame)})) {
    case Queue<Feed>::Push::Queued:
      // Cleared only after a successful push; a keyframe that meets a full queue leaves the flag
      // set.
      need_keyframe_ = false;
      return Push::Queued;
    case Queue<Feed>::Push::Full: {
      const bool first = !need_keyframe_;
      need_keyframe_ = true;
      return first ? Push::StartedDropping : Push::Dropped;
    }
    case Queue<Feed>::Push::Closed:
      break;
  }
  return Push::Closed;
}

// Uses push_anyway because try_push may answer Full, and a stop lost that way would leave
// finish_local waiting in join.
void FeedQueue::push_stop() { items_.push_anyway(Feed{Feed::Stop{}}); }

bool FeedQueue::waiting_for_keyframe() const {
  std::lock_guard lock(mu_);
  return need_keyframe_;
}

// Runs on the recording thread until a Stop item or a closed feed ends the loop, then finishes the
// file. Errors come back as text, and a result without a path means nothing was recorded. Both
// tracks are timed from t0, so a picture is placed by when it was taken off the queue.
Outcome record(const fs::path& path, FeedQueue& feed, TapQueue& audio_in) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  };
  record::RecordingWriter writer(path);
  auto encoder = audio::Encoder::create(kRecordingAudioBitrate);
  if (!encoder) return std::unexpected(encoder.error().to_string());

  std::deque<std::int16_t> mic;
  std::deque<std::int16_t> partner;
  std::uint64_t frames_done = 0;
  // Removes at most one frame's worth of samples from the front. A short or empty queue gives a
  // short vector, and the resize after mixing fills the rest with silence.
  const auto take = [](std::deque<std::int16_t>& q) {
    const auto n = std::min(q.size(), audio::FRAME_SAMPLES);
    std::vector<std::int16_t> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  };

  for (;;) {
    // The timeout keeps the audio clock below going when no video comes: a timed-out pop matches
    // neither test and falls through to the audio work.
    auto item = feed.pop_for(10ms);
    if (std::holds_alternative<FeedQueue::Closed>(item)) break;
    if (auto* f = std::get_if<Feed>(&item)) {
      if (std::holds_alternative<Feed::Stop>(f->value)) break;
      auto& v = std::get<Feed::Video>(f->value);
      const auto t = elapsed_ms();
      record::VideoFrame frame{v.keyframe, t * 1000, v.width, v.height, std::move(v.data)};
      if (auto r = writer.video(frame, t); !r) return std::unexpected(r.error().to_string());
    }
    while (auto pair = audio_in.try_pop()) {
      auto& q = pair->from_mic ? mic : partner;
      q.insert(q.end(), pair->samples.begin(), pair->samples.end());
    }
    // An audio frame is due whenever another 20 ms have passed, whether or not samples came.
    // Waking at 47 ms with frames_done at 0 writes the frames stamped 0 and 20, then stops, as the
    // third is due at 60.
    while (elapsed_ms() >= 20 * frames_done + 20) {
      auto mixed = audio::mix(take(mic), take(partner));
      mixed.resize(audio::FRAME_SAMPLES, 0);
      // A frame that fails to encode is left out, but frames_done still advances, so later audio
      // keeps its place in time.
      if (auto packet = encoder->encode(mixed)) {
        if (auto r = writer.audio(*packet, 20 * frames_done); !r)
          return std::unexpected(r.error().to_string());
      }
      // Keep the oldest: what is beyond 200 ms of backlog is dropped.
      if (mic.size() > kSampleQueueMax) mic.resize(kSampleQueueMax);
      if (partner.size() > kSampleQueueMax) partner.resize(kSampleQueueMax);
      ++frames_done;
    }
  }
  auto done = std::move(writer).finish();
  if (!done) return std::unexpected(done.error().to_string());
  return *done;
}

fs::path default_recordings_dir() { return record::default_recordings_dir(); }

// Closing the sender lets record() see Closed and finish the file unattended. The thread is
// detached because destroying a joinable std::thread terminates the program. Moved-from objects
// pass through here too, hence the null check on feed.
Active::~Active() {
  if (feed) feed->close_sender();
  if (thread.joinable()) thread.detach();
}

}  // namespace recording

// Ownership must be shared from the start: finish_local and the Stop handler call
// shared_from_this.
std::shared_ptr<Recordings> Recordings::create(Options options) {
  return std::shared_ptr<Recordings>(new Recordings(std::move(options)));
}

Recordings::Recordings(Options options) : o_(std::move(options)) {
  if (!o_.spawn) o_.spawn = [](std::function<void()> f) { return std::thread(std::move(f)); };
}

// The tap's slot can outlive this object, so the queue is unhooked first; destroying active_ then
// releases the recording thread.
Recordings::~Recordings() {
  if (active_) o_.tap.detach(active_->audio);
}

// Caller holds state_mu_. An unanswered request counts as busy whichever side made it, so when
// both sides ask at once, each finds its own request pending and declines the other's.
bool Recordings::busy_locked() const {
  return active_.has_value() || remote_.has_value() || !pending_.empty();
}

bool Recordings::busy() const {
  std::lock_guard lock(state_mu_);
  return busy_locked();
}

fs::path Recordings::folder() const {
  std::lock_guard lock(folder_mu_);
  return o_.folder;
}

// Applies from the next recording on; a running one had its path fixed in start_locked.
void Recordings::set_folder(fs::path folder) {
  std::lock_guard lock(folder_mu_);
  o_.folder = std::move(folder);
}

void Recordings::send(protocol::Recording m) {
  if (o_.tx) o_.tx->send(protocol::Payload{std::move(m)});
}

void Recordings::raise(RecordingEvent event) {
  if (o_.on_event) o_.on_event(std::move(event));
}

// Turns the local view of who saves into the shared one. A client keeping the file itself has
// save_here true and is_host false, so it sends save_on_host false; on both sides, save_on_host ==
// is_host then means "written here". The id is in pending_ before the message leaves, so a quick
// answer finds it.
Result<std::uint64_t> Recordings::request(bool save_here) {
  const bool save_on_host = o_.is_host ? save_here : !save_here;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_mu_);
    if (busy_locked()) return fail(kBusyText);
    id = files::new_transfer_id();
    pending_[id] = save_on_host;
  }
  send(message(protocol::RecordingKind::Request, id, save_on_host));
  return id;
}

// Caller holds state_mu_ and has checked that active_ and remote_ are empty. Sending and raising
// are left to after_start, which takes the returned report once the lock is gone.
Recordings::StartReport Recordings::start_locked(std::uint64_t id, bool save_on_host) {
  StartReport report{id, save_on_host, std::nullopt};
  auto feed = std::make_shared<recording::FeedQueue>();
  auto audio = std::make_shared<TapQueue>();
  fs::path path;
  {
    // Lock order is state_mu_ before folder_mu_; the reverse nesting could deadlock.
    std::lock_guard lock(folder_mu_);
    path = record::recording_path(o_.folder, o_.peer_name, std::chrono::system_clock::now());
  }
  auto result = std::make_shared<std::optional<recording::Outcome>>();
  std::thread thread;
  try {
    // The lambda shares ownership of the queues and the result and does not capture this object,
    // so the thread may outlive it. If record() throws, result stays empty, which finish_local
    // reports as a failed recording.
    thread = o_.spawn([feed, audio, path, result] {
      thread::set_name("tervalon-recording");
      try {
        *result = recording::record(path, *feed, *audio);
      } catch (const std::exception& e) {
        log::get("recording")->warn("recording thread failed: {}", e.what());
      }
      // From here on push_video answers Closed, so frames do not pile up in a queue nobody reads.
      feed->close_receiver();
    });
  } catch (const std::system_error& e) {
    report.error = fmt::format("spawn recording thread: {}", e.what());
    return report;
  }
  // Attached only once the thread exists, so a failed spawn leaves no queue on the tap.
  o_.tap.attach(audio);
  recording::Active a;
  a.id = id;
  a.feed = std::move(feed);
  a.audio = std::move(audio);
  a.thread = std::move(thread);
  a.result = std::move(result);
  active_.emplace(std::move(a));
  return report;
}

// Call without state_mu_. The keyframe is requested when active_ is already set, so it finds a
// feed to go into. A failed start is sent as Stopped, which closes the request on the peer's side
// as well.
void Recordings::after_start(const StartReport& report) {
  if (report.error) {
    log::get("recording")->warn("{}", *report.error);
    send(message(protocol::RecordingKind::Stopped, report.id, o_.is_host, {}, *report.error));
    raise({RecordingEvent::Stopped{report.id, std::nullopt, std::nullopt, report.error}});
    return;
  }
  if (o_.request_keyframe) o_.request_keyframe();
  send(message(protocol::RecordingKind::Started, report.id, report.save_on_host));
  raise({RecordingEvent::Started{report.id, true}});
}

// Ids that are unknown or already answered are ignored. Accepting starts a recording here only if
// the file belongs on this side; otherwise the peer starts on receiving Accept. Accept goes out
// before after_start, so the peer sees it ahead of Started or of a Stopped reporting a failed
// start.
void Recordings::respond(std::uint64_t id, bool accept) {
  std::optional<StartReport> started;
  bool save_on_host = false;
  {
    std::lock_guard lock(state_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    save_on_host = it->second;
    pending_.erase(it);
    if (accept && save_on_host == o_.is_host && !active_ && !remote_)
      started = start_locked(id, save_on_host);
  }
  send(message(accept ? protocol::RecordingKind::Accept : protocol::RecordingKind::Decline, id,
               save_on_host));
  if (started) after_start(*started);
}

void Recordings::on_message(const protocol::Recording& m) {
  using Kind = protocol::RecordingKind;
  const auto kind = m.known_kind();
  if (!kind) {
    log::get("recording")->debug("recording message of unknown kind {} ignored", m.kind);
    return;
  }
  switch (*kind) {
    case Kind::Request: {
      bool asked = false;
      {
        std::lock_guard lock(state_mu_);
        if (!busy_locked()) {
          pending_[m.id] = m.save_on_host;
          asked = true;
        }
      }
      if (asked) raise({RecordingEvent::Requested{m.id, m.save_on_host == o_.is_host}});
      else send(message(Kind::Decline, m.id, m.save_on_host));
      return;
    }
    case Kind::Accept: {
      std::optional<StartReport> started;
      {
        std::lock_guard lock(state_mu_);
        auto it = pending_.find(m.id);
        if (it == pending_.end()) return;
        // Where the file goes was settled by the request; the answer cannot move it.
        const bool save_on_host = it->second;
        pending_.erase(it);
        if (save_on_host == o_.is_host && !active_ && !remote_)
          started = start_locked(m.id, save_on_host);
      }
      if (started) after_start(*started);
      return;
    }
    case Kind::Decline: {
      {
        std::lock_guard lock(state_mu_);
        pending_.erase(m.id);
      }
      raise({RecordingEvent::Declined{m.id}});
      return;
    }
    case Kind::Started: {
      {
        std::lock_guard lock(state_mu_);
        pending_.erase(m.id);
        // Keeps this side busy until the peer's Stopped arrives.
        remote_ = m.id;
      }
      raise({RecordingEvent::Started{m.id, false}});
      return;
    }
    case Kind::Stop: {
      {
        std::lock_guard lock(state_mu_);
        // Matching the id keeps a late Stop for an earlier recording from ending the current one.
        if (!active_ || active_->id != m.id) return;
      }
      // on_message cannot await, so finish_local gets a coroutine of its own, and self keeps this
      // object alive until it is done.
      asio::co_spawn(o_.runtime.executor, [self = shared_from_this(), id = m.id]() -> Task<void> {
        co_await self->finish_local(id);
      }, asio::detached);
      return;
    }
    case Kind::Stopped: {
      {
        std::lock_guard lock(state_mu_);
        remote_.reset();
        // A recording that never started is answered with Stopped too; its request is over.
        pending_.erase(m.id);
      }
      raise({RecordingEvent::Stopped{
          m.id, std::nullopt,
          m.saved_path.empty() ? std::nullopt : std::optional<std::string>(m.saved_path),
          m.error.empty() ? std::nullopt : std::optional<std::string>(m.error)}});
      return;
    }
  }
}

// Copies the borrowed bytes and pushes outside state_mu_; the shared feed stays valid even if
// finish_local takes the recording away meanwhile.
void Recordings::video(std::span<const std::uint8_t> data, std::uint16_t width,
                       std::uint16_t height, bool keyframe) {
  std::shared_ptr<recording::FeedQueue> feed;
  {
    std::lock_guard lock(state_mu_);
    if (!active_) return;
    feed = active_->feed;
  }
  const auto r = feed->push_video(recording::Feed::Video{
      std::vector<std::uint8_t>(data.begin(), data.end()), width, height, keyframe});
  if (r == recording::FeedQueue::Push::StartedDropping && o_.request_keyframe) o_.request_keyframe();
}

// A recording on the far side can only be asked to stop, and remote_ stays set until its Stopped
// comes back. The flag is !is_host because the file lies over there: a host sends false.
Task<void> Recordings::stop() {
  std::optional<std::uint64_t> local;
  std::optional<std::uint64_t> remote;
  {
    std::lock_guard lock(state_mu_);
    if (active_) local = active_->id;
    else remote = remote_;
  }
  if (local) {
    co_await finish_local(*local);
  } else if (remote) {
    send(message(protocol::RecordingKind::Stop, *remote, !o_.is_host));
  }
}

// Unlike stop(), sends no Stop for a recording running on the peer.
Task<void> Recordings::shutdown() {
  std::optional<std::uint64_t> local;
  {
    std::lock_guard lock(state_mu_);
    if (active_) local = active_->id;
  }
  if (local) co_await finish_local(*local);
}

// Moving the recording out under the lock lets one caller win: if a local stop and a Stop message
// overlap, the second finds active_ empty or holding another id and returns.
Task<void> Recordings::finish_local(std::uint64_t id) {
  auto self = shared_from_this();
  std::shared_ptr<recording::Active> a;
  {
    std::lock_guard lock(state_mu_);
    if (!active_ || active_->id != id) co_return;
    a = std::make_shared<recording::Active>(std::move(*active_));
    active_.reset();
  }
  // Detaches by identity: active_ is already empty, so a new recording may have put its own queue
  // on the tap, and that one must stay.
  o_.tap.detach(a->audio);
  a->feed->push_stop();
  // Joining waits for the file to be finished: never on a runtime thread.
  // Captures a plain pointer (`a` lives in this frame): g++ 12 destroys captured shared owners
  // twice when such a lambda is passed into a co_await expression.
  recording::Active* raw = a.get();
  auto join = [raw] {
    if (raw->thread.joinable()) raw->thread.join();
  };
  if (o_.runtime.blocking) co_await async::run_blocking(*o_.runtime.blocking, std::move(join));
  else join();

  std::optional<fs::path> saved;
  std::optional<std::string> error;
  // The layers are tested from the outside in, since each dereference needs the one before: no
  // value means the thread threw, an error carries record()'s text, and an empty path means
  // nothing was written. The join above makes the thread's write visible here.
  if (!a->result->has_value()) {
    error = "recording failed";
  } else if (!**a->result) {
    error = (**a->result).error();
  } else if (!***a->result) {
    error = "Nothing was recorded";
  } else {
    saved = ***a->result;
  }
  send(message(protocol::RecordingKind::Stopped, id, o_.is_host, saved ? saved->string() : "",
               error.value_or("")));
  raise({RecordingEvent::Stopped{id, saved, std::nullopt, error}});
}

}  // namespace tervalon::session
