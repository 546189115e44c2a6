/*
 * TestApp runs two threads, a main thread that takes functions from a queue in order and a runtime
 * thread that serves an io_context; one mutex guards the queue, the window labels and the recorded
 * events. The call helper hands a command to a handler, waits for the reply from whichever thread
 * gives it, and then drains both threads so that a further reply is counted too. The remaining
 * helpers keep files in temporary folders and redirect standard output into a file.
 */
#include "shell_test_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace tervalon::desktop::testing {

TestApp::TestApp() {
  main_ = std::thread([this] { main_loop(); });
  {
    std::unique_lock lock(mu_);
    // The constructor waits until the main thread has stored its id, so on_main_thread can read it
    // without the lock from then on.
    cv_.wait(lock, [&] { return main_id_ != std::thread::id(); });
  }
  // The work guard must exist before the thread starts, because run() returns at once when an
  // io_context has nothing to do.
  work_.emplace(runtime_.get_executor());
  runtime_thread_ = std::thread([this] { runtime_.run(); });
}

// The main thread ends last: work on the runtime or in the pool may be blocked in
// run_on_main_blocking and could not be joined if nobody served the queue. Handlers the runtime
// has not begun are dropped by stop().
TestApp::~TestApp() {
  work_.reset();
  runtime_.stop();
  runtime_thread_.join();
  pool_.join();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  main_.join();
}

void TestApp::main_loop() {
  {
    std::lock_guard lock(mu_);
    main_id_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !main_queue_.empty(); });
      // Stopping alone does not end the loop; functions already queued still run first.
      if (main_queue_.empty()) return;
      fn = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    // Runs without the lock, so the function can post more work or use the window calls without
    // deadlock.
    fn();
  }
}

void TestApp::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mu_);
  events_.emplace_back(std::string(event), payload);
}

void TestApp::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    main_queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

Status TestApp::run_on_main_blocking(std::function<void()> fn) {
  // The main thread would be waiting for a queue that it alone empties, so this is refused instead
  // of hanging.
  if (on_main_thread()) return fail("run_on_main_blocking called on the main thread");
  std::promise<void> done;
  run_on_main([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
  return {};
}

bool TestApp::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

bool TestApp::has_window(std::string_view label) {
  EXPECT_TRUE(on_main_thread()) << "window lookup off the main thread";
  std::lock_guard lock(mu_);
  return windows_.contains(std::string(label));
}

void TestApp::minimize(std::string_view label) {
  EXPECT_TRUE(on_main_thread()) << "minimize off the main thread";
  std::lock_guard lock(mu_);
  minimized_.emplace_back(label);
}

void TestApp::unminimize_and_focus(std::string_view) {}
std::vector<Monitor> TestApp::monitors() { return {}; }
Status TestApp::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  windows_.insert(spec.label);
  return {};
}
void TestApp::destroy_window(std::string_view label) {
  std::lock_guard lock(mu_);
  windows_.erase(std::string(label));
}

void TestApp::set_windows(std::set<std::string> labels) {
  std::lock_guard lock(mu_);
  windows_ = std::move(labels);
}

std::vector<std::string> TestApp::minimized() {
  std::lock_guard lock(mu_);
  return minimized_;
}

std::vector<std::pair<std::string, Json>> TestApp::events() {
  std::lock_guard lock(mu_);
  return events_;
}

void TestApp::drain() {
  // Work finished in the first round may have posted to the other thread, for example a runtime
  // handler that replies on the main thread; the second round waits for that as well. Work in the
  // thread pool is not waited for.
  for (int round = 0; round < 2; ++round) {
    std::promise<void> on_main, on_runtime;
    run_on_main([&] { on_main.set_value(); });
    boost::asio::post(runtime_, [&] { on_runtime.set_value(); });
    on_main.get_future().wait();
    on_runtime.get_future().wait();
  }
}

// Returns once the runtime thread is inside the handler, so whatever is posted next stays queued.
// The returned function must be called exactly once, and before the app is destroyed: a second
// call throws, and without the first the destructor's join does not end.
std::function<void()> TestApp::hold_runtime() {
  auto release = std::make_shared<std::promise<void>>();
  auto held = std::make_shared<std::promise<void>>();
  boost::asio::post(runtime_, [release, held] {
    held->set_value();
    release->get_future().wait();
  });
  held->get_future().wait();
  return [release] { release->set_value(); };
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tervalon-shell-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it gets the string's own buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> all_file_contents(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(read_file(e.path()));
  }
  return out;
}

bool RecordingChannel::send_json(const Json& message) {
  messages.push_back(message);
  return true;
}
bool RecordingChannel::send_bytes(std::span<const std::uint8_t>) { return true; }

CallResult call(CommandHandler& handler, TestApp& app, std::string command, Json args,
                CallOptions options) {
  // Shared with the reply callback, so a reply that comes after this function has given up still
  // finds valid memory.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<Json, std::string>> reply;
    bool on_main = false;
    int replies = 0;
  };
  auto shared = std::make_shared<Shared>();
  Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.bytes_payload = options.bytes_payload;
  c.window = options.window;
  // A reference to an id that is not in the options gives a null channel.
  c.channel = [channels = options.channels](const Json& ref) -> std::shared_ptr<Channel> {
    auto it = channels.find(ref.at("__channel").get<std::uint64_t>());
    return it == channels.end() ? nullptr : it->second;
  };
  c.reply = [shared, &app](std::expected<Json, std::string> r) {
    std::lock_guard lock(shared->mu);
    ++shared->replies;
    shared->on_main = app.on_main_thread();
    shared->reply = std::move(r);
    shared->cv.notify_all();
  };
  CallResult result;
  result.handled = handler.handle(c);
  // An unknown command gets no reply, so waiting for one would only run into the time limit.
  if (!result.handled) return result;
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, std::chrono::minutes(1), [&] { return shared->reply.has_value(); })) {
    ADD_FAILURE() << "no answer within 10 s";
    result.reply = std::unexpected("<no answer>");
    return result;
  }
  // The reply callback takes this mutex, so draining while holding it would block a second reply
  // and the drain with it.
  lock.unlock();
  app.drain();  // a second answer would show up here
  lock.lock();
  result.reply = *shared->reply;
  result.answered_on_main = shared->on_main;
  result.replies = shared->replies;
  return result;
}

StdoutCapture::StdoutCapture() {
  // Text still buffered from before belongs to the old output and would otherwise land in the
  // file.
  std::fflush(stdout);
  std::string tmpl = (std::filesystem::temp_directory_path() / "tervalon-stdout-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  file_ = tmpl;
  saved_ = ::dup(1);
  ::dup2(fd, 1);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
  // A second call, such as the one from the destructor, returns the kept text and leaves the
  // descriptors alone.
  if (done_) return text_;
  done_ = true;
  // Flushed while descriptor 1 still leads to the file, so that buffered text is part of the
  // capture.
  std::fflush(stdout);
  ::dup2(saved_, 1);
  ::close(saved_);
  text_ = read_file(file_);
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  return text_;
}

}  // namespace tervalon::desktop::testing
