#pragma once

// An in-process application for the shell's tests: a main thread of its own that runs posted
// work, an io_context on a thread as the runtime, a thread pool for blocking work, and windows
// that are only labels. Also a temporary folder, a call helper and a capture of standard output.

#include <atomic>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ui_host/app.h"

namespace tervalon::desktop::testing {

class TestApp final : public AppHandle {
 public:
  TestApp();
  ~TestApp() override;

  void emit(std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  Status run_on_main_blocking(std::function<void()> fn) override;
  bool on_main_thread() const override;
  bool has_window(std::string_view label) override;
  void minimize(std::string_view label) override;
  void unminimize_and_focus(std::string_view label) override;
  std::vector<Monitor> monitors() override;
  Status create_window(const WindowSpec& spec) override;
  void destroy_window(std::string_view label) override;
  boost::asio::any_io_executor executor() override { return runtime_.get_executor(); }
  boost::asio::thread_pool& blocking() override { return pool_; }

  // Test side.
  void set_windows(std::set<std::string> labels);
  std::vector<std::string> minimized();
  std::vector<std::pair<std::string, Json>> events();
  // Waits until everything posted to the main thread and the runtime so far has run.
  void drain();
  // Holds the runtime's thread until the returned function is called.
  std::function<void()> hold_runtime();

 private:
  void main_loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> main_queue_;
  bool stopping_ = false;
  std::set<std::string> windows_{"main"};
  std::vector<std::string> minimized_;
  std::vector<std::pair<std::string, Json>> events_;
  std::thread main_;
  std::thread::id main_id_;

  boost::asio::io_context runtime_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread runtime_thread_;
  boost::asio::thread_pool pool_{2};
};

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);
// Every regular file's bytes under `dir`, recursively.
std::vector<std::string> all_file_contents(const std::filesystem::path& dir);

// A channel that keeps what is sent.
class RecordingChannel final : public Channel {
 public:
  bool send_json(const Json& message) override;
  bool send_bytes(std::span<const std::uint8_t> bytes) override;
  bool connected() const override { return true; }
  std::vector<Json> messages;
};

struct CallResult {
  bool handled = false;  // false: the handler said the name is not one of its commands
  std::expected<Json, std::string> reply;
  bool answered_on_main = false;
  int replies = 0;
};

struct CallOptions {
  std::string window = "main";
  bool bytes_payload = false;
  std::map<std::uint64_t, std::shared_ptr<Channel>> channels;
};

// Sends one call through `handler` and waits (up to 10 s) for its answer.
CallResult call(CommandHandler& handler, TestApp& app, std::string command, Json args,
                CallOptions options = {});

// Everything written to standard output (file descriptor 1) while it lives, spdlog's lines
// included.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Stops capturing and returns what was written.
  std::string finish();

 private:
  int saved_ = -1;
  std::filesystem::path file_;
  bool done_ = false;
  std::string text_;
};

}  // namespace tervalon::desktop::testing
