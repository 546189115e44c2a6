#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tervalon/base/error.h"
#include "tervalon/capture/capture.h"
#include "tervalon/input/input.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/base/queue.h"

// The input relay of a host session with control: the controller's mouse, key and text events are
// injected on a thread of their own ("tervalon-input"), in the order they arrived.
namespace tervalon::session::input {

using Injector = ::tervalon::input::InputInjector;
using InjectorResult = std::expected<std::unique_ptr<Injector>, ::tervalon::input::InputError>;
using InjectorFactory = std::function<InjectorResult()>;
// Texts for the remote user, read by the host session.
using Problems = Queue<std::string>;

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
struct HeldCmd {
  protocol::HeldInput held;
};
using Cmd = std::variant<MouseCmd, KeyCmd, TextCmd, HeldCmd>;

// A controller that repeats what it holds and then falls silent this long is taken as gone (its
// program killed, its network lost): everything it held is let go. It repeats four times as often,
// so a few late or lost repeats on a slow path do not count as silence.
inline constexpr std::chrono::milliseconds kHeldSilence{1000};

// What a controller holds down on this computer, and whether it is still there to let go of it.
// Free of the injector and of real time, so the thread and the tests drive it alike.
class HeldWatch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Change {
    std::optional<std::uint32_t> button;  // none: a key
    std::string code;
    bool down = false;
    friend bool operator==(const Change&, const Change&) = default;
  };

  // Anything from the controller shows it is there.
  void heard(Time now) { last_heard_ = now; }
  void key(const std::string& code, bool down);
  void button(std::uint32_t button, bool down);

  // A repeat of what the controller holds: from now on its silence counts. What it still holds
  // but was let go of here (after a silence that was only a slow path) is pressed again, and
  // anything held here that it no longer lists is let go of; the changes, releases first.
  std::vector<Change> repeat(const protocol::HeldInput& held, Time now);

  // When to let go of everything: none while nothing is held, or while the controller has never
  // repeated what it holds (an older one, which ends holding only with the connection).
  std::optional<Time> deadline() const;
  bool due(Time now) const {
    auto d = deadline();
    return d && now >= *d;
  }
  // Everything was let go of.
  void released() {
    keys_.clear();
    buttons_.clear();
  }
  bool holding() const { return !keys_.empty() || !buttons_.empty(); }
  // Whether the controller repeats what it holds.
  bool armed() const { return repeats_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::uint32_t> buttons_;
  std::optional<Time> last_heard_;
  bool repeats_ = false;
};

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
  void held(const protocol::HeldInput& held);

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
