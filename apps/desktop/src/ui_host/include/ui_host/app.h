#pragma once

// What the shell and the bridge see of the program's windowing and page bridge: commands arrive as
// `Call`s, events and channel messages go out through `AppHandle` and `Channel`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "tervalon/base/error.h"
#include "ui_host/picture.h"

namespace tervalon::desktop {

// Results keep the key order they were built in.
using Json = nlohmann::ordered_json;

// A channel the page made for one call; messages reach the page's handler in the order sent.
class Channel {
 public:
  virtual ~Channel() = default;
  // False once the page is gone or far behind (`connected` tells which); nothing is queued then.
  // Byte messages are refused first: JSON messages get more room, so that a page falling
  // behind on video still hears of everything else.
  virtual bool send_json(const Json& message) = 0;
  virtual bool send_bytes(std::span<const std::uint8_t> bytes) = 0;
  // Whether the page is still there to read this channel, however far behind it is.
  virtual bool connected() const = 0;
};

// One page call of an application command.
struct Call {
  std::string command;
  // The JSON object of arguments; an empty object when the page sent raw bytes.
  Json args = Json::object();
  bool bytes_payload = false;
  // The calling window's label, taken from its token.
  std::string window;
  // Resolves a channel reference {"__channel": n} found in `args`; null when n is unknown.
  std::function<std::shared_ptr<Channel>(const Json& ref)> channel;
  // Answers the call exactly once, from any thread: the value, or the rejection text.
  std::function<void(std::expected<Json, std::string>)> reply;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Called on the UI host's network thread, quickly. False: the name is none of the application's
  // commands and the caller answers "Command {} not found"; true: the handler owns `call`.
  virtual bool handle(Call& call) = 0;
};

// A monitor in physical pixels.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string fragment;  // e.g. "privacy": loads index.html#privacy
  Monitor frame;         // position and size in physical pixels
  // A privacy cover: undecorated, above everything, every workspace, never focused,
  // click-through.
  bool privacy_cover = false;
};

// The application as commands and background tasks see it. Thread-safe unless noted.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Broadcast to every window that listens to `event`.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // The main thread runs the window event loop and the commands that do not wait.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread and waits for it; refused when called on the main thread.
  virtual Status run_on_main_blocking(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Windows, by label. Main thread only.
  virtual bool has_window(std::string_view label) = 0;
  virtual void minimize(std::string_view label) = 0;
  virtual void unminimize_and_focus(std::string_view label) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual void destroy_window(std::string_view label) = 0;

  // The asynchronous runtime: tasks run on `executor()`, blocking work on `blocking()`.
  virtual boost::asio::any_io_executor executor() = 0;
  virtual boost::asio::thread_pool& blocking() = 0;

  // A tab's picture drawn by the main window itself; the error says why it cannot be, and the
  // page then decodes and draws the video itself.
  virtual std::expected<std::shared_ptr<picture::Sink>, std::string> open_picture(
      std::uint64_t /*tab*/, picture::Callbacks /*callbacks*/) {
    return std::unexpected(std::string("this window does not draw pictures itself"));
  }
};

}  // namespace tervalon::desktop
