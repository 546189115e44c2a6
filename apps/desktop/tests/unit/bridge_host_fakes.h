/*
 * Lets tests drive bridge code with control over its time and a record of what it sends out.
 * Fakes::env puts shared pointers to the same fake objects into a HostEnv, so a test keeps its own
 * handles to what the bridge calls. The bridge may run on Runtime's threads while the test thread
 * looks on, which is why the fakes guard their records with a mutex and hand out copies. Sleepers
 * follow VirtualClock, but the limits on waiting in RecordingEmitter and Runtime::run are real
 * time, so a stuck test ends instead of hanging.
 */
#pragma once

// Fakes for the hosting side of the bridge: an application whose runtime runs on threads of its
// own, an emitter that records, windows that are only labels, a clock that moves only when told,
// and local actions that record what they were asked. Also a state over a fresh configuration.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "session_bridge/host_env.h"
#include "state/state.h"
#include "tervalon/config/config.h"
#include "tervalon/base/queue.h"

namespace tervalon::desktop::bridge::testing {

using namespace std::chrono_literals;

class RecordingEmitter final : public Emitter {
 public:
  // The payload is stored as text at once, so later changes to the Json do not alter the record.
  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload.dump());
    }
    // Waiters are woken after the lock is released, so they can take the mutex without blocking on
    // this thread.
    cv_.notify_all();
  }
  // "event payload" lines in emit order.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [e, p] : events_) out.push_back(e + " " + p);
    return out;
  }
  // Events recorded before the call count as well, and more than n also satisfies it. After
  // clear() the count starts again from zero.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  // Searches the whole record at each wake, so the line may have come before the call. It must
  // match exactly, key order included.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& [e, p] : events_)
        if (e + " " + p == line) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class FakeWindows final : public WindowSystem {
 public:
  // The label is copied, as the view may not outlive the call.
  void bring_forward(std::string_view label) override {
    std::lock_guard lock(mu_);
    brought_.emplace_back(label);
  }
  std::vector<std::string> brought() {
    std::lock_guard lock(mu_);
    return brought_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> brought_;
};

// Time stands still until advance(); sleepers wake when their deadline is reached.
class VirtualClock final : public HostClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The wake is registered before the clock is read. An advance() in between therefore either
  // shows in now() or rings this wake; the other order could miss it and sleep on.
  Task<void> sleep_until(TimePoint deadline) override {
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mu_);
      sleepers_.push_back(wake);
    }
    // Takes the wake off the list on every way out, also when the coroutine is destroyed while
    // suspended. It holds a plain pointer, so the clock must outlive its sleepers.
    struct Leave {
      VirtualClock* c;
      std::shared_ptr<Wake> w;
      ~Leave() {
        std::lock_guard lock(c->mu_);
        c->sleepers_.remove(w);
      }
    } leave{this, wake};
    // A ring does not mean the deadline has come, since advance() rings everyone. A sleeper due in
    // 10 s that sees steps of 4 s and 6 s goes back to waiting once. No lock is held across the
    // wait.
    for (;;) {
      if (now() >= deadline) co_return;
      co_await wake->wait();
    }
  }
  // Time moves before the wakes ring and under the same lock, so a woken sleeper reads the new
  // time.
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    for (auto& w : sleepers_) w->ring();
  }
  // Lets a test wait until a coroutine is asleep before it advances the clock. A woken sleeper
  // counts until it has resumed and left.
  std::size_t sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_.size();
  }

 private:
  std::mutex mu_;
  // Starting well above zero leaves room to subtract minutes or hours from now().
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
  std::list<std::shared_ptr<Wake>> sleepers_;
};

