#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "tervalon/base/error.h"
#include "tervalon/capture/capture.h"
#include "tervalon/input/input.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/services/mailbox.h"

// The input relay of a host session with control: the controller's mouse, key and text events are
// injected on a thread of their own ("tervalon-input"), in the order they arrived.
namespace tervalon::session::input {

using Injector = ::tervalon::input::InputInjector;
using InjectorResult = std::expected<std::unique_ptr<Injector>, ::tervalon::input::InputError>;
using InjectorFactory = std::function<InjectorResult()>;
// Texts for the remote user, read by the host session.
using Problems = Mailbox<std::string>;

inline constexpr std::chrono::seconds kRetryAfter{5};
inline constexpr std::string_view kBlockedText =
    "Remote control is blocked: allow Tervalon under System Settings → Privacy & Security → "
    "Accessibility on the remote computer.";

struct MouseCmd {
  protocol::MouseEvent event;
  capture::Bounds bounds;
};
struct KeyCmd {
  protocol::KeyEvent event;
};
struct TextCmd {
  std::string text;
};
using Cmd = std::variant<MouseCmd, KeyCmd, TextCmd>;

struct Channel;

// The session's end of the relay. Dropping it (or moving it away) lets the thread release every
// held key and button and end.
class InputHandle {
 public:
  explicit InputHandle(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  InputHandle(InputHandle&&) noexcept = default;
  InputHandle& operator=(InputHandle&& other) noexcept;
  InputHandle(const InputHandle&) = delete;
  InputHandle& operator=(const InputHandle&) = delete;
  ~InputHandle();

  // Each queues one command and returns at once; dropped when the thread has ended.
  void mouse(const capture::Bounds& bounds, const protocol::MouseEvent& event);
  void key(const protocol::KeyEvent& event);
  void text(std::string text);

 private:
  void close();
  std::shared_ptr<Channel> channel_;
};

struct Seams {
  ::tervalon::input::Clock clock = ::tervalon::input::steady_clock();
  // Held by the thread until it has let go of everything else (see pipeline::Seams).
  std::shared_ptr<void> keepalive;
};

// Starts the thread; the system's error when it cannot be started.
Result<InputHandle> spawn(InjectorFactory factory, std::shared_ptr<Problems> problems,
                          Seams seams = {});

}  // namespace tervalon::session::input
