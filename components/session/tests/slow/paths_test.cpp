// Whole sessions across an impaired path (the impairment relay between controller and host):
// the session must survive heavy loss and keep delivering frames, and input must not queue
// behind a file transfer that fills a narrow link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/transport/node.h"
#include "tervalon/transport/testing/impairment.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace ctl = controller;
using Clock = std::chrono::steady_clock;
using transport::testing::PathConfig;
using transport::testing::UdpImpairmentRelay;

// Set as the host's password and used by the controller to sign in.
constexpr std::string_view kPassword = "path2345";

// Stands in for the real input device: it records where the pointer was moved and lets the test
// wait for it.
class MoveLog final : public ::tervalon::input::InputInjector {
 public:
  // Kept apart from the injector because the host owns the injector, while the test reads the log
  // from its own thread. The mutex guards `xs`, and each move wakes the waiting test.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> xs;  // in injection order, as global x
  };
  explicit MoveLog(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  using R = std::expected<void, ::tervalon::input::InputError>;
  // The second coordinate is dropped, since the tests tell the moves apart by x alone.
  R move_to(double x, double) override {
    std::lock_guard l(s_->mu);
    s_->xs.push_back(static_cast<float>(x));
    s_->cv.notify_all();
    return {};
  }
  // The other kinds of input report success and leave no trace.
  R button(std::uint8_t, bool) override { return {}; }
  R scroll(double, double) override { return {}; }
  R key(std::string_view, bool) override { return {}; }
  R type_text(std::string_view) override { return {}; }
  void release_all() override {}

 private:
  std::shared_ptr<Shared> s_;
};

