#pragma once

// The seam between the portable capture logic (display listing, sizing, hidden-window lookup)
// and a platform's screen layer. A platform provides a ScreenSource; displays_of/open_on do the
// rest. Implementations must be safe to call from several threads at once: the host's sign-in
// lists displays while a capture thread opens a stream.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tervalon/capture/capture.h"

namespace tervalon::capture {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// One display as the platform reports it.
struct SourceDisplay {
  std::uint32_t id = 0;
  Bounds bounds;                        // global points
  std::uint32_t point_width = 0;        // size in points
  std::uint32_t point_height = 0;
  std::optional<PixelSize> mode_size;   // pixel size of the current mode, when readable
};

// One top-level window, enough to recognise this process's hidden windows.
struct SourceWindow {
  std::uint64_t id = 0;                 // the platform's window handle
  std::string title;
  std::int64_t owner_pid = -1;          // owning process, -1 when unknown
};

// A snapshot of what can be captured.
struct ScreenContent {
  std::uint32_t main_display_id = 0;
  std::vector<SourceDisplay> displays;  // in the platform's order
  std::vector<SourceWindow> windows;
};

// What open_on asks the platform to stream.
struct StreamRequest {
  SourceDisplay display;
  std::uint32_t width = 0;              // output size: even, scaled to the wanted width
  std::uint32_t height = 0;
  std::uint32_t fps = 1;                // at least 1
  bool show_cursor = false;
  bool reader_paces = false;            // see CaptureOptions
  std::vector<SourceWindow> excluded;   // windows to leave out of the picture
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Whether capture is allowed without asking, and the request (prompt) where there is one.
  virtual bool permission_granted() = 0;
  virtual bool request_permission() = 0;
  // The current displays and windows. Failures are Backend errors.
  virtual CaptureResult<ScreenContent> content() = 0;
  // Starts a stream; frames come out of next_frame in BGRA at the requested size (scaled by the
  // platform), the newest frame replacing an unread one. Nothing stays running on failure.
  virtual CaptureResult<std::unique_ptr<Capturer>> open_stream(const StreamRequest& request) = 0;
};

// The platform's screen layer of this build.
ScreenSource& system_screen();

using SleepFn = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

// The portable logic on any source. open_on pauses through `sleep` while it waits for the hidden
// window to appear (10 lookups, 100 ms apart).
CaptureResult<std::vector<DisplayDesc>> displays_of(ScreenSource& source);
CaptureResult<std::unique_ptr<Capturer>> open_on(ScreenSource& source, std::uint32_t display_id,
                                                 const CaptureOptions& options,
                                                 const SleepFn& sleep = real_sleep);

// The frame size a display is captured at: its mode's pixel size (points when unknown), scaled
// down to max_width keeping the aspect, both rounded down to even.
PixelSize capture_size(const SourceDisplay& display, std::uint32_t max_width);

// Copies a platform picture into a packed, even-sized Frame. Nothing when the buffer is shorter
// than its rows need or a row is wider than the stride: the picture is skipped, never over-read.
std::optional<Frame> copy_packed(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                 std::uint32_t height, std::size_t bytes_per_row);

// The one-frame mailbox between a platform's delivery thread and the reader: a newer frame
// replaces an unread one; each frame is taken once.
class Slot {
 public:
  void put(Frame frame);
  std::optional<Frame> take(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Frame> frame_;
};

}  // namespace tervalon::capture
