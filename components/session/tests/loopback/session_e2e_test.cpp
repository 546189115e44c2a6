// Whole sessions over loopback QUIC in one process: a host streaming the test pattern with a
// recording input injector, and a controller that connects by typed address.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tervalon/config/config.h"
#include "tervalon/config/totp.h"
#include "tervalon/input/input.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/services/testing/memory_clipboard.h"
#include "tervalon/transport/node.h"
#include "tervalon/transport/testing/impairment.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace ctl = controller;
using protocol::Payload;

constexpr std::string_view kTempPassword = "pass2345";
// The pattern's size also fixes the expected pointer positions: the middle of the picture is
// 160,120.
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;

// Records what the host injects, in order.
class RecordingInjector final : public ::tervalon::input::InputInjector {
 public:
  // The host owns the injector, while the log and its mutex are shared with the fixture. The test
  // can so read the log from its own thread, even after the host has dropped the injector.
  explicit RecordingInjector(std::shared_ptr<std::vector<std::string>> log,
                             std::shared_ptr<std::mutex> mu)
      : log_(std::move(log)), mu_(std::move(mu)) {}
  // The position arrives in pixels, no longer as a fraction of the picture, and is written without
  // decimals.
  std::expected<void, ::tervalon::input::InputError> move_to(double x, double y) override {
    return add(fmt::format("move {:.0f},{:.0f}", x, y));
  }
  std::expected<void, ::tervalon::input::InputError> button(std::uint8_t b, bool down) override {
    return add(fmt::format("button {} {}", b, down ? "down" : "up"));
  }
  std::expected<void, ::tervalon::input::InputError> scroll(double dx, double dy) override {
    return add(fmt::format("scroll {:.0f},{:.0f}", dx, dy));
  }
  std::expected<void, ::tervalon::input::InputError> key(std::string_view code, bool down) override {
    return add(fmt::format("key {} {}", code, down ? "down" : "up"));
  }
  std::expected<void, ::tervalon::input::InputError> type_text(std::string_view text) override {
    return add(fmt::format("text {}", text));
  }
  void release_all() override { (void)add("release all"); }

 private:
  // Reports success every time, so the host never meets a failed injection here. Readers of the
  // log must hold the same mutex, as lines are added while the test runs.
  std::expected<void, ::tervalon::input::InputError> add(std::string line) {
    std::lock_guard lock(*mu_);
    log_->push_back(std::move(line));
    return {};
  }
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<std::mutex> mu_;
};

// Audio devices at the voice channel's seam: the microphone plays a tone in 20 ms frames from a
// thread of its own, the speaker counts what it is given.
class ToneAudio final : public AudioDevices {
 public:
  // The speaker adds to these on a thread of the session while the test polls them, hence the
  // atomics.
  struct Counts {
    std::atomic<std::size_t> played{0};
    std::atomic<std::size_t> loud{0};  // played samples above a whisper
  };
  class Mic final : public MicHandle {
   public:
    // The thread starts inside the constructor, so frames may reach the callback before the caller
    // of mic() has its handle.
    explicit Mic(MicFrameCallback cb) : thread_([this, cb = std::move(cb)] {
      std::size_t n = 0;
      while (!stop_.load()) {
        // 960 samples for each 20 ms make 48,000 samples a second.
        audio::Frame f(960);
        // A step of 0.0575 radians at 48,000 samples a second is a tone of about 439 Hz. `n` runs
        // on from frame to frame, so the wave has no jump at a frame's edge.
        for (auto& x : f) x = static_cast<std::int16_t>(8000 * std::sin(0.0575 * static_cast<double>(n++)));
        cb(std::move(f));
        std::this_thread::sleep_for(20ms);
      }
    }) {}
    // The join waits for a frame in progress, up to its 20 ms sleep. After it the callback is not
    // called again, so what the callback refers to may then be destroyed.
    ~Mic() override {
      stop_ = true;
      thread_.join();
    }