// Places the impairment relay between a controller and a host in one process. open() builds the
// chain, and the destructor takes it down from the controller's end.
class ImpairedSession : public ::testing::Test {
 protected:
  ImpairedSession() {
    // The process ID keeps parallel runs apart. Tests within one process use the same name in
    // turn, as each removes the folder at its end.
    dir = std::filesystem::temp_directory_path() / fmt::format("tervalon-paths-{}", ::getpid());
    std::filesystem::create_directories(dir / "host-dl");
    std::filesystem::create_directories(dir / "ctl-dl");
  }
  ~ImpairedSession() override {
    // Without a session, as after a failed open(), there is no goodbye to send and no end to wait
    // for.
    if (started) {
      // A clean path for the goodbye, so the host ends its session now rather than at the
      // idle time-out, before the runtime goes away under it.
      if (relay) relay->configure(PathConfig{});
      asio::co_spawn(asio::make_strand(io), started->session->close(), asio::use_future).get();
      std::unique_lock l(host_mu);
      // close() finishes on the controller's side only; this waits until the host has noticed too.
      // The flag covers the case that the event came before the wait.
      EXPECT_TRUE(host_cv.wait_for(l, 10s, [&] { return host_ended; }));
    }
    // The controller goes first, then the path, then the host, all while the io threads still run.
    started.reset();
    relay.reset();
    host.reset();
    std::this_thread::sleep_for(300ms);  // the capture thread sees its stop flag
    io.stop();
    io.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  transport::Node node() {
    auto n = transport::Node::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(n);
    return std::move(*n);
  }

  // Call it once per test. An ASSERT in here leaves only this function, so the tests check
  // HasFatalFailure() before they touch `started`.
  void open(const PathConfig& path) {
    host::HostOptions o{node()};
    o.hello = session::hello("111222333", "host-box", std::vector<std::uint8_t>(32, 1));
    o.passwords = [] { return transport::auth::HostPasswords{std::string(kPassword), {}, {}}; };
    // Each injector the host asks for gets the same log, so the test can read it whichever one is
    // in use.
    o.injector_factory = [m = moves]() -> input::InjectorResult { return std::make_unique<MoveLog>(m); };
    o.download_dir = dir / "host-dl";
    // Runs outside the test's thread, so the flag is set under the mutex that the destructor waits
    // with. Other events are of no interest here.
    o.on_event = [this](host::HostEvent e) {
      if (!std::holds_alternative<host::event::Disconnected>(e)) return;
      std::lock_guard l(host_mu);
      host_ended = true;
      host_cv.notify_all();
    };
    o.test_pattern = pipeline::TestPatternSize{640, 360};
    o.runtime = Runtime{io.get_executor(), &blocking};
    auto h = host::start_host(std::move(o));
    ASSERT_TRUE(h) << h.error().to_string();
    host = std::move(*h);
    // Needs the port the host was really given, so the host must be up first. The controller below
    // dials the relay's port and never learns the host's.
    relay.emplace(host->local_addr().port(), path, 9);

    ctl::SignIn s;
    s.hello = session::hello("444555666", "controller-box", std::vector<std::uint8_t>(32, 2));
    s.password = std::string(kPassword);
    ctl::Options co;
    co.runtime = Runtime{io.get_executor(), &blocking};
    co.download_dir = dir / "ctl-dl";
    auto r = asio::co_spawn(asio::make_strand(io),
                            ctl::connect_addr(node(), fmt::format("127.0.0.1:{}", relay->port()), 21118,
                                              std::move(s), [](std::uint8_t) {}, std::move(co)),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(r) << r.error().to_string();
    started.emplace(std::move(*r));
  }

  // The session's events until `until`, or until `stop` says so.
  std::vector<ctl::ControllerEvent> events_until(
      Clock::time_point until, std::function<bool(const ctl::ControllerEvent&)> stop = {}) {
    // The lambda captures by reference, which holds because the function blocks until the
    // coroutine has ended. It must not be spawned without that wait.
    auto collect = [&]() -> Task<std::vector<ctl::ControllerEvent>> {
      std::vector<ctl::ControllerEvent> out;
      for (;;) {
        const auto left = until - Clock::now();
        // `until` is a fixed point in time, so a steady stream of events cannot prolong the
        // collection.
        if (left <= Clock::duration::zero()) break;
        auto ev = co_await async::with_timeout(started->events.recv(), left);
        if (!ev || !*ev) break;
        // Stored before `stop` is asked, so the event that ended the collection is the last one in
        // the result. The file transfer test relies on this.
        out.push_back(std::move(**ev));
        if (stop && stop(out.back())) break;
        if (std::holds_alternative<ctl::ControllerEvent::Closed>(out.back().value)) break;
      }
      co_return out;
    };
    return asio::co_spawn(asio::make_strand(io), collect(), asio::use_future).get();
  }

  // The pools are declared first, so they are destroyed after the host, the relay and the session
  // that run on them.
  asio::thread_pool io{2};
  asio::thread_pool blocking{2};
  std::filesystem::path dir;
  std::shared_ptr<MoveLog::Shared> moves = std::make_shared<MoveLog::Shared>();
  std::shared_ptr<host::HostHandle> host;
  std::optional<UdpImpairmentRelay> relay;
  std::optional<ctl::Started> started;
  std::mutex host_mu;
  std::condition_variable host_cv;
  bool host_ended = false;
};

TEST_F(ImpairedSession, StaysUpAndDeliversFramesAcross100msAnd5PercentLoss) {
  // 100 ms of delay and 5 percent loss, the same in both directions.
  open(PathConfig::symmetric(100ms, 0.05));
  if (HasFatalFailure()) return;
  const auto begin = Clock::now();
  const auto events = events_until(begin + 5s);
  std::vector<Clock::duration> video_at;
  for (const auto& e : events) {
    EXPECT_FALSE(std::holds_alternative<ctl::ControllerEvent::Closed>(e.value));
    if (std::holds_alternative<ctl::ControllerEvent::Video>(e.value)) video_at.push_back(Clock::now() - begin);
  }
  // Frames keep coming, the loss notwithstanding (the relay really dropped packets both ways).
  EXPECT_GE(video_at.size(), 30u);
  // Without these two checks the test could also pass on a path that happened to lose nothing.
  EXPECT_GT(relay->up_stats().lost, 0u);
  EXPECT_GT(relay->down_stats().lost, 0u);
  EXPECT_FALSE(ctl::close_reason(started->session->connection()));
  // Input still gets through.
  started->session->send(protocol::MouseEvent{0, 0.5f, 0.5f, 0, 0, 0});
  // The predicate is checked under the lock before sleeping, so a move injected before this line
  // is not missed.
  std::unique_lock l(moves->mu);
  EXPECT_TRUE(moves->cv.wait_for(l, 5s, [&] { return !moves->xs.empty(); }));
}

TEST_F(ImpairedSession, InputOvertakesAFileTransferThatFillsANarrowLink) {
  // 4 Mbit/s with a 100 ms queue: 4 MiB take more than 8 s, far longer than a move needs even
  // on a busy machine.
  open(PathConfig::symmetric(40ms, 0, 1, 4'000'000, 100ms));
  if (HasFatalFailure()) return;
  const auto file = dir / "big.bin";
  {
    // The inner scope closes the stream, so the whole file is on disk before the upload opens it.
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7919 >> 3);
    // Four blocks of 1 MiB make 4,194,304 bytes, which is about 8.4 s at 4 Mbit/s even without any
    // overhead.
    for (int i = 0; i < 4; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Success here means only that the upload was taken on; its progress and its end arrive as
  // events.
  ASSERT_TRUE(asio::co_spawn(asio::make_strand(io), started->session->upload_paths({file}), asio::use_future).get());
  // Let the transfer fill the sender's windows and the link's queue first.
  auto before = events_until(Clock::now() + 1500ms, [](const ctl::ControllerEvent& e) {
    auto* t = std::get_if<ctl::ControllerEvent::Transfer>(&e.value);
    return t && !std::holds_alternative<TransferEvent::Started>(t->event.value) &&
           !std::holds_alternative<TransferEvent::Progress>(t->event.value);
  });
  // In 1.5 s the link carries at most 750,000 bytes, less than a fifth of the file. A finished
  // transfer would mean that the link is not narrow, and the rest would prove nothing.
  for (const auto& e : before) {
    if (auto* t = std::get_if<ctl::ControllerEvent::Transfer>(&e.value)) {
      ASSERT_FALSE(std::holds_alternative<TransferEvent::Finished>(t->event.value)) << "transfer ended too soon";
    }
  }
  // Rising values, so that the order of arrival can be read from the log.
  const float xs[] = {0.1f, 0.2f, 0.3f};
  for (float x : xs) started->session->send(protocol::MouseEvent{0, x, 0.5f, 0, 0, 0});
  bool moved = false;
  {
    std::unique_lock l(moves->mu);
    // Waits for all three moves; whether there were exactly three is checked at the end.
    moved = moves->cv.wait_for(l, 20s, [&] { return moves->xs.size() >= 3; });
  }
  ASSERT_TRUE(moved);
  const auto moved_at = Clock::now();
  // The transfer is still running when the moves have been injected, in order.
  auto after = events_until(Clock::now() + 30s, [](const ctl::ControllerEvent& e) {
    auto* t = std::get_if<ctl::ControllerEvent::Transfer>(&e.value);
    return t && (std::holds_alternative<TransferEvent::Finished>(t->event.value) ||
                 std::holds_alternative<TransferEvent::Failed>(t->event.value));
  });
  ASSERT_FALSE(after.empty());
  // The last event is the one that stopped the collection. If the time ran out instead, it would
  // be some other event and the checks here would fail.
  auto* end = std::get_if<ctl::ControllerEvent::Transfer>(&after.back().value);
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<TransferEvent::Finished>(end->event.value));
  // Had the moves queued behind the file, its end would have followed them almost at once. More
  // than a second between the two shows that they went ahead of it.
  EXPECT_GT(Clock::now() - moved_at, 1s) << "the moves waited for most of the file";
  std::lock_guard l(moves->mu);
  ASSERT_EQ(moves->xs.size(), 3u);
  EXPECT_LT(moves->xs[0], moves->xs[1]);
  EXPECT_LT(moves->xs[1], moves->xs[2]);
}

}  // namespace
}  // namespace tervalon::session
