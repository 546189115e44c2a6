/*
 * Runs a host and a controller recorder against each other in one process and checks consent,
 * start, stop and failure reporting. Each side queues its messages and pump() hands them across,
 * so nothing reaches the partner by itself. The request fixes which side saves and the partner's
 * answer whether it starts; feed() then gives the saving side encoded video and voice, and the
 * finished file is read back with ffprobe and mkvinfo. The last test drives the bounded feed queue
 * alone, without a recorder.
 */
#include "tervalon/services/recording.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tervalon/codec/h264_encoder.h"
#include "tervalon/transport/testing/memory.h"

namespace tervalon::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = protocol::RecordingKind;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tervalon-rec-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Captures standard output only, so callers add 2>&1 to get a tool's error text into the failure
// message. The status is the raw value from pclose and stays untouched when popen fails.
std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Both independent readers must see an H.264 and an Opus track.
void expect_readable_recording(const fs::path& file, int video_frames = 20) {
  ASSERT_TRUE(fs::exists(file)) << file;
  int status = -1;
  auto streams = run_command("ffprobe -v error -count_packets -show_entries "
                             "stream=codec_name,nb_read_packets -of csv=p=0 " +
                                 quoted(file) + " 2>&1",
                             &status);
  EXPECT_EQ(status, 0) << streams;
  // Every video frame fed, and an audio packet for (nearly) every 20 ms of the recording.
  EXPECT_NE(streams.find("h264," + std::to_string(video_frames)), std::string::npos) << streams;
  const auto opus = streams.find("opus,");
  ASSERT_NE(opus, std::string::npos) << streams;
  // Skips the five characters of "opus," and reads the digits that follow. For 20 video frames the
  // bound is 20 * 3 / 4 = 15 packets.
  EXPECT_GE(std::stoi(streams.substr(opus + 5)), video_frames * 3 / 4) << streams;
  auto info = run_command("mkvinfo " + quoted(file) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("Track type: video"), std::string::npos) << info;
  EXPECT_NE(info.find("Track type: audio"), std::string::npos) << info;
}

class Frames {
 public:
  Frames() : enc_(*codec::H264Encoder::create(64, 48, 300'000, 30.0f)), bgra_(64 * 48 * 4) {}
  codec::EncodedFrame next() {
    // An encode call may fail or yield no frame yet; either way the loop goes on with the next
    // picture, so the caller gets a frame and never an empty result.
    for (;;) {
      for (std::size_t i = 0; i < bgra_.size(); ++i)
        bgra_[i] = static_cast<std::uint8_t>((i * 7 + n_ * 13) & 0xff);
      ++n_;
      auto f = enc_.encode(bgra_, 64 * 4);
      if (f && *f) return std::move(**f);
    }
  }

 private:
  codec::H264Encoder enc_;
  std::vector<std::uint8_t> bgra_;
  int n_ = 0;
};

audio::Frame tone() {
  audio::Frame f(audio::FRAME_SAMPLES);
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = static_cast<std::int16_t>(6000 * std::sin(0.03 * static_cast<double>(i)));
  return f;
}

// One end of the session and what the test has observed of it. The callbacks set in make() write
// here through a reference, so a Side must stay in place while its recorder lives.
struct Side {
  std::shared_ptr<PayloadQueue> tx;
  std::vector<RecordingEvent> events;
  int keyframe_requests = 0;
  AudioTap tap;
  std::shared_ptr<Recordings> rec;

  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    return out;
  }
  // Filled by pump() before delivery; a message that a test takes from tx itself does not appear
  // here.
  std::vector<protocol::Recording> sent;
};

class RecordingPair : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::thread_pool pool{2};
  TempDir host_dir, ctl_dir;
  Side host, ctl;

  void make(Side& s, bool is_host, const fs::path& folder, ThreadSpawner spawn = {}) {
    s.tx = PayloadQueue::create(io.get_executor());
    s.rec = Recordings::create(Recordings::Options{
        .is_host = is_host,
        .tx = s.tx,
        .on_event = [&s](RecordingEvent e) { s.events.push_back(std::move(e)); },
        .tap = s.tap,
        .peer_name = is_host ? "Controller Mac" : "Host Mac",
        .folder = folder,
        .request_keyframe = [&s] { ++s.keyframe_requests; },
        .runtime = Runtime{io.get_executor(), &pool},
        .spawn = std::move(spawn)});
  }