   private:
    // Must stay above `thread_`: members are initialised in this order, and the new thread reads
    // the flag at once.
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
  class Speaker final : public PcmSink {
   public:
    explicit Speaker(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
    void play(std::span<const std::int16_t> samples) override {
      c_->played += samples.size();
      // The tone peaks at 8000, so about five samples in six lie beyond 2000 either way. Silence
      // and faint coding noise do not count, which lets `loud` tell a tone from mere frames.
      for (auto x : samples)
        if (x > 2000 || x < -2000) ++c_->loud;
    }

   private:
    std::shared_ptr<Counts> c_;
  };
  Result<std::unique_ptr<MicHandle>> mic(MicFrameCallback on_frame) override {
    return std::make_unique<Mic>(std::move(on_frame));
  }
  Result<std::unique_ptr<PcmSink>> speaker() override { return std::make_unique<Speaker>(counts); }
  // Shared with each speaker handed out, so the counts stay readable after the session has dropped
  // its speaker.
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
};

// Left at its defaults, the host takes just the temporary password and asks nobody.
struct HostSetup {
  std::optional<std::string> permanent;  // PHC string
  std::optional<std::string> two_factor;
  std::optional<host::Decision> decision;  // none: no approval asked
};

class SessionE2E : public ::testing::Test {
 protected:
  SessionE2E() {
    // The process ID and the counter keep the folders of parallel processes and of successive
    // tests apart. Host and controller get separate folders, so a file's place shows which side
    // wrote it.
    dir = std::filesystem::temp_directory_path() / fmt::format("tervalon-e2e-{}-{}", ::getpid(), ++counter);
    std::filesystem::create_directories(dir / "host-downloads");
    std::filesystem::create_directories(dir / "controller-downloads");
    std::filesystem::create_directories(dir / "host-recordings");
    std::filesystem::create_directories(dir / "controller-recordings");
  }
  ~SessionE2E() override {
    // Holds only for sessions made with open(). The pump writes into this fixture, so it must have
    // finished before the members go: dropping the session ends its queue, and the pump then sets
    // `pump_done`. Tests that call connect() themselves close their own session.
    if (started) {
      wait(started->session->close());
      started.reset();
      // The queue ends once the session and its tasks are gone.
      EXPECT_TRUE(wait_for([&] { return pump_done; }));
    }
    // The host's callbacks use the fixture too. The handle is dropped, its tasks get 50 ms to wind
    // down, and the join then ends whatever still runs on the pool.
    host_handle.reset();
    std::this_thread::sleep_for(50ms);
    io.stop();
    io.join();
    std::error_code ec;
    // The error_code form does not throw on failure, which matters in a destructor.
    std::filesystem::remove_all(dir, ec);
  }

