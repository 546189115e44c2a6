/*
 * Builds the public listing and opening calls on top of a platform's ScreenSource, and supplies
 * the frame helpers. Both displays_of and open_on start from a permission check and a snapshot of
 * displays and windows; open_on then picks out this process's hidden windows, works out an even
 * frame size and hands the source one StreamRequest. The hidden title is process-wide state behind
 * a mutex, with an atomic counter beside it that shows when it was set again. Slot carries frames
 * from a delivery thread to a reader.
 */
#include "tervalon/capture/capture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "tervalon/capture/screen_source.h"

namespace tervalon::capture {

std::pair<double, double> Bounds::point(float nx, float ny) const {
  // The normalised values come from the controller; a NaN must not reach the injector.
  auto axis = [](double origin, double size, float n) {
    // NaN is tested first because comparisons with it are false, so std::clamp would pass it
    // through.
    double v = std::isnan(n) ? 0.0 : std::clamp(static_cast<double>(n), 0.0, 1.0);
    return origin + v * std::max(size - 1.0, 0.0);
  };
  return {axis(x, width, nx), axis(y, height, ny)};
}

// ---- hidden windows (process-wide) ----

namespace {
std::mutex& hidden_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& hidden_value() {
  static std::optional<std::string> title;
  return title;
}
std::atomic<std::uint64_t> hidden_generation{0};
}  // namespace

void set_hidden_windows(std::optional<std::string> title) {
  {
    std::lock_guard lock(hidden_mutex());
    hidden_value() = std::move(title);
  }
  // Bumped after the store, so a reader that sees the new generation finds the new title.
  hidden_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Read the generation before the title: a change in between then shows up as a newer generation at
// the next look, whereas the other order could pair an old title with a new number.
std::uint64_t hidden_windows_generation() {
  return hidden_generation.load(std::memory_order_acquire);
}

std::optional<std::string> hidden_title() {
  std::lock_guard lock(hidden_mutex());
  return hidden_value();
}

// ---- listing and opening over a source ----

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace {

// The prompt is reached only when capture is not yet granted. open_on comes here again at each
// lookup, so a permission lost while it waits can still end the open.
CaptureResult<ScreenContent> shareable_content(ScreenSource& source) {
  if (!source.permission_granted() && !source.request_permission()) {
    return std::unexpected(CaptureError::permission_denied());
  }
  return source.content();
}

PixelSize pixel_size(const SourceDisplay& d) {
  if (d.mode_size) return *d.mode_size;
  return {d.point_width, d.point_height};
}

bool is_hidden(const SourceWindow& w, const std::string& title, std::int64_t pid) {
  return w.owner_pid == pid && w.title == title;
}

}  // namespace

// A 1920x1080 mode with max_width 1365 gives h = 1080 * 1365 / 1920 = 767, then both sides round
// down to 1364x766. The 64-bit product cannot overflow, and a zero width never reaches the
// division. A max_width of 0 gives 0x0, which open_on rejects.
PixelSize capture_size(const SourceDisplay& display, std::uint32_t max_width) {
  PixelSize size = pixel_size(display);
  std::uint64_t w = size.width;
  std::uint64_t h = size.height;
  if (w > max_width) {
    h = h * max_width / w;
    w = max_width;
  }
  return {static_cast<std::uint32_t>(w & ~std::uint64_t{1}),
          static_cast<std::uint32_t>(h & ~std::uint64_t{1})};
}

CaptureResult<std::vector<DisplayDesc>> displays_of(ScreenSource& source) {
  auto content = shareable_content(source);
  if (!content) return std::unexpected(std::move(content.error()));
  std::vector<DisplayDesc> out;
  out.reserve(content->displays.size());
  // Counts the main display too: if that is the second of three, the others are named Display 1
  // and Display 3.
  std::uint32_t position = 0;
  for (const SourceDisplay& d : content->displays) {
    ++position;
    PixelSize px = pixel_size(d);
    DisplayDesc desc;
    desc.primary = d.id == content->main_display_id;
    desc.name = desc.primary ? std::string("Main display") : fmt::format("Display {}", position);
    desc.bounds = d.bounds;
    desc.id = d.id;
    desc.width = px.width;
    desc.height = px.height;
    desc.scale = d.point_width == 0 ? 1.0f
                                    : static_cast<float>(px.width) / static_cast<float>(d.point_width);
    out.push_back(std::move(desc));
  }
  return out;
}

CaptureResult<std::unique_ptr<Capturer>> open_on(ScreenSource& source, std::uint32_t display_id,
                                                 const CaptureOptions& options,
                                                 const SleepFn& sleep) {
  auto content = shareable_content(source);
  if (!content) return std::unexpected(std::move(content.error()));
  const std::optional<std::string> title = hidden_title();
  const std::int64_t pid = ::getpid();

  std::vector<SourceWindow> excluded;
  if (title) {
    // The privacy window may be created just before the capture is (re)opened; give it about a
    // second to show up in the platform's window list.
    auto found = [&] {
      return std::ranges::any_of(content->windows,
                                 [&](const SourceWindow& w) { return is_hidden(w, *title, pid); });
    };
    // The snapshot already taken is tested before the first pause, so a window that exists costs
    // no wait. found holds content by reference and so sees each new snapshot. After ten pauses
    // the last snapshot is used as it is.
    for (int lookup = 0; lookup < 10 && !found(); ++lookup) {
      sleep(std::chrono::milliseconds(100));
      content = shareable_content(source);
      if (!content) return std::unexpected(std::move(content.error()));
    }
    for (const SourceWindow& w : content->windows) {
      if (is_hidden(w, *title, pid)) excluded.push_back(w);
    }
  }

  // Searched after the wait, in the newest snapshot, so a display that vanished meanwhile is
  // reported as not found.
  auto it = std::ranges::find_if(content->displays,
                                 [&](const SourceDisplay& d) { return d.id == display_id; });
  if (it == content->displays.end()) {
    return std::unexpected(CaptureError::display_not_found(display_id));
  }

  StreamRequest request;
  request.display = *it;
  PixelSize size = capture_size(*it, options.max_width);
  if (size.width == 0 || size.height == 0) {
    return std::unexpected(CaptureError::backend(
        fmt::format("display {} gives an empty picture at a width of at most {}", display_id,
                    options.max_width)));
  }
  request.width = size.width;
  request.height = size.height;
  request.fps = std::max<std::uint32_t>(options.fps, 1);
  request.show_cursor = options.show_cursor;
  request.reader_paces = options.reader_paces;
  request.excluded = std::move(excluded);
  return source.open_stream(request);
}

CaptureResult<std::vector<DisplayDesc>> displays() { return displays_of(system_screen()); }

CaptureResult<std::unique_ptr<Capturer>> open(std::uint32_t display_id,
                                              const CaptureOptions& options) {
  return open_on(system_screen(), display_id, options);
}

bool permission_granted() { return system_screen().permission_granted(); }

bool request_permission() {
  ScreenSource& s = system_screen();
  return s.permission_granted() || s.request_permission();
}

// ---- frames ----

std::optional<Frame> copy_packed(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                 std::uint32_t height, std::size_t bytes_per_row) {
  const std::uint64_t w = width & ~std::uint32_t{1};
  const std::uint64_t h = height & ~std::uint32_t{1};
  const std::uint64_t row = w * 4;
  if (row > bytes_per_row) return std::nullopt;
  // For 1920x1080 at a stride of 8192 the need is 8192 * 1079 + 7680 = 8846848 bytes, 512 fewer
  // than 1080 full strides.
  if (h > 0) {
    // The last row needs only its own pixels, not a whole stride.
    const std::uint64_t need = static_cast<std::uint64_t>(bytes_per_row) * (h - 1) + row;
    if (need > pixels.size()) return std::nullopt;
  }
  Frame f;
  f.width = static_cast<std::uint32_t>(w);
  f.height = static_cast<std::uint32_t>(h);
  f.stride = static_cast<std::size_t>(row);
  f.data.resize(static_cast<std::size_t>(row * h));
  if (row == bytes_per_row) {
    std::memcpy(f.data.data(), pixels.data(), f.data.size());
  } else {
    for (std::uint64_t r = 0; r < h; ++r) {
      std::memcpy(f.data.data() + r * row, pixels.data() + r * bytes_per_row, row);
    }
  }
  return f;
}

void Slot::put(Frame frame) {
  std::optional<Frame> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    dropped = std::exchange(frame_, std::move(frame));
  }
  ready_.notify_one();
}

// The deadline is fixed once, so spurious wake-ups do not lengthen the wait. The slot is looked at
// before the clock, so a zero timeout still takes a waiting frame.
std::optional<Frame> Slot::take(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // std::exchange empties the slot; moving out of frame_ alone would leave the optional engaged,
    // and the next call would hand out a hollow frame.
    if (frame_) return std::exchange(frame_, std::nullopt);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ready_.wait_until(lock, deadline);
  }
}

}  // namespace tervalon::capture