  void SetUp() override {
    make(host, true, host_dir.path);
    make(ctl, false, ctl_dir.path);
  }
  // Recorders go first, then the loop runs briefly so that work they left queued can finish, and
  // the pool is joined last. restart() is needed because an io_context that has run out of work
  // returns at once until it is restarted.
  void TearDown() override {
    host.rec.reset();
    ctl.rec.reset();
    io.restart();
    io.run_for(10ms);
    pool.join();
  }

  // Moves every queued message to the other side until both queues are empty.
  void pump() {
    // Handling a message may queue a reply, so one pass is not enough; the loop ends after a pass
    // in which neither queue gave anything.
    for (bool moved = true; moved;) {
      moved = false;
      io.restart();
      io.poll();
      for (auto [from, to] : {std::pair{&host, &ctl}, std::pair{&ctl, &host}}) {
        while (auto p = from->tx->try_recv()) {
          auto m = std::get<protocol::Recording>(*p);
          from->sent.push_back(m);
          to->rec->on_message(m);
          moved = true;
        }
      }
    }
  }

  // Needed where a result depends on the recording thread, which pump() does not wait for. The
  // condition is checked between 5 ms slices of the loop, and false means the limit passed first.
  template <class Pred>
  bool run_until(Pred pred, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }

  // About half a second of session: video frames and voice in both directions.
  void feed(Side& s, int frames = 20) {
    Frames video;
    for (int i = 0; i < frames; ++i) {
      auto f = video.next();
      s.rec->video(f.data, 64, 48, f.keyframe);
      s.tap.send(true, tone());
      s.tap.send(false, tone());
      std::this_thread::sleep_for(20ms);  // the thread stamps frames by their arrival
      io.restart();
      io.poll();
    }
  }
};

TEST_F(RecordingPair, ControllerRecordsWithConsentAndTheHostStopsIt) {
  auto id = ctl.rec->request(true);
  ASSERT_TRUE(id);
  EXPECT_FALSE(ctl.rec->request(true));
  pump();
  ASSERT_EQ(ctl.sent.size(), 1u);
  EXPECT_FALSE(ctl.sent[0].save_on_host);  // the controller keeps the file
  ASSERT_EQ(host.events_of<RecordingEvent::Requested>(),
            (std::vector{RecordingEvent::Requested{*id, false}}));

  host.rec->respond(*id, true);
  pump();
  EXPECT_EQ(ctl.events_of<RecordingEvent::Started>(),
            (std::vector{RecordingEvent::Started{*id, true}}));
  EXPECT_EQ(host.events_of<RecordingEvent::Started>(),
            (std::vector{RecordingEvent::Started{*id, false}}));
  // Later frames cannot be decoded without a key frame before them, so the saving side asks for
  // one when it starts.
  EXPECT_GE(ctl.keyframe_requests, 1);
  EXPECT_TRUE(ctl.tap.attached());
  EXPECT_TRUE(host.rec->busy());

  feed(ctl);
  transport::testing::run(io, host.rec->stop());  // not the saving side: asks for a stop
  pump();
  // The saving side completes the file in its own time, so its event is awaited first; the pump()
  // that follows carries the saved path to the host.
  ASSERT_TRUE(run_until([&] { return !ctl.events_of<RecordingEvent::Stopped>().empty(); }));
  pump();

  auto here = ctl.events_of<RecordingEvent::Stopped>().at(0);
  ASSERT_TRUE(here.saved_here) << here.error.value_or("");
  EXPECT_EQ(here.saved_here->parent_path(), ctl_dir.path);
  EXPECT_TRUE(here.saved_here->filename().string().starts_with("Tervalon Host Mac "));
  auto there = host.events_of<RecordingEvent::Stopped>().at(0);
  EXPECT_EQ(there.saved_on_peer, here.saved_here->string());
  EXPECT_FALSE(there.error);
  EXPECT_FALSE(ctl.tap.attached());
  EXPECT_FALSE(ctl.rec->busy());
  EXPECT_FALSE(host.rec->busy());
  expect_readable_recording(*here.saved_here);
}

