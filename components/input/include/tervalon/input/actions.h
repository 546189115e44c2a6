#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tervalon/base/error.h"
#include "tervalon/input/input.h"

// Actions a controller may ask of the host, and the block of local input behind the privacy screen.
namespace tervalon::input::actions {

// Starts programs from an argument list; never through a shell. Tests replace it, so no test
// can lock or restart the machine.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts the program and returns at once; the child is reaped when it ends.
  // Error: "{program}: {system error text}".
  virtual Status start(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts the program and waits for its exit status at most `limit`; none when it still runs
  // then (it is left to run and reaped later). Error as with start.
  virtual Result<std::optional<int>> run(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) = 0;
  struct Output {
    std::optional<int> status;  // none when the program still ran at the limit
    std::string text;           // its standard output, at most 64 KiB
  };
  // As run, and collects what the program writes to standard output.
  virtual Result<Output> output(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) = 0;
};

// posix_spawn with PATH lookup, in a session of its own, standard input from /dev/null, only
// descriptors 0 to 2 inherited and default signal handling.
class SpawnRunner final : public CommandRunner {
 public:
  Status start(const std::string& program, const std::vector<std::string>& args) override;
  Result<std::optional<int>> run(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) override;
  Result<Output> output(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) override;
};

// The process's runner, unless a test passes its own.
CommandRunner& system_runner();

// Starts the program and does not wait for it.
Status run(const std::string& program, const std::vector<std::string>& args,
           CommandRunner& runner = system_runner());

struct LockTiming {
  // How long a locker that has been asked may take to report the screen locked.
  std::chrono::milliseconds confirm_limit{3000};
  std::chrono::milliseconds confirm_interval{250};
};

// Whether the session reports its screen locked: logind's LockedHint of this session, or a
// screen saver that says it is active.
bool screen_locked(CommandRunner& runner = system_runner());

// Whether this process's display is the X server of an X session, the one that drives the
// monitors. Not in a Wayland session: DISPLAY there is Xwayland, which has no DPMS.
bool x11_session();

// Asks the desktop's locker, then logind, and succeeds once the screen is known to be locked;
// where nothing locks it and `x11` says the display is an X session's own, switches the display
// off as a display sleep would.
Status lock_screen(CommandRunner& runner = system_runner(), LockTiming timing = {},
                   bool x11 = x11_session());
// Asks systemd to reboot; succeeds only when systemctl has finished and accepted the request.
Status restart(CommandRunner& runner = system_runner());
// Starts the first system monitor that is installed; returns its name as the user knows it.
Result<std::string> open_task_manager(CommandRunner& runner = system_runner());

// Counts Escape presses; three within 2 s complete the sequence.
class EscapeCounter {
 public:
  explicit EscapeCounter(Clock clock = steady_clock()) : clock_(std::move(clock)) {}
  bool press();

 private:
  Clock clock_;
  std::vector<std::chrono::steady_clock::time_point> presses_;
};

// A local keyboard or mouse event as the input tap sees it.
struct TapEvent {
  enum class Kind : std::uint8_t {
    KeyDown, KeyUp, FlagsChanged, MouseMoved, MouseDown, MouseUp, MouseDragged, Scroll,
    TapDisabled,  // the platform switched the tap off for a moment
  };
  Kind kind;
  std::string_view code;  // W3C code of a key event, when the platform knows it
  std::uint32_t tag;      // INJECTED_EVENT_TAG when the platform knows the event is ours
};

enum class Verdict : std::uint8_t { Pass, Swallow };

// Platform side of the block (X11 grabs on Linux). Created, used and destroyed on the block thread.
class InputTap {
 public:
  virtual ~InputTap() = default;
  // Starts holding back local input. Error texts are shown to the user as they are.
  virtual Status open() = 0;
  // Waits up to `slice` for local events and asks `filter` about each; then re-arms the tap
  // if the platform switched it off.
  virtual void run_slice(std::chrono::milliseconds slice,
                         const std::function<Verdict(const TapEvent&)>& filter) = 0;
  // Lets local input through again.
  virtual void close() = 0;
};

// Decides on one event: our own input passes, local input is swallowed, and local Escape
// key-downs are counted towards the way out. Shared by every platform's tap.
class BlockFilter {
 public:
  BlockFilter(std::function<void()> on_escape, Clock clock = steady_clock());
  Verdict operator()(const TapEvent& event);

 private:
  std::mutex mutex_;
  EscapeCounter escapes_;
  std::function<void()> on_escape_;  // empty once it has run
};

struct BlockOptions {
  std::chrono::milliseconds start_limit{5000};
  std::chrono::milliseconds slice{250};
  Clock clock = steady_clock();
};

// A running block; dropping it ends the block and joins its thread (at most one slice).
class LocalInputBlock {
 public:
  LocalInputBlock(LocalInputBlock&&) noexcept = default;
  LocalInputBlock& operator=(LocalInputBlock&&) noexcept;
  ~LocalInputBlock();

 private:
  friend Result<LocalInputBlock> block_local_input(std::function<void()>, std::unique_ptr<InputTap>,
                                                   BlockOptions);
  LocalInputBlock(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  void end();

  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Runs `tap` on the thread "tervalon-input-block" until the handle is dropped. `on_escape` runs
// at most once, on a thread of its own, at the third local Escape within 2 s. Waits for the
// thread's start at most `start_limit`; a start reported later stops itself.
Result<LocalInputBlock> block_local_input(std::function<void()> on_escape,
                                          std::unique_ptr<InputTap> tap, BlockOptions options = {});

}  // namespace tervalon::input::actions
