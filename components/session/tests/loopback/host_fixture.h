/*
 * Lets a test run a complete host in its own process and play the controller by hand. The test
 * adjusts options(), calls start(), signs in with admitted() or with dial() and prove(), and then
 * trades payloads through send() and next(). Coroutines run on the fixture's io threads, while the
 * test thread blocks in run() or on a condition variable. What the host does comes back through
 * the inbox, the event log and the injection log, each a list under a mutex that wakes its waiters
 * when it grows. The first read through the inbox hands the control receiver to a background
 * reader, so signing in has to come before it.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/testing/io_wait.h"
#include "tervalon/input/input.h"
#include "tervalon/session/host.h"
#include "tervalon/transport/auth.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/node.h"
#include "tervalon/transport/stream_types.h"

// A host on real QUIC over 127.0.0.1 with the test pattern, and a scripted controller.
namespace tervalon::session::host::testing {

using namespace std::chrono_literals;
using transport::ControlStream;
using udp = asio::ip::udp;

// The host accepts it through the fixture's passwords member, and admitted() signs in with it.
inline constexpr const char* kOneTime = "abcd2345";

// The caller picks the version, so a test can pose as an older controller. Id, name and key differ
// from those in the host's Hello, which keeps the two sides apart in checks.
inline protocol::Hello controller_hello(std::uint32_t version) {
  return protocol::Hello{.device_id = "111222333",
                         .device_name = "Desk",
                         .os = "macos",
                         .protocol_version = version,
                         .identity_public_key = std::vector<std::uint8_t>(32, 7),
                         .mac_addresses = {}};
}

// What the injector was asked to do, in order.
struct InjectionLog {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> calls;

  void add(std::string call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    // Notified after the lock is released, so the woken waiter can take mu at once.
    changed.notify_all();
  }
  // Returns a copy, because the host may go on adding calls while the test looks at them.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Counts from the start of the log, not from the call: with three calls logged, waiting for 3
  // returns at once, and waiting for two more takes 5. False means the limit passed first.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
};

// Writes each call down as one line and reports success, without touching the machine's real
// input. For example, move_to(0.5, 0.25) becomes "move 0.5 0.25" and button(0, true) becomes
// "button 0 down".
class RecordingInjector final : public ::tervalon::input::InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<InjectionLog> log) : log_(std::move(log)) {}
  using R = std::expected<void, ::tervalon::input::InputError>;
  R move_to(double x, double y) override {
    log_->add(fmt::format("move {} {}", x, y));
    return {};
  }
  R button(std::uint8_t b, bool down) override {
    log_->add(fmt::format("button {} {}", b, down ? "down" : "up"));
    return {};
  }
  R scroll(double dx, double dy) override {
    log_->add(fmt::format("scroll {} {}", dx, dy));
    return {};
  }
  R key(std::string_view code, bool down) override {
    log_->add(fmt::format("key {} {}", code, down ? "down" : "up"));
    return {};
  }
  R type_text(std::string_view text) override {
    // Logs only the length, in bytes and not characters, so a single two-byte character gives
    // "text 2".
    log_->add(fmt::format("text {}", text.size()));
    return {};
  }
  void release_all() override { log_->add("release_all"); }

 private:
  std::shared_ptr<InjectionLog> log_;
};

// Every host event, with waits.
struct EventLog {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<HostEvent> events;

  void add(HostEvent e) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    changed.notify_all();
  }
  template <class T>
  std::vector<T> all() {
    // Copies the matching events in the order they came; the log itself keeps them.
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (auto& e : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  template <class T>
  std::optional<T> wait_for(std::function<bool(const T&)> pred = {},
                            std::chrono::milliseconds limit = 60s) {
    // Searches from the oldest event on and removes nothing, so an event from before the call
    // counts too, and the same question asked twice gives the same first match. pred runs with mu
    // held and must not call back into this log.
    std::unique_lock lock(mu);
    std::optional<T> found;
    changed.wait_for(lock, limit, [&] {
      for (auto& e : events)
        if (auto* t = std::get_if<T>(&e); t && (!pred || pred(*t))) {
          found = *t;
          return true;
        }
      return false;
    });
    return found;
  }
};

// The controller's side of one connection.
struct Inbox {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<protocol::Payload> items;
  // Set at the end of the stream and on a read error alike. Payloads queued before that can still
  // be taken.
  bool ended = false;
};

struct Controller {
  std::unique_ptr<transport::Connection> conn;
  // Empty until open_control() or prove(). Once the reader has started, the receiver is moved out
  // and only the sender is of use.
  std::optional<ControlStream> control;
  // The address of the one node that all controllers of a test dial from, so two of them have the
  // same value here.
  udp::endpoint local;
  std::shared_ptr<Inbox> inbox;  // once the reader runs, every message lands here
};

class HostFixture : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while nothing is queued. The threads start in
  // the body, when all members are built, including those declared further down.
  HostFixture() : work_(asio::make_work_guard(io_)), blocking_(2) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HostFixture() override {
    handle_.reset();
    // If start() was never called, the options still hold copies of the keepalive token, and the
    // wait below could not succeed.
    options_.reset();
    video_.reset();
    // Sessions end once their controllers are gone; their threads after them. Only then may the
    // runtime stop.
    EXPECT_TRUE(::tervalon::testing::wait_until([&] { return alive_.expired(); }))
        << "a session or its threads did not end";
    controller_node_.reset();
    work_.reset();
    // Drops whatever is still queued. The joins must follow before the members go, since
    // destroying a joinable std::thread ends the process.
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  // Options with short limits; the test changes what it needs before start().
  HostOptions& options() {
    // Built on the first call and then handed out again, so a test's changes add up until start()
    // takes them. Port 0 lets the system pick a free port; host_addr() tells which.
    if (!options_) {
      auto node = transport::Node::bind(io_.get_executor(),
                                        udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      EXPECT_TRUE(node) << node.error().to_string();
      options_.emplace(HostOptions{.node = *node});
      auto& o = *options_;
      o.hello = protocol::Hello{.device_id = "999888777",
                                .device_name = "Host",
                                .os = "macos",
                                .protocol_version = 7,
                                .identity_public_key = std::vector<std::uint8_t>(32, 9),
                                .mac_addresses = {}};
      // Reads the member at the time of each call, so the host does not work from a copy made at
      // start().
      o.passwords = [this] { return passwords; };
      o.injector_factory = [log = injections]() -> input::InjectorResult {
        return std::make_unique<RecordingInjector>(log);
      };
      o.on_event = [log = events](HostEvent e) { log->add(std::move(e)); };
      o.test_pattern = pipeline::TestPatternSize{64, 48};
      o.download_dir = std::filesystem::temp_directory_path();
      o.recordings_dir = std::filesystem::temp_directory_path();
      o.clipboard_timing.poll_interval = std::chrono::milliseconds(50);
      // The host shares the fixture's io threads and gets a plain pointer to the pool, so both
      // must outlast its sessions. That is why the destructor waits before stopping them.
      o.runtime = Runtime{io_.get_executor(), &blocking_};
      // Limits a test waits out set their own short values; a busy machine gets these.
      o.timing.two_factor = 10s;
      o.timing.approval = 300ms;
      o.timing.failure_pause = 50ms;
      o.timing.flush = 300ms;
      o.timing.control_stream = 10s;
      o.timing.sign_in = 10s;
      // The host's clock is a variable here, so a test can move time on without waiting for it.
      o.timing.unix_seconds = [this] { return unix_seconds.load(); };
      // Only its reference count matters. The local pointer goes at the end of this block, the
      // copies in the two seams move into the host with the options, and alive_ expires when the
      // last of them is released.
      auto token = std::make_shared<int>(0);
      alive_ = token;
      o.pipeline_seams.keepalive = token;
      o.input_seams.keepalive = token;
    }
    return *options_;
  }

  // Works without an earlier options() call, which then supplies the defaults. A failed
  // ASSERT_TRUE leaves only this method, with handle_ still empty.
  void start() {
    auto h = start_host(std::move(options()));
    ASSERT_TRUE(h) << h.error().to_string();
    handle_ = *h;
    // Clears what the move left behind, so that the fixture holds on to nothing from the options.
    options_.reset();
  }

  // Goes through handle_, so it needs a successful start() first.
  udp::endpoint host_addr() const { return handle_->local_addr(); }

  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 60s) {
    // Blocks the calling thread, so call it from the test and not from a coroutine, which would
    // hold up an io thread. The promise is shared because after a timeout the coroutine may still
    // run and set it.
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    // The lambda takes parameters instead of captures: parameters move into the coroutine frame,
    // while captures would die with the temporary lambda at the end of this statement.
    asio::co_spawn(
        asio::make_strand(io_),
        [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
          p->set_value(co_await std::move(t));
        }(std::move(task), promise),
        [promise](std::exception_ptr e) {
          if (e) promise->set_exception(e);
        });
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "test task did not finish in time";
      // There is no T to return, so the exception ends the test body. An exception from the task
      // itself comes out of f.get() in the same way.
      throw std::runtime_error("test task did not finish in time");
    }
    return f.get();
  }

  transport::Node& controller_node() {
    if (!controller_node_) {
      auto node = transport::Node::bind(io_.get_executor(),
                                        udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      EXPECT_TRUE(node);
      controller_node_.emplace(*node);
    }
    return *controller_node_;
  }

  // QUIC connection and control stream, nothing signed yet.
  Controller dial() {
    // control is still empty on return; open_control() or prove() fills it.
    auto& node = controller_node();
    Controller c;
    c.local = *node.local_addr();
    auto conn = run(node.endpoint().connect(host_addr(), std::string(transport::kPeerServerName)));
    EXPECT_TRUE(conn) << conn.error().to_string();
    c.conn = std::move(*conn);
    return c;
  }

  void open_control(Controller& c) {
    auto cs = run(transport::open_control(*c.conn));
    ASSERT_TRUE(cs);
    c.control.emplace(std::move(*cs));
  }

  // The password proof; the host's Hello or the error text.
  Result<protocol::Hello> prove(Controller& c, std::uint32_t version, std::string password) {
    // Opens a new control stream on each call and replaces the earlier one, so call it once per
    // controller and before the reader starts.
    open_control(c);
    auto* cs = &*c.control;
    auto* conn = c.conn.get();
    return run([](ControlStream* cs, transport::Connection* conn, protocol::Hello hello,
                  std::string password, asio::thread_pool* pool) -> Task<Result<protocol::Hello>> {
      // A local of the coroutine, so the bytes stay alive in its frame for as long as the sign-in
      // is awaited.
      std::vector<std::uint8_t> pw(password.begin(), password.end());
      auto op =
          transport::auth::controller(cs->sender, cs->receiver, *conn, std::move(hello), pw, *pool);
      co_return co_await std::move(op);
    }(cs, conn, controller_hello(version), std::move(password), &blocking_));
  }

  // Uses only the sender, so it works alongside the background reader. The control stream must be
  // open.
  void send(Controller& c, protocol::Payload p) {
    auto r = run([](ControlStream* cs, protocol::Payload p) -> Task<Status> {
      auto op = cs->sender.send_payload(std::move(p));
      co_return co_await std::move(op);
    }(&*c.control, std::move(p)));
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Reads the control stream in the background from now on: tests wait on the inbox instead of
  // cutting reads short.
  void start_reader(Controller& c) {
    if (c.inbox) return;
    // Shared with the reader coroutine, which may outlast the Controller.
    c.inbox = std::make_shared<Inbox>();
    asio::co_spawn(
        asio::make_strand(io_),
        [](transport::MsgReceiver rx, std::shared_ptr<Inbox> inbox) -> Task<void> {
          for (;;) {
            auto m = co_await rx.recv();
            // Taken after the await and released at the end of each round, so the lock is never
            // held while the coroutine is suspended.
            std::lock_guard lock(inbox->mu);
            if (!m || !*m) {
              inbox->ended = true;
              inbox->changed.notify_all();
              co_return;
            }
            // Messages without a payload are dropped and never reach a test.
            if ((*m)->payload) inbox->items.push_back(std::move(*(*m)->payload));
            inbox->changed.notify_all();
          }
        }(std::move(c.control->receiver), c.inbox),
        asio::detached);
  }

  // The first queued payload that `take` accepts (earlier ones that `skip` allows are dropped).
  std::optional<protocol::Payload> wait_payload(Controller& c, std::chrono::milliseconds limit,
                                                std::function<bool(const protocol::Payload&)> take,
                                                bool drop_others) {
    // The predicate below consumes the queue as it searches. With drop_others set and A, B, C
    // queued, a wait for C throws A and B away, and a later wait for A finds nothing.
    start_reader(c);
    std::unique_lock lock(c.inbox->mu);
    std::optional<protocol::Payload> found;
    c.inbox->changed.wait_for(lock, limit, [&] {
      auto& q = c.inbox->items;
      while (!q.empty()) {
        if (take(q.front())) {
          found = std::move(q.front());
          q.pop_front();
          return true;
        }
        // The refused payload stays at the front for a later call, and this call runs to its
        // limit.
        if (!drop_others) return false;
        q.pop_front();
      }
      // With the queue empty and the stream ended nothing more can come, so the wait stops early
      // and found stays empty.
      return c.inbox->ended;
    });
    return found;
  }

  // The next payload of kind T, skipping others; nothing at the end of the stream or after limit.
  template <class T>
  std::optional<T> next(Controller& c, std::chrono::milliseconds limit = 60s,
                        std::function<bool(const T&)> pred = {}) {
    auto p = wait_payload(
        c, limit,
        [&](const protocol::Payload& p) {
          auto* t = std::get_if<T>(&p);
          return t && (!pred || pred(*t));
        },
        true);
    if (!p) return std::nullopt;
    // Cannot fail, since the filter let through only a payload that holds a T.
    return std::get<T>(std::move(*p));
  }

  // The next cursor position past the one a tick before the first move sends: not yet known.
  std::optional<protocol::CursorPosition> next_known_cursor(Controller& c) {
    // A hidden cursor at exactly 0, 0 counts as unknown and is skipped. The same place with
    // visible set is returned, and so is a hidden cursor at 5, 0.
    return next<protocol::CursorPosition>(c, 60s, [](const protocol::CursorPosition& p) {
      return p.visible || p.x != 0.0f || p.y != 0.0f;
    });
  }

  // The next payload that is not a cursor position.
  std::optional<protocol::Payload> next_any(Controller& c, std::chrono::milliseconds limit = 60s) {
    // Cursor positions passed on the way are dropped, so next_known_cursor() afterwards sees only
    // later ones.
    return wait_payload(
        c, limit,
        [](const protocol::Payload& p) {
          return !std::holds_alternative<protocol::CursorPosition>(p);
        },
        true);
  }

  // Signs in with the one-time password (and an empty code for version 7 and up) and reads the
  // display information.
  Controller admitted(std::uint32_t version = 7, std::optional<std::string> code = std::string()) {
    // Passing nullopt as code leaves the sign-in waiting after the password, and below version 7
    // no code is sent whatever is passed. Replies to the code are still unread on return and come
    // through next().
    auto c = dial();
    auto hello = prove(c, version, kOneTime);
    EXPECT_TRUE(hello) << hello.error().to_string();
    if (version >= 7 && code) send(c, protocol::TwoFactor{*code});
    return c;
  }

  // Waits for the connection to close. If it stays open past the limit, run() records a failure
  // and throws.
  transport::CloseCause closed(Controller& c, std::chrono::milliseconds limit = 60s) {
    return run(
        [](transport::Connection* conn) -> Task<transport::CloseCause> {
          co_return co_await conn->closed();
        }(c.conn.get()),
        limit);
  }

  // The video stream's next packet (opening the stream first).
  std::optional<transport::VideoPacket> next_video(Controller& c) {
    // The stream is kept in the fixture and not in the Controller: the first call accepts it and
    // later calls read on, so one test follows the video of one controller.
    return run([](Controller* c, std::unique_ptr<transport::RecvStream>* video)
                   -> Task<std::optional<transport::VideoPacket>> {
      if (!*video) {
        auto s = co_await c->conn->accept_uni();
        if (!s) co_return std::nullopt;
        // The stream's first byte tells its kind and is read once, before any packet. A stream of
        // another kind is let go and video_ stays empty, so the next call accepts a new one.
        std::uint8_t type = 0;
        auto got = co_await transport::read_exact(**s, std::span<std::uint8_t>(&type, 1));
        if (!got || *got != 1 || type != transport::kVideoStreamType) co_return std::nullopt;
        *video = std::move(*s);
      }
      auto p = co_await transport::read_video_packet(**video);
      if (!p || !*p) co_return std::nullopt;
      co_return std::move(**p);
    }(&c, &video_));
  }

  // Declared first and so destroyed last, after the nodes, handle and stream below that were made
  // on it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::optional<HostOptions> options_;
  std::shared_ptr<HostHandle> handle_;
  std::optional<transport::Node> controller_node_;
  std::unique_ptr<transport::RecvStream> video_;
  // Weak, so the fixture does not keep the token alive itself. It counts as expired while empty,
  // so a test that never asks for options tears down without waiting.
  std::weak_ptr<void> alive_;

  transport::auth::HostPasswords passwords{kOneTime, std::nullopt, std::nullopt};
  // Atomic because the host reads it on the io threads while the test may change it. It starts at
  // the real time.
  std::atomic<std::uint64_t> unix_seconds{config_time()};
  std::shared_ptr<InjectionLog> injections = std::make_shared<InjectionLog>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

  static std::uint64_t config_time() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
};

}  // namespace tervalon::session::host::testing