TEST_F(RecordingPair, HostRecordsAndStopsItselfAfterTheFileIsFinished) {
  auto id = host.rec->request(true);
  ASSERT_TRUE(id);
  pump();
  // The argument of request() means "save with me", while the message names the host. True from
  // the host sends save_on_host true and the controller sees save_here false; true from the
  // controller sends save_on_host false.
  EXPECT_TRUE(host.sent.at(0).save_on_host);
  EXPECT_EQ(ctl.events_of<RecordingEvent::Requested>().at(0).save_here, false);
  ctl.rec->respond(*id, true);
  pump();
  ASSERT_EQ(host.events_of<RecordingEvent::Started>().size(), 1u);
  EXPECT_TRUE(host.events_of<RecordingEvent::Started>()[0].saving_here);

  // A request from the partner while this side records is declined without asking.
  ctl.rec->on_message(protocol::Recording{static_cast<int>(Kind::Request), 77, true, {}, {}});
  EXPECT_TRUE(ctl.events_of<RecordingEvent::Requested>().size() == 1);

  feed(host);
  transport::testing::run(io, host.rec->stop());
  auto stopped = host.events_of<RecordingEvent::Stopped>();
  ASSERT_EQ(stopped.size(), 1u);  // stop returned after the file was finished
  ASSERT_TRUE(stopped[0].saved_here) << stopped[0].error.value_or("");
  expect_readable_recording(*stopped[0].saved_here);
  pump();
  EXPECT_EQ(ctl.events_of<RecordingEvent::Stopped>().at(0).saved_on_peer,
            stopped[0].saved_here->string());
}

TEST_F(RecordingPair, DeclinedAndBusyRequests) {
  auto id = host.rec->request(false);
  ASSERT_TRUE(id);
  auto again = host.rec->request(true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "A recording is already running or waiting for approval");
  pump();
  EXPECT_EQ(ctl.events_of<RecordingEvent::Requested>().at(0).save_here, true);

  // The asked side is busy too: its own request fails, a further request is declined unseen.
  EXPECT_FALSE(ctl.rec->request(true));
  ctl.rec->on_message(protocol::Recording{static_cast<int>(Kind::Request), 99, false, {}, {}});
  EXPECT_EQ(ctl.events_of<RecordingEvent::Requested>().size(), 1u);
  // Taken from the queue by hand, so the pump() below carries only the answer to the real request
  // and the host never sees a decline for id 99.
  auto declined = ctl.tx->try_recv();
  ASSERT_TRUE(declined);
  EXPECT_EQ(std::get<protocol::Recording>(*declined).kind, static_cast<int>(Kind::Decline));
  EXPECT_EQ(std::get<protocol::Recording>(*declined).id, 99u);

  // The first answer uses up the pending request. If the second took effect, the host would also
  // report Started, which is checked below.
  ctl.rec->respond(*id, false);
  ctl.rec->respond(*id, true);  // no longer pending: ignored
  pump();
  EXPECT_EQ(host.events_of<RecordingEvent::Declined>(),
            (std::vector{RecordingEvent::Declined{*id}}));
  EXPECT_TRUE(host.events_of<RecordingEvent::Started>().empty());
  EXPECT_FALSE(host.rec->busy());
  EXPECT_FALSE(ctl.rec->busy());
}