  // Blocks the test's thread until the task is done and rethrows its exception. Do not call it
  // with `mu` held: the event handlers need that mutex, and a task that waits for them would never
  // finish.
  template <class T>
  T wait(Task<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  transport::Node bind_node() {
    auto node = transport::Node::bind(io.get_executor(),
                                      {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(node) << node.error().to_string();
    return std::move(*node);
  }

  void start_host(HostSetup setup = {}) {
    host::HostOptions o{bind_node()};
    o.hello = session::hello("111222333", "host-box", std::vector<std::uint8_t>(32, 1));
    // The host calls this when it needs the passwords, long after start_host() has returned, so
    // `setup` is captured by value.
    o.passwords = [setup] {
      return transport::auth::HostPasswords{std::string(kTempPassword), setup.permanent,
                                            setup.two_factor};
    };
    // Each injector writes to the same log, so the lines of successive sessions would follow each
    // other there.
    o.injector_factory = [this]() -> input::InjectorResult {
      return std::make_unique<RecordingInjector>(injected, injected_mu);
    };
    if (setup.decision) {
      // Installed only when a decision is given. With Deny a controller that needs approval is
      // refused; with ViewOnly it is let in without control.
      o.approve = [d = *setup.decision](protocol::Hello, host::Endpoint, host::AskingFn) -> Task<host::Decision> {
        co_return d;
      };
    }
    o.download_dir = dir / "host-downloads";
    // The text carries the number of the action, which lets a test tell which one was run:
    // LockScreen comes back as "done 1".
    o.on_action = [](std::uint64_t, protocol::HostActionKind kind)
        -> std::expected<std::string, std::string> {
      return fmt::format("done {}", static_cast<int>(kind));
    };
    // Called on the host's threads. Events are added under `mu`, the mutex that wait_for() holds
    // while its predicate reads them.
    o.on_event = [this](host::HostEvent ev) {
      std::lock_guard lock(mu);
      host_events.push_back(std::move(ev));
      cv.notify_all();
    };
    o.test_pattern = pipeline::TestPatternSize{kWidth, kHeight};
    o.runtime = Runtime{io.get_executor(), &blocking};
    o.timing.failure_pause = 50ms;
    o.clipboard_factory = host_clipboard.factory();
    o.clipboard_timing.poll_interval = 20ms;
    o.audio_devices = host_audio;
    o.recordings_dir = dir / "host-recordings";
    auto h = host::start_host(std::move(o));
    ASSERT_TRUE(h) << h.error().to_string();
    host_handle = std::move(*h);
  }

  // The defaults are accepted by a host from start_host() with an empty setup. The ID and key
  // differ from the host's, so the two ends are different devices.
  ctl::SignIn sign_in(std::string password = std::string(kTempPassword), std::string code = "") {
    ctl::SignIn s;
    s.hello = session::hello("444555666", "controller-box", std::vector<std::uint8_t>(32, 2));
    s.password = std::move(password);
    s.code = std::move(code);
    return s;
  }

  // `via` is the port of a relay standing in front of the host; without it the controller dials
  // the host's own port. Each call binds a new node, and a refusal comes back as the error of the
  // result.
  Result<ctl::Started> connect(ctl::SignIn s, std::optional<std::uint16_t> via = std::nullopt) {
    ctl::Options o;
    o.runtime = Runtime{io.get_executor(), &blocking};
    o.download_dir = dir / "controller-downloads";
    o.recordings_dir = dir / "controller-recordings";
    o.clipboard_timing.poll_interval = 20ms;
    const auto port = via.value_or(host_handle->local_addr().port());
    return wait(ctl::connect_addr(bind_node(), fmt::format("127.0.0.1:{}", port), 21118,
                                  std::move(s), [](std::uint8_t) {}, std::move(o)));
  }

  // Opens a session and pumps its events into `events`, as the bridge does.
  void open(std::optional<std::uint16_t> via = std::nullopt) {
    auto r = connect(sign_in(), via);
    ASSERT_TRUE(r) << r.error().to_string();
    started.emplace(std::move(*r));
    // The receiver is moved into the pump, so `started->events` is empty from here on and tests
    // read `events` instead.
    asio::co_spawn(io, pump(this, std::move(started->events)), asio::detached);
  }

  // Owns the receiving end, as the bridge's event pump does.
  static Task<void> pump(SessionE2E* self, ctl::EventReceiver rx) {
    for (;;) {
      auto ev = co_await rx.recv();
      // An empty result means that the queue has ended. Only then is `pump_done` set, which the
      // destructor waits for.
      if (!ev) break;
      // Locked after the co_await and released before the next one. A coroutine may resume on the
      // other pool thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(self->mu);
      self->events.push_back(std::move(*ev));
      self->cv.notify_all();
    }
    std::lock_guard lock(self->mu);
    self->pump_done = true;
    self->cv.notify_all();
  }

  // The predicate runs with `mu` held, so it may read both event lists but must not lock `mu`
  // again. Only events wake it: the injector's log, the clipboards and the audio counts do not
  // signal `cv`, so tests poll those with short sleeps.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }

  // Returns copies in order of arrival. It takes no lock itself, since wait_for() already holds
  // `mu` around its predicates and a second lock would deadlock.
  template <class E>
  std::vector<E> host_events_of() {
    std::vector<E> out;
    for (auto& e : host_events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (auto& e : events)
      if (auto* x = std::get_if<E>(&e.value)) out.push_back(*x);
    return out;
  }
  // The number of the newest session, which the host's calls need to pick one, or 0 if none has
  // connected.
  std::uint64_t host_session() {
    auto c = host_events_of<host::event::Connected>();
    return c.empty() ? 0 : c.back().session;
  }

  testing::MemoryClipboard host_clipboard;
  std::shared_ptr<ToneAudio> host_audio = std::make_shared<ToneAudio>();
  inline static int counter = 0;
  // Coroutines run on `io`; `blocking` is a second pool given to both ends, so that blocking work
  // need not hold up the two `io` threads.
  asio::thread_pool io{2};
  asio::thread_pool blocking{2};
  std::filesystem::path dir;
  std::shared_ptr<host::HostHandle> host_handle;
  std::shared_ptr<std::vector<std::string>> injected = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> injected_mu = std::make_shared<std::mutex>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<host::HostEvent> host_events;
  std::vector<ctl::ControllerEvent> events;
  std::optional<ctl::Started> started;
  bool pump_done = false;
};

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// instead of throwing.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The callers add 2>&1, so an error from the program, or a shell that cannot find it, ends up in
// the returned text and shows in the failed comparison.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

TEST_F(SessionE2E, VideoArrivesAndDecodesToThePatternsSize) {
  start_host();
  open();
  EXPECT_EQ(started->session->display().control_allowed, true);
  EXPECT_EQ(started->session->route(), ctl::Route::direct(host_handle->local_addr()));
  ASSERT_TRUE(wait_for([&] { return events_of<ctl::ControllerEvent::Video>().size() >= 15; }));
  std::vector<ctl::ControllerEvent::Video> video;
  {
    // The pump keeps adding packets, so the list is copied once under the lock. The file and the
    // expected frame count then come from the same packets.
    std::lock_guard lock(mu);
    video = events_of<ctl::ControllerEvent::Video>();
  }
  // A decoder cannot begin in the middle of a group of pictures, so the stream has to open with a
  // keyframe.
  ASSERT_TRUE(video.front().packet.keyframe);
  auto file = dir / "stream.h264";
  {
    std::ofstream out(file, std::ios::binary);
    // The packets are written one after another with no container, and ffprobe reads the result as
    // a plain H.264 stream.
    for (auto& v : video) {
      EXPECT_EQ(v.packet.width, kWidth);
      EXPECT_EQ(v.packet.height, kHeight);
      out.write(reinterpret_cast<const char*>(v.packet.data.data()),
                static_cast<std::streamsize>(v.packet.data.size()));
    }
  }
  // With -count_frames ffprobe decodes the whole stream. Each packet must give exactly one frame:
  // 15 packets have to read "h264,320,240,15".
  auto probe = run_command(fmt::format(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '{}' 2>&1",
      file.string()));
  EXPECT_EQ(probe, fmt::format("h264,{},{},{}\n", kWidth, kHeight, video.size()));
  // Strictly rising, so two packets with the same time fail as well.
  for (std::size_t i = 1; i < video.size(); ++i)
    EXPECT_GT(video[i].packet.timestamp_us, video[i - 1].packet.timestamp_us);
}

TEST_F(SessionE2E, InputIsInjectedInOrder) {
  start_host();
  open();
  auto& s = *started->session;
  // The three events differ only in their first field; the log shows them as a move, a button
  // going down and a button coming up.
  s.send(protocol::MouseEvent{0, 0.5f, 0.5f, 0, 0, 0});
  s.send(protocol::MouseEvent{1, 0.5f, 0.5f, 0, 0, 0});
  s.send(protocol::MouseEvent{2, 0.5f, 0.5f, 0, 0, 0});
  s.send(protocol::KeyEvent{"KeyA", true, 0});
  s.send(protocol::KeyEvent{"KeyA", false, 0});
  s.send(protocol::TextInput{"héllo"});
  auto done = [&] {
    std::lock_guard lock(*injected_mu);
    return injected->size() >= 6;
  };
  // Polls for up to a minute and then falls through, so after a time-out the checks below still
  // run and show what did arrive.
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (!done()) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(10ms);
  std::lock_guard lock(*injected_mu);
  // Moves are left out because a button event may bring a move of its own; the order of buttons,
  // keys and text is what counts.
  std::vector<std::string> without_moves;
  for (auto& l : *injected)
    if (!l.starts_with("move")) without_moves.push_back(l);
  EXPECT_THAT(without_moves, ::testing::ElementsAre("button 0 down", "button 0 up", "key KeyA down",
                                                    "key KeyA up", "text héllo"));
  ASSERT_FALSE(injected->empty());
  // Half of 320 by 240 gives "move 160,120": the host turned the fractions into pixels of its own
  // screen.
  EXPECT_EQ(injected->front(), fmt::format("move {},{}", kWidth / 2, kHeight / 2));
}

// The controller's program killed or its cable pulled while it holds a key: nothing more comes
// from it, and the connection would end only at its idle time-out, 20 s on.
TEST_F(SessionE2E, AKeyHeldByAControllerThatFellSilentIsLetGoWhileTheSessionLasts) {
  start_host();
  // The relay starts with no impairment, so that signing in and the key press get through. The
  // link is cut only once the key is known to be down.
  transport::testing::UdpImpairmentRelay path(host_handle->local_addr().port(), {});
  open(path.port());
  auto& s = *started->session;
  auto log_has = [&](const std::string& line) {
    std::lock_guard lock(*injected_mu);
    return std::ranges::find(*injected, line) != injected->end();
  };
  // The log is locked anew for each look and not during the sleep, or the host could never add the
  // line.
  auto poll_for = [&](const std::string& line) {
    for (const auto end = std::chrono::steady_clock::now() + 1min; std::chrono::steady_clock::now() < end;) {
      if (log_has(line)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  s.send(protocol::KeyEvent{"KeyJ", true, 0});
  ASSERT_TRUE(poll_for("key KeyJ down"));
  transport::testing::LinkConfig cut;
  // A loss of 1 drops every packet, in both directions. The host gets no close either and has only
  // the silence to go by.
  cut.loss = 1;
  path.configure({cut, cut});
  ASSERT_TRUE(poll_for("release all"));
  std::lock_guard lock(mu);
  // A host also has reason to let go of keys when a session ends. With no Disconnected event yet,
  // the release must have come from the silence alone.
  EXPECT_TRUE(host_events_of<host::event::Disconnected>().empty());
}

// A controller that is only far away and loses packets is still there: what it holds stays held.
TEST_F(SessionE2E, AKeyHeldOverASlowLossyPathStaysHeld) {
  start_host();
  // Each way takes 100 ms and loses 3 packets in 100, so an answer needs at least 200 ms to come
  // back.
  transport::testing::UdpImpairmentRelay path(host_handle->local_addr().port(),
                                              transport::testing::PathConfig::symmetric(100ms, 0.03));
  open(path.port());
  auto& s = *started->session;
  auto log = [&] {
    std::lock_guard lock(*injected_mu);
    return *injected;
  };
  auto poll_for = [&](const std::string& line) {
    for (const auto end = std::chrono::steady_clock::now() + 1min; std::chrono::steady_clock::now() < end;) {
      if (std::ranges::count(log(), line) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  s.send(protocol::KeyEvent{"KeyJ", true, 0});
  ASSERT_TRUE(poll_for("key KeyJ down"));
  // A long press: several times the silence after which the host lets go.
  std::this_thread::sleep_for(4s);
  s.send(protocol::KeyEvent{"KeyJ", false, 0});
  ASSERT_TRUE(poll_for("key KeyJ up"));
  // The whole log is compared, so a "release all" in between fails the test, and so does a second
  // "key KeyJ down".
  EXPECT_EQ(log(), (std::vector<std::string>{"key KeyJ down", "key KeyJ up"}));
}

TEST_F(SessionE2E, ChatActionsAndListings) {
  start_host();
  open();
  auto& s = *started->session;
  ASSERT_TRUE(s.send_chat("hello host"));
  ASSERT_TRUE(wait_for([&] { return !host_events_of<host::event::Chat>().empty(); }));
  EXPECT_EQ(host_events_of<host::event::Chat>()[0].text, "hello host");

  // The host may have several sessions, so its calls name one; the controller's session object
  // needs no number.
  ASSERT_TRUE(host_handle->send_chat(host_session(), "hello controller"));
  ASSERT_TRUE(wait_for([&] {
    for (auto& r : events_of<ctl::ControllerEvent::Received>())
      if (std::holds_alternative<protocol::ChatMessage>(r.payload)) return true;
    return false;
  }));

  ASSERT_TRUE(s.action(protocol::HostActionKind::LockScreen));
  ASSERT_TRUE(wait_for([&] {
    // What the host's on_action returned reaches the controller as the text of a Notice.
    for (auto& r : events_of<ctl::ControllerEvent::Received>())
      if (auto* n = std::get_if<protocol::Notice>(&r.payload); n && n->text == "done 1") return true;
    return false;
  }));

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // listing is asked for.
  std::ofstream(dir / "host-downloads" / "listed.txt") << "x";
  auto listing = wait(s.list_dir((dir / "host-downloads").string()));
  ASSERT_TRUE(listing) << listing.error().to_string();
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].name, "listed.txt");
  // An answered listing must leave nothing behind in the count of open ones.
  EXPECT_EQ(s.pending_listings(), 0u);
}

TEST_F(SessionE2E, FilesTravelBothWays) {
  start_host();
  open();
  auto& s = *started->session;
  auto up = dir / "to-host.bin";
  std::string up_bytes(300'000, '\0');
  // 7 is odd, so i * 7 runs through all 256 byte values before it repeats. Zero bytes and line
  // ends are among them, which a transfer treating the file as text would spoil.
  for (std::size_t i = 0; i < up_bytes.size(); ++i) up_bytes[i] = static_cast<char>(i * 7);
  std::ofstream(up, std::ios::binary) << up_bytes;
  auto ids = wait(s.upload_paths({up}));
  ASSERT_TRUE(ids) << ids.error().to_string();
  ASSERT_EQ(ids->size(), 1u);

  auto down = dir / "to-controller.txt";
  std::ofstream(down) << "from the host";
  // The host sends this file without being asked, so the controller has no ID for it beforehand;
  // the upload and the download each return theirs.
  ASSERT_TRUE(host_handle->send_files(host_session(), {down}));

  auto pulled = dir / "pulled.txt";
  std::ofstream(pulled) << "asked for";
  const auto pull_id = s.download(pulled.string());

  auto finished = [&](std::uint64_t id) {
    for (auto& t : events_of<ctl::ControllerEvent::Transfer>())
      if (auto* f = std::get_if<TransferEvent::Finished>(&t.event.value); f && f->id == id) return true;
    return false;
  };
  // The upload and the download are found by ID. The file the host pushed has no known ID and is
  // covered by the count: three finished transfers, two of them named, leave one for it.
  ASSERT_TRUE(wait_for([&] {
    int incoming_done = 0;
    for (auto& t : events_of<ctl::ControllerEvent::Transfer>())
      if (std::holds_alternative<TransferEvent::Finished>(t.event.value)) ++incoming_done;
    return finished((*ids)[0].first) && finished(pull_id) && incoming_done >= 3;
  })) << "transfers did not finish";
  EXPECT_EQ(slurp(dir / "host-downloads" / "to-host.bin"), up_bytes);
  EXPECT_EQ(slurp(dir / "controller-downloads" / "to-controller.txt"), "from the host");
  EXPECT_EQ(slurp(dir / "controller-downloads" / "pulled.txt"), "asked for");
}

TEST_F(SessionE2E, ClipboardsFollowEachOther) {
  start_host();
  open();
  testing::MemoryClipboard mine;
  // The host's clipboard comes with its options, but the controller's starts only on this call.
  wait(started->session->start_clipboard(mine.factory()));
  ASSERT_TRUE(started->session->clipboard_running());
  // Both clipboard threads first take in their empty boards.
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (mine.polls() == 0 || host_clipboard.polls() == 0) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(1ms);
  host_clipboard.copy(ClipContent{::tervalon::clipboard::Text{"copied on the host"}});
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (mine.written().empty()) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(mine.written().size(), 1u);
  EXPECT_EQ(mine.written()[0], ClipContent{::tervalon::clipboard::Text{"copied on the host"}});

  mine.copy(ClipContent{::tervalon::clipboard::Text{"copied on the controller"}});
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (host_clipboard.written().empty()) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(10ms);
  // One write and no more: had the host's own text come back to it from the controller, that would
  // be in the list too.
  ASSERT_EQ(host_clipboard.written().size(), 1u);
  EXPECT_EQ(host_clipboard.written()[0],
            ClipContent{::tervalon::clipboard::Text{"copied on the controller"}});
}

TEST_F(SessionE2E, VoiceBothWays) {
  start_host();
  open();
  auto mine = std::make_shared<ToneAudio>();
  started->session->start_voice(mine);
  ASSERT_TRUE(started->session->set_mic(true));
  ASSERT_TRUE(wait_for([&] {
    // The newest event decides, since the microphone may have been switched more than once.
    auto m = host_events_of<host::event::PeerMic>();
    return !m.empty() && m.back().on;
  }));
  ASSERT_TRUE(wait(host_handle->set_mic(host_session(), true)));
  ASSERT_TRUE(wait_for([&] {
    auto m = events_of<ctl::ControllerEvent::PeerMic>();
    return !m.empty() && m.back().on;
  }));
  // 9600 is as many samples as ten microphone frames hold. Both directions must reach it, so one
  // working direction is not enough.
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       ((host_audio->counts->loud < 9600 || mine->counts->loud < 9600)) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(10ms);
  // Half a second of tone each way came through Opus and was played.
  EXPECT_GE(host_audio->counts->loud.load(), 9600u);
  EXPECT_GE(mine->counts->loud.load(), 9600u);
  ASSERT_TRUE(started->session->set_mic(false));
}

// Gives nothing for the other kinds of recording events, so callers can run it over the whole list
// and keep the path that turns up.
std::optional<std::filesystem::path> saved_here(const RecordingEvent& e) {
  if (auto* s = std::get_if<RecordingEvent::Stopped>(&e.value)) return s->saved_here;
  return std::nullopt;
}

std::string probe_video(const std::filesystem::path& file) {
  // Reads codec and size without counting frames, as the number of frames in a recording is not
  // fixed.
  return run_command(fmt::format(
      "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
      "-of csv=p=0 '{}' 2>&1",
      file.string()));
}

TEST_F(SessionE2E, RecordingOnTheController) {
  start_host();
  open();
  auto& s = *started->session;
  auto id = s.record_request(true);
  ASSERT_TRUE(id) << id.error().to_string();
  ASSERT_TRUE(wait_for([&] {
    for (auto& r : host_events_of<host::event::Recording>())
      if (std::holds_alternative<RecordingEvent::Requested>(r.event.value)) return true;
    return false;
  }));
  // The host answers with the ID the controller was given, which ties the consent to this one
  // request.
  ASSERT_TRUE(host_handle->record_respond(host_session(), *id, true));
  ASSERT_TRUE(wait_for([&] {
    for (auto& r : events_of<ctl::ControllerEvent::Recording>())
      if (std::holds_alternative<RecordingEvent::Started>(r.event.value)) return true;
    return false;
  }));
  // Some video goes into the recording.
  const auto shown = [&] {
    std::lock_guard lock(mu);
    return events_of<ctl::ControllerEvent::Video>().size();
  }();
  ASSERT_TRUE(wait_for([&] { return events_of<ctl::ControllerEvent::Video>().size() >= shown + 20; }));
  wait(s.record_stop());
  std::optional<std::filesystem::path> file;
  // The predicate also stores the path it finds, under the lock, for the checks after it.
  ASSERT_TRUE(wait_for([&] {
    for (auto& r : events_of<ctl::ControllerEvent::Recording>())
      if (auto p = saved_here(r.event)) file = p;
    return file.has_value();
  }));
  EXPECT_EQ(file->parent_path(), dir / "controller-recordings");
  EXPECT_EQ(probe_video(*file), fmt::format("h264,{},{}\n", kWidth, kHeight));
}

TEST_F(SessionE2E, RecordingOnTheHost) {
  start_host();
  open();
  // The roles are swapped here: the host asks, the controller consents and the file lands on the
  // host.
  auto id = wait(host_handle->record_request(host_session(), true));
  ASSERT_TRUE(id) << id.error().to_string();
  ASSERT_TRUE(wait_for([&] {
    for (auto& r : events_of<ctl::ControllerEvent::Recording>())
      if (std::holds_alternative<RecordingEvent::Requested>(r.event.value)) return true;
    return false;
  }));
  started->session->record_respond(*id, true);
  ASSERT_TRUE(wait_for([&] {
    for (auto& r : host_events_of<host::event::Recording>())
      if (std::holds_alternative<RecordingEvent::Started>(r.event.value)) return true;
    return false;
  }));
  // Some video goes into the recording.
  const auto shown = [&] {
    std::lock_guard lock(mu);
    return events_of<ctl::ControllerEvent::Video>().size();
  }();
  ASSERT_TRUE(wait_for([&] { return events_of<ctl::ControllerEvent::Video>().size() >= shown + 20; }));
  ASSERT_TRUE(host_handle->record_stop(host_session()));
  std::optional<std::filesystem::path> file;
  ASSERT_TRUE(wait_for([&] {
    for (auto& r : host_events_of<host::event::Recording>())
      if (auto p = saved_here(r.event)) file = p;
    return file.has_value();
  }));
  EXPECT_EQ(file->parent_path(), dir / "host-recordings");
  EXPECT_EQ(probe_video(*file), fmt::format("h264,{},{}\n", kWidth, kHeight));
  // The controller hears that the host saved it.
  ASSERT_TRUE(wait_for([&] {
    for (auto& r : events_of<ctl::ControllerEvent::Recording>())
      if (std::holds_alternative<RecordingEvent::Stopped>(r.event.value)) return true;
    return false;
  }));
}

TEST_F(SessionE2E, ClosingTheTabEndsTheHostSession) {
  start_host();
  open();
  // The first video shows that both ends are fully running before the close.
  ASSERT_TRUE(wait_for([&] { return !events_of<ctl::ControllerEvent::Video>().empty(); }));
  wait(started->session->close());
  ASSERT_TRUE(wait_for([&] { return !host_events_of<host::event::Disconnected>().empty(); }));
  ASSERT_TRUE(wait_for([&] { return !events_of<ctl::ControllerEvent::Closed>().empty(); }));
  // A close from the controller's own side carries no reason, unlike one that the host asks for.
  EXPECT_FALSE(events_of<ctl::ControllerEvent::Closed>()[0].reason);
  EXPECT_EQ(started->session->connection().close_cause()->kind, transport::CloseCause::Kind::LocalClosed);
}

TEST_F(SessionE2E, HostEndingTheSessionReachesTheTab) {
  start_host();
  open();
  ASSERT_TRUE(wait_for([&] { return !events_of<ctl::ControllerEvent::Video>().empty(); }));
  ASSERT_TRUE(host_handle->disconnect(host_session()));
  ASSERT_TRUE(wait_for([&] { return !events_of<ctl::ControllerEvent::Closed>().empty(); }));
  EXPECT_EQ(events_of<ctl::ControllerEvent::Closed>()[0].reason, "The partner ended the session");
}

TEST_F(SessionE2E, ViewOnlyAdmitsWithoutControl) {
  start_host({.decision = host::Decision::ViewOnly});
  open();
  auto& s = *started->session;
  EXPECT_FALSE(s.display().control_allowed);
  // The call itself returns the refusal, so no answer from the host has to be awaited.
  auto a = s.action(protocol::HostActionKind::Restart);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), "Your partner allowed viewing only");
  // send() reports nothing for a key event, so the empty log at the end is the only evidence that
  // it had no effect.
  s.send(protocol::KeyEvent{"KeyB", true, 0});
  // Chat stays open to a viewer. It is sent after the key and so marks the moment to look at the
  // log.
  ASSERT_TRUE(s.send_chat("still chatting"));
  ASSERT_TRUE(wait_for([&] { return !host_events_of<host::event::Chat>().empty(); }));
  std::lock_guard lock(*injected_mu);
  EXPECT_TRUE(injected->empty());
}

// Refusals end the connect with the host's exact text.
struct RefusalCase {
  const char* name;
  HostSetup host;
  std::string password;
  std::string code;
  // Replaces the protocol version in the controller's Hello.
  std::uint32_t controller_version;
  std::string text;
};

// The parameter is an index into refusal_cases(). The table is so built inside the running test,
// and no password is hashed while the tests are being registered.
class SessionRefusal : public SessionE2E, public ::testing::WithParamInterface<int> {};

std::string permanent_hash() {
  // Computed once per process; otherwise each of the three rows that use it would hash anew, and
  // for every test again.
  static const std::string hash = [] {
    config::DeviceConfig cfg;
    auto r = cfg.set_permanent_password("permanent-secret");
    EXPECT_TRUE(r);
    return cfg.permanent_password_hash.value_or("");
  }();
  return hash;
}

const std::string& totp_secret() {
  // One secret for the whole process, so the code worked out in the last test matches the secret
  // its host was given.
  static const std::string secret = config::totp::generate_secret();
  return secret;
}

std::vector<RefusalCase> refusal_cases() {
  // The inner braces fill HostSetup in order: permanent password, two-factor secret, decision. The
  // same missing code gives two texts: version 7 is asked for the code, version 6 is told to
  // update. "000000x" contains a letter, so it can never equal a real code by chance.
  return {
      {"wrong password", {}, "not-it", "", 7, "Wrong password"},
      {"declined", {.decision = host::Decision::Deny}, std::string(kTempPassword), "", 7,
       "The partner declined the connection"},
      {"too old", {}, std::string(kTempPassword), "", 1,
       "The other computer has an old version of Tervalon. Update Tervalon there and try again."},
      {"two-factor missing", {permanent_hash(), totp_secret(), {}}, "permanent-secret", "", 7,
       "Enter the two-factor code from the authenticator app"},
      {"two-factor wrong", {permanent_hash(), totp_secret(), {}}, "permanent-secret", "000000x", 7,
       "Wrong two-factor code"},
      {"two-factor needs update", {permanent_hash(), totp_secret(), {}}, "permanent-secret", "", 6,
       "This computer needs a two-factor code: update Tervalon on your computer"},
  };
}

TEST_P(SessionRefusal, EndsWithTheHostsText) {
  const auto c = refusal_cases()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  start_host(c.host);
  auto s = sign_in(c.password, c.code);
  s.hello.protocol_version = c.controller_version;
  auto r = connect(std::move(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), c.text);
}

// Range leaves out its end, so this runs rows 0 to 5. A row added to the table runs only if the
// end is raised with it.
INSTANTIATE_TEST_SUITE_P(Cases, SessionRefusal, ::testing::Range(0, 6));

TEST_F(SessionE2E, TypedAddressReportsItsStages) {
  start_host();
  std::vector<std::uint8_t> stages;
  std::mutex stages_mu;
  ctl::Options o;
  o.runtime = Runtime{io.get_executor(), &blocking};
  o.download_dir = dir / "controller-downloads";
  // Called directly because connect() passes a callback that throws the stages away. The callback
  // runs on a pool thread, hence the mutex.
  auto r = wait(ctl::connect_addr(
      bind_node(), fmt::format("127.0.0.1:{}", host_handle->local_addr().port()), 21118, sign_in(),
      [&](std::uint8_t s) {
        std::lock_guard lock(stages_mu);
        stages.push_back(s);
      },
      std::move(o)));
  ASSERT_TRUE(r) << r.error().to_string();
  // Nobody is asked on the host, so the controller never says it waits for the partner.
  EXPECT_EQ(stages, (std::vector<std::uint8_t>{1, 2}));
  // This session is not in `started`, so the destructor does not know of it and the test closes
  // it.
  wait(r->session->close());
}

TEST_F(SessionE2E, PathTakesTheCandidateThatAnswers) {
  start_host();
  // A socket that never answers QUIC: its attempt must lose.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The silent address stands first, so the connect succeeds only if it does not depend on the
  // first candidate. No relay is given, so a direct route is the only way in.
  ctl::PeerPath path{"host-box", {silent.local_endpoint(), host_handle->local_addr()}, std::nullopt};
  ctl::Options o;
  o.runtime = Runtime{io.get_executor(), &blocking};
  o.download_dir = dir / "controller-downloads";
  auto s = sign_in();
  // The host reports 111222333, so the spaces people type into an ID must not matter in the
  // comparison.
  s.expected_device_id = "111 222 333";
  auto r = wait(ctl::connect_path(bind_node(), path, std::move(s), {}, std::move(o)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->session->route(), ctl::Route::direct(host_handle->local_addr()));
  EXPECT_FALSE(r->session->route().relayed());
  wait(r->session->close());
}

TEST_F(SessionE2E, UnreachableAddressNamesIt) {
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The defaults are shared and are copied first, so the short handshake time applies to this node
  // alone.
  auto transport = std::make_shared<transport::TransportConfig>(*transport::transport_config());
  transport->handshake_timeout = 300ms;
  auto node = transport::Node::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                    transport);
  ASSERT_TRUE(node);
  ctl::Options o;
  o.runtime = Runtime{io.get_executor(), &blocking};
  // The socket stays bound but unread. The system thus does not report the port as closed, and the
  // attempt fails only through the handshake time-out.
  const auto port = silent.local_endpoint().port();
  auto r = wait(ctl::connect_addr(*node, fmt::format("127.0.0.1:{}", port), 21118, sign_in(), {},
                                  std::move(o)));
  ASSERT_FALSE(r);
  // Only the beginning is fixed; what follows the colon is the cause of the failure.
  EXPECT_THAT(r.error().to_string(),
              ::testing::StartsWith(fmt::format("could not reach 127.0.0.1:{}: ", port)));
}

TEST_F(SessionE2E, PermanentPasswordWithTheCurrentCodeSignsIn) {
  // The decision is Deny, so asking for approval would end in a refusal. Signing in all the same
  // shows that the permanent password with its code lets a controller in without asking.
  start_host({permanent_hash(), totp_secret(), host::Decision::Deny});
  // The code depends on the number of whole 30-second steps since the epoch: second 95 falls in
  // step 3, as 95 / 30 rounds down.
  const auto code = config::totp::code_at(totp_secret(), config::totp::now_secs() / 30);
  ASSERT_TRUE(code);
  // The spaces around the code must be ignored, as a pasted code may bring them along.
  auto r = connect(sign_in("permanent-secret", " " + *code + " "));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->session->display().control_allowed);
  wait(r->session->close());
}

}  // namespace
}  // namespace tervalon::session