// The call is recorded before the outcome is chosen, so failed requests appear in calls() too.
class FakeActions final : public LocalActions {
 public:
  Result<std::string> open_task_manager() override {
    add("task manager");
    if (fail_with) return fail(*fail_with);
    return std::string("System Monitor");
  }
  Status lock_screen() override {
    add("lock");
    if (fail_with) return fail(*fail_with);
    return {};
  }
  Status restart() override {
    add("restart");
    if (fail_with) return fail(*fail_with);
    return {};
  }
  Result<bool> starts_at_login() override {
    add("starts at login?");
    if (!starts) return fail("no autostart folder");
    return *starts;
  }
  // Has an error of its own and ignores fail_with. Session 3 switched on is recorded as "privacy 3
  // on".
  std::expected<void, std::string> set_privacy(std::uint64_t session, bool on) override {
    add("privacy " + std::to_string(session) + (on ? " on" : " off"));
    if (privacy_error) return std::unexpected(*privacy_error);
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // These are read without the mutex, so set them before the bridge can call the actions from
  // another thread.
  std::optional<std::string> fail_with;
  std::optional<bool> starts = true;
  std::optional<std::string> privacy_error;

 private:
  void add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A runtime of two io threads and a blocking pool.
class Runtime {
 public:
  // The work guard keeps run() from returning while the queue is empty. The threads start in the
  // body, when every member is already constructed.
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() abandons handlers still queued, so unfinished tasks do not complete. The threads are
  // joined while io_ and pool_ still exist; blocking jobs are then waited for.
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }
  // Carries a plain pointer to pool_, so the returned value must not be used after this object is
  // gone.
  tervalon::Runtime runtime() { return tervalon::Runtime{io_.get_executor(), &pool_}; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the runtime and waits for its result.
  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 60s) {
    // Shared with the task, because after a timeout the task may still run and set its result when
    // this call has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    // The task enters the lambda as a parameter, which the coroutine frame keeps. A capture would
    // die with the temporary lambda while the task was still running.
    asio::co_spawn(
        asio::make_strand(io_),
        [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        }(std::move(task), promise),
        [promise](std::exception_ptr e) {
          if (e) promise->set_exception(e);
        });
    // The timeout does not cancel the task. An exception from the task is rethrown by get().
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task timed out");
    return f.get();
  }
  // Starts `task`; its result arrives in the future.
  template <class T>
  std::future<T> spawn(Task<T> task) {
    // Like run() without the wait, so the test can advance the clock or look at the fakes while
    // the task is under way.
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    asio::co_spawn(
        asio::make_strand(io_),
        [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        }(std::move(task), promise),
        [promise](std::exception_ptr e) {
          if (e) promise->set_exception(e);
        });
    return f;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
};

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tervalon-bridge-XXXXXX").string();
    // mkdtemp overwrites the X characters in place and creates the folder, so it needs a writable
    // buffer, which then holds the real name.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A state over a freshly made configuration, with the given one-time password.
inline std::shared_ptr<shell::AppState> make_state(const std::filesystem::path& dir,
                                                   std::string temp_password = "abcd2345") {
  auto cfg = config::DeviceConfig::load_or_create(dir);
  if (!cfg) throw std::runtime_error("no configuration");
  // Fixed answers for the name and the network addresses keep results independent of the machine
  // running the tests.
  shell::BridgeHooks hooks;
  hooks.computer_name = [] { return std::string("test-box"); };
  hooks.lan_addrs = [](std::uint16_t) { return std::vector<asio::ip::udp::endpoint>{}; };
  return std::make_shared<shell::AppState>(dir, std::move(*cfg), std::move(temp_password),
                                           std::move(hooks), nullptr);
}

// The fakes together, as the bridge's env.
struct Fakes {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<FakeActions> actions = std::make_shared<FakeActions>();

  // Each call gives a new HostEnv over the same fakes, so several handlers can share one record
  // and one clock.
  HostEnv env(tervalon::Runtime rt) const {
    HostEnv e;
    e.emitter = emitter;
    e.windows = windows;
    e.clock = clock;
    e.actions = actions;
    e.runtime = rt;
    return e;
  }
};

}  // namespace tervalon::desktop::bridge::testing
