#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tervalon/base/error.h"
#include "tervalon/testing/child_process.h"

namespace tervalon::wayland::testing {

struct SessionOptions {
  // WirePlumber, which links every stream; without it no picture reaches a screen-cast reader.
  bool session_manager = true;
};

// A headless GNOME session of the test program's own: a private session bus and runtime folder,
// PipeWire with WirePlumber, and mutter as a Wayland compositor with one virtual monitor. The
// program's environment is pointed at it (the layers under test find it as they would a user's
// session), and everything ends with the object.
class HeadlessSession {
 public:
  static Result<std::unique_ptr<HeadlessSession>> start(int width, int height, SessionOptions options = {});
  ~HeadlessSession();

  // Starts the desktop portal with GNOME's backend in the session (once).
  Status start_portal();

  const std::string& wayland_display() const { return wayland_display_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // The processes that make the desktop (PipeWire, WirePlumber if started, mutter), for a benchmark to
  // count their CPU time.
  std::vector<pid_t> desktop_pids();
  // Where mutter's own messages go, for a failing test to show.
  std::filesystem::path mutter_log() const { return runtime_dir_ / "mutter.log"; }

 private:
  HeadlessSession() = default;
  Status launch(int width, int height, SessionOptions options);

  bool portal_ = false;
  std::filesystem::path root_;
  std::filesystem::path runtime_dir_;
  std::string wayland_display_;
  // Stopped in reverse order of starting.
  std::vector<tervalon::testing::ChildProcess> children_;
};

// The session of this test program, started on first use from the calling (test) thread; the
// programs of the Wayland tests run as one ctest entry each, so the start is paid once.
HeadlessSession& shared_session();

// A GTK 3 window on the session's Wayland display, filled with one colour and showing a square
// of another, full screen; it reports what reaches it as lines of JSON.
class TestWindow {
 public:
  struct Rect {
    int x, y, width, height;
  };
  // Colours as 0xRRGGBB. With `focused`, also waits for the keyboard focus, which a seat has
  // only once it has a keyboard.
  static Result<std::unique_ptr<TestWindow>> open(std::uint32_t background, std::uint32_t square,
                                                  Rect square_at, bool focused = false);
  ~TestWindow();

  // Next reported line that contains `needle`, within `limit`; earlier lines are dropped.
  std::optional<std::string> wait_for(const std::string& needle,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Every line reported so far and not yet taken.
  std::vector<std::string> take_lines();
  // Sends a command line to the window: "square x y w h", "colour RRGGBB".
  Status command(const std::string& line);

 private:
  TestWindow() = default;
  bool read_some(std::chrono::milliseconds limit);
  tervalon::testing::ChildProcess process_;
  int out_ = -1;
  int in_ = -1;
  bool ended_ = false;  // the window's output closed
  std::string buffer_;
  std::vector<std::string> lines_;
};

// The value of a field in one of the window's JSON lines ("" when absent); strings unescaped.
std::string field(const std::string& line, const std::string& name);

}  // namespace tervalon::wayland::testing