TEST_F(RecordingPair, AnAcceptCannotMoveTheFileAndNothingRecordedIsReported) {
  // The host asked to keep the file; an answer claiming otherwise still starts it here.
  auto id = host.rec->request(true);
  ASSERT_TRUE(id);
  // Passed in directly, so the controller takes no part. The false contradicts the host's own
  // request, and the choice made in request() wins.
  host.rec->on_message(protocol::Recording{static_cast<int>(Kind::Accept), *id, false, {}, {}});
  ASSERT_EQ(host.events_of<RecordingEvent::Started>().size(), 1u);
  EXPECT_TRUE(host.events_of<RecordingEvent::Started>()[0].saving_here);

  // An unknown kind is not taken for a request.
  host.rec->on_message(protocol::Recording{42, 5, true, {}, {}});
  EXPECT_TRUE(host.events_of<RecordingEvent::Requested>().empty());

  // The recording has started but was never fed, so ending it yields an error in place of a path,
  // and no file is left in the folder.
  transport::testing::run(io, host.rec->shutdown());
  auto stopped = host.events_of<RecordingEvent::Stopped>();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].error, "Nothing was recorded");
  EXPECT_FALSE(stopped[0].saved_here);
  EXPECT_TRUE(fs::is_empty(host_dir.path));
}

TEST_F(RecordingPair, AThreadThatCannotStartEndsTheRecordingOnBothSides) {
  // Replaces the recorder from SetUp before any message has passed. The spawner throws what the
  // std::thread constructor throws when the system has no resources for another thread.
  make(host, true, host_dir.path, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto id = ctl.rec->request(false);  // the file goes to the host
  ASSERT_TRUE(id);
  pump();
  host.rec->respond(*id, true);
  pump();
  auto here = host.events_of<RecordingEvent::Stopped>();
  ASSERT_EQ(here.size(), 1u);
  ASSERT_TRUE(here[0].error);
  EXPECT_TRUE(here[0].error->starts_with("spawn recording thread: ")) << *here[0].error;
  auto there = ctl.events_of<RecordingEvent::Stopped>();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].error, here[0].error);
  EXPECT_TRUE(host.events_of<RecordingEvent::Started>().empty());
  EXPECT_FALSE(host.rec->busy());
  EXPECT_FALSE(ctl.rec->busy());
  EXPECT_FALSE(host.tap.attached());
}

TEST(FeedQueue, DropsUntilTheNextKeyFrameOnceFull) {
  using Push = recording::FeedQueue::Push;
  // Room for two entries. The first push that does not fit starts a dropping phase, which ends
  // only when a key frame arrives and there is room for it, since frames after a gap cannot be
  // decoded properly.
  recording::FeedQueue q(2);
  const auto frame = [](bool key) { return recording::Feed::Video{{1, 2, 3}, 8, 8, key}; };
  EXPECT_EQ(q.push_video(frame(true)), Push::Queued);
  EXPECT_EQ(q.push_video(frame(false)), Push::Queued);
  EXPECT_EQ(q.push_video(frame(false)), Push::StartedDropping);
  EXPECT_EQ(q.push_video(frame(true)), Push::Dropped);  // still full
  EXPECT_TRUE(std::holds_alternative<recording::Feed>(q.pop_for(0ms)));
  EXPECT_EQ(q.push_video(frame(false)), Push::Dropped);  // room, but no key frame yet
  EXPECT_EQ(q.push_video(frame(true)), Push::Queued);
  EXPECT_EQ(q.push_video(frame(false)), Push::StartedDropping);
  // The stop becomes the third entry in a queue of two, behind both frames, so they are still
  // delivered before it.
  q.push_stop();  // a stop always gets through
  EXPECT_TRUE(std::holds_alternative<recording::Feed>(q.pop_for(0ms)));
  EXPECT_TRUE(std::holds_alternative<recording::Feed>(q.pop_for(0ms)));
  auto last = q.pop_for(0ms);
  ASSERT_TRUE(std::holds_alternative<recording::Feed>(last));
  EXPECT_TRUE(std::holds_alternative<recording::Feed::Stop>(std::get<recording::Feed>(last).value));
  // An empty queue reports TimedOut while the sender is open and Closed once it has been closed.
  EXPECT_TRUE(std::holds_alternative<recording::FeedQueue::TimedOut>(q.pop_for(0ms)));
  q.close_sender();
  EXPECT_TRUE(std::holds_alternative<recording::FeedQueue::Closed>(q.pop_for(0ms)));
}

}  // namespace
}  // namespace tervalon::session
