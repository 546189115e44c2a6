#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tervalon/base/error.h"

namespace tervalon::capture {

// One captured picture: BGRA bytes, rows packed (stride == width * 4), width and height even.
struct Frame {
  std::vector<std::uint8_t> data;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // When the picture was taken; left at the clock's epoch by sources that cannot tell.
  std::chrono::steady_clock::time_point captured_at{};
};

struct CaptureOptions {
  std::uint32_t max_width = 0;  // widest frame wanted, in pixels
  std::uint32_t fps = 0;        // frames per second wanted; 0 counts as 1
  bool show_cursor = false;     // draw the mouse pointer into the frames
  // The reader asks at its own ticks, so a changed picture is handed over whenever asked instead
  // of being held back to `fps` (which then only caps what a system stream produces). Two pacers
  // in a row lose a whole interval whenever the reader's tick comes just before the capture's.
  bool reader_paces = false;
};

// A display's rectangle in global display points.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // Maps normalised viewer coordinates (0..1, clamped) onto this display: 0 is the first pixel's
  // point, 1 the last one's, never one past the edge.
  std::pair<double, double> point(float nx, float ny) const;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct DisplayDesc {
  std::string name;  // "Main display" or "Display {position}"
  Bounds bounds;
  std::uint32_t id = 0;
  std::uint32_t width = 0;   // pixels of the current mode (points when the mode is unknown)
  std::uint32_t height = 0;
  float scale = 1.0f;        // pixel width / point width; 1.0 for a zero point width
  bool primary = false;

  friend bool operator==(const DisplayDesc&, const DisplayDesc&) = default;
};

enum class CaptureErrorKind { PermissionDenied, DisplayNotFound, Unsupported, Backend };

class CaptureError : public KindedError<CaptureErrorKind> {
 public:
  using Kind = CaptureErrorKind;

  static CaptureError permission_denied() {
    return CaptureError(Kind::PermissionDenied, "screen recording permission is not granted");
  }
  static CaptureError display_not_found(std::uint32_t id) {
    return CaptureError(Kind::DisplayNotFound, fmt::format("display {} not found", id));
  }
  static CaptureError unsupported() {
    return CaptureError(Kind::Unsupported, "screen capture is not supported on this platform");
  }
  static CaptureError backend(std::string text) { return CaptureError(Kind::Backend, std::move(text)); }

 private:
  using KindedError::KindedError;
};

template <class T>
using CaptureResult = std::expected<T, CaptureError>;

// A frame source. next_frame gives a new frame, nothing when none arrived within the timeout,
// or an error.
class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual CaptureResult<std::optional<Frame>> next_frame(std::chrono::milliseconds timeout) = 0;
  // Gives back a frame the reader is done with, so that a source may fill its buffer with a later
  // picture instead of allocating and faulting in megabytes per frame. Sources may ignore it.
  virtual void recycle(Frame frame) { (void)frame; }
};

// The displays of this computer that can be captured, in the system's order.
CaptureResult<std::vector<DisplayDesc>> displays();
// Opens a capture of one display of this computer.
CaptureResult<std::unique_ptr<Capturer>> open(std::uint32_t display_id, const CaptureOptions& options);
// Whether screen capture is allowed, without asking.
bool permission_granted();
// Asks for screen capture permission where the system has a prompt; whether it is granted.
bool request_permission();

// The title of this process's windows that every capture leaves out (the privacy screen's dark
// windows). Process-wide. Each call bumps the generation, also when the title did not change.
void set_hidden_windows(std::optional<std::string> title);
std::uint64_t hidden_windows_generation();
std::optional<std::string> hidden_title();

}  // namespace tervalon::capture

template <>
struct fmt::formatter<tervalon::capture::CaptureError> : fmt::formatter<std::string_view> {
  auto format(const tervalon::capture::CaptureError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
