/*
 * Captures monitors of a Wayland desktop through PipeWire, with the session coming either from
 * mutter directly or from the portal. Either screen layer lists its monitors as SourceDisplays,
 * and open_in finds the requested display's stream and starts a PipeWireCapturer on it. From then
 * on two threads meet in the capturer: PipeWire's thread compares, scales and posts pictures into
 * the slot, while the reader paces itself and takes them in next_frame. Failures seen on the
 * stream's thread are stored as a flag and a text, which start and next_frame turn into errors.
 */
#include "mutter_screen.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tervalon/base/log.h"
#include "tervalon/wayland/mutter.h"
#include "tervalon/wayland/portal.h"
#include "x11_pixels.h"

namespace tervalon::capture::mutter {
namespace {

using Clock = std::chrono::steady_clock;

// From connecting to the screen's stream to its first format: linking takes the session manager
// a few milliseconds; a loaded machine gets a wide margin.
constexpr auto kLinkLimit = std::chrono::seconds(20);

std::shared_ptr<spdlog::logger> logger() { return log::get("capture"); }

SourceDisplay source_display(const wayland::Monitor& m) {
  SourceDisplay d;
  d.id = m.id;
  d.bounds = {double(m.x), double(m.y), double(m.width), double(m.height)};
  // Input goes to the stream in its own pixels: the display's space is its pixels.
  d.point_width = m.width;
  d.point_height = m.height;
  // Set for each display made here; PipeWireCapturer::start dereferences it without a test when it
  // proposes a size. As it equals the point size, displays_of reports a scale of 1.0.
  d.mode_size = PixelSize{m.width, m.height};
  return d;
}

// One monitor's frames through PipeWire. The stream's thread compares each picture with the last
// one kept, and only a changed picture goes to the slot, scaled to the requested size.
class PipeWireCapturer final : public Capturer {
 public:
  PipeWireCapturer(std::shared_ptr<wayland::DesktopSession> session, const wayland::Stream& stream,
                   const StreamRequest& request)
      : session_(std::move(session)), node_(stream.node_id), request_(request) {
    // 30 frames per second give 33333333 ns; a rate of 0 counts as 1 and gives a full second.
    interval_ = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(request.fps, 1));
  }

  // The loop is stopped first, which ends its thread, so no callback runs on a half-destroyed
  // object. The rest goes in reverse order of creation, as the stream needs the core and the core
  // needs the context and loop. The null tests let this clean up after a start that failed
  // half-way.
  ~PipeWireCapturer() override {
    if (loop_) pw_thread_loop_stop(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }

  // Returns once the stream is linked, has failed or kLinkLimit has passed. The loop's thread runs
  // before the connection is made, so everything from there to pw_stream_connect happens under the
  // loop's lock, and each early return in that stretch must release it. What was created by then
  // is left to the destructor.
  CaptureResult<void> start() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("tervalon-pw", nullptr);
    if (!loop_) return backend("cannot create a PipeWire loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) return backend("cannot create a PipeWire context");
    if (pw_thread_loop_start(loop_) < 0) return backend("cannot start the PipeWire thread");
    pw_thread_loop_lock(loop_);
    auto unlock = [this] { pw_thread_loop_unlock(loop_); };
    // The portal hands out a connection of its own, which shows only the session's streams.
    auto fd = session_->pipewire_fd();
    if (!fd) {
      unlock();
      return backend(fd.error().to_string());
    }
    // A negative descriptor means the session has no connection of its own to offer, and the
    // default PipeWire one is used.
    core_ = *fd >= 0 ? pw_context_connect_fd(context_, *fd, nullptr, 0)
                     : pw_context_connect(context_, nullptr, 0);
    if (!core_) {
      unlock();
      return backend("cannot connect to PipeWire");
    }
    stream_ = pw_stream_new(core_, "tervalon-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) {
      unlock();
      return backend("cannot create a PipeWire stream");
    }
    // One table serves all capturers, so it carries no object; the this pointer given to
    // pw_stream_add_listener comes back as self in each callback.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = on_state;
      e.param_changed = on_param;
      e.process = on_process;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size_default{request_.display.mode_size->width, request_.display.mode_size->height};
    spa_rectangle size_min{1, 1};
    spa_rectangle size_max{16384, 16384};
    // A frame rate of 0/1 stands for a variable rate, so pictures may come whenever the screen
    // changes; the wanted rate goes into maxFramerate as an upper limit only.
    spa_fraction rate_default{0, 1};
    spa_fraction rate_min{0, 1};
    spa_fraction rate_max{std::max<std::uint32_t>(request_.fps, 1), 1};
    const spa_pod* params[1];
    // The first entry of a choice is its default and the rest are the alternatives, hence BGRx
    // twice. Both formats take four bytes per pixel, which take() relies on when it computes rows.
    // The pod lives in the stack buffer above, which must last until pw_stream_connect returns.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate_default),
        SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_max, &rate_min, &rate_max)));
    // MAP_BUFFERS has PipeWire map the memory, so that take() finds a readable pointer in d.data.
    const int r = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node_,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    // Released before the wait below: the callbacks that report a link or a failure run under this
    // lock, and holding it would keep them from ever arriving.
    unlock();
    if (r < 0) return backend(fmt::format("cannot connect to the screen's stream: {}", spa_strerror(r)));
    // Nothing flows until the session manager links the stream to the screen's node; without
    // one the stream would wait silently for ever.
    std::unique_lock lock(error_mu_);
    // The predicate is tested before sleeping, so a link or failure that came first is not missed.
    // A failure ends the wait at once instead of using up the limit.
    if (!linked_cv_.wait_for(lock, kLinkLimit, [this] { return linked_ || failed_.load(); })) {
      return backend(std::string(kStreamNotLinked));
    }
    if (failed_.load()) return backend(error_);
    return {};
  }

  // Without reader_paces, frames are at least one interval apart. At 30 fps with the last frame 10
  // ms ago, the next is due in about 23 ms: a timeout of 20 ms sleeps it out and returns nothing,
  // leaving the slot untouched, while one of 100 ms sleeps 23 ms and then waits up to 77 ms for a
  // picture.
  CaptureResult<std::optional<Frame>> next_frame(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    if (last_ && !request_.reader_paces) {
      const auto due = *last_ + interval_;
      if (due > deadline) {
        std::this_thread::sleep_until(deadline);
        return check();
      }
      std::this_thread::sleep_until(due);
    }
    // A good check() also holds no frame, so only its error is returned here; a stored failure
    // thus comes before a picture still in the slot.
    if (auto bad = check(); !bad) return bad;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The sleep may overrun the deadline, so a negative rest is raised to zero, with which take
    // still hands over a waiting picture.
    auto f = slot_.take(std::max(left, std::chrono::milliseconds(0)));
    // Checked again because the stream or session may have ended during the wait; otherwise an
    // unchanged screen simply gives no frame.
    if (!f) return check();
    last_ = Clock::now();
    return f;
  }

  // Keeps one buffer, the latest given back. The lock is needed because the reader calls this
  // while the stream's thread may be fetching the buffer in take().
  void recycle(Frame frame) override {
    std::lock_guard lock(spare_mu_);
    spare_ = std::move(frame.data);
  }

 private:
  static std::unexpected<CaptureError> backend(std::string text) {
    return std::unexpected(CaptureError::backend(std::move(text)));
  }

  CaptureResult<std::optional<Frame>> check() {
    if (failed_.load()) {
      std::lock_guard lock(error_mu_);
      return backend(error_);
    }
    if (!session_->usable()) {
      return backend(fmt::format("the GNOME remote desktop session of display {} ended",
                                 request_.display.id));
    }
    return std::nullopt;
  }

  // The text and flag change under the mutex that start waits with, so the wake-up cannot fall
  // between its test and its sleep, and check() never reads a half-written text.
  void set_failed(std::string text) {
    {
      std::lock_guard lock(error_mu_);
      error_ = std::move(text);
      failed_ = true;
    }
    linked_cv_.notify_all();
  }

  void set_linked() {
    {
      std::lock_guard lock(error_mu_);
      if (linked_) return;
      linked_ = true;
    }
    linked_cv_.notify_all();
  }

  static void on_state(void* self, pw_stream_state, pw_stream_state state, const char* error) {
    auto* c = static_cast<PipeWireCapturer*>(self);
    logger()->debug("screen stream of node {}: {}", c->node_, pw_stream_state_as_string(state));
    if (state == PW_STREAM_STATE_ERROR) {
      c->set_failed(fmt::format("the screen's stream failed: {}", error ? error : "unknown"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && c->connected_) {
      c->set_failed("the screen's stream was closed");
    } else if (state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_PAUSED) {
      c->connected_ = true;
      if (state == PW_STREAM_STATE_STREAMING) c->set_linked();
    }
  }

  static void on_param(void* self, std::uint32_t id, const spa_pod* param) {
    auto* c = static_cast<PipeWireCapturer*>(self);
    // A null param means the format was taken away; the old size then stays until a new format
    // arrives.
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0) {
      return;
    }
    logger()->debug("screen stream of node {}: format {} {}x{}", c->node_, int(info.format),
                    info.size.width, info.size.height);
    c->width_ = info.size.width;
    c->height_ = info.size.height;
    // Forces the next picture to count as changed. The size test in take() would not notice a turn
    // from 1920x1080 to 1080x1920, as both need 8294400 bytes.
    c->last_picture_.clear();
    c->set_linked();
    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    // Only memory that the processor can read is accepted, as take() compares and copies rows with
    // memcmp and memcpy.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(c->stream_, params, 1);
  }

  static void on_process(void* self) {
    auto* c = static_cast<PipeWireCapturer*>(self);
    // Only the newest picture matters.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(c->stream_)) {
      // Each dequeued buffer must be queued again, skipped or used, or the stream would run out of
      // buffers to fill. The newest goes back only after take() has copied what it needs.
      if (newest) pw_stream_queue_buffer(c->stream_, newest);
      newest = b;
    }
    if (!newest) return;
    c->take(newest->buffer);
    pw_stream_queue_buffer(c->stream_, newest);
  }

  void take(const spa_buffer* buffer) {
    if (buffer->n_datas < 1 || width_ == 0 || height_ == 0) return;
    const spa_data& d = buffer->datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0) return;
    const std::size_t row = std::size_t{width_} * 4;
    const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : row;
    // The offset is wrapped into the buffer; the max avoids a division by zero when maxsize is 0.
    const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    // Never read past the buffer, whatever the chunk claims.
    if (stride < row || offset + stride * (height_ - 1) + row > d.maxsize) return;
    const auto* src = static_cast<const std::uint8_t*>(d.data) + offset;

    bool changed = last_picture_.size() != row * height_;
    if (changed) last_picture_.resize(row * height_);
    for (std::uint32_t y = 0; y < height_; ++y) {
      std::uint8_t* kept = last_picture_.data() + y * row;
      const std::uint8_t* now = src + y * stride;
      // Rows are compared until the first difference; from there on they are copied without
      // comparing. The rows above were equal, so last_picture_ ends up holding the whole new
      // picture either way.
      if (changed || std::memcmp(kept, now, row) != 0) {
        std::memcpy(kept, now, row);
        changed = true;
      }
    }
    if (!changed) return;  // mutter sends pictures that equal the last one
    const auto taken = Clock::now();

    Frame f;
    f.width = request_.width;
    f.height = request_.height;
    f.stride = std::size_t{f.width} * 4;
    {
      // The lock covers only the handover, not the scaling. If the spare buffer already has the
      // right size, the resize below neither allocates nor fills.
      std::lock_guard lock(spare_mu_);
      f.data = std::move(spare_);
      spare_.clear();
    }
    f.data.resize(f.stride * f.height);
    x11::scale_bgra({last_picture_.data(), width_, height_, row}, f.data.data(), f.width, f.height);
    f.captured_at = taken;
    slot_.put(std::move(f));
  }

  // Shared ownership keeps the session alive for as long as this capturer streams from it.
  std::shared_ptr<wayland::DesktopSession> session_;
  std::uint32_t node_;
  StreamRequest request_;
  std::chrono::nanoseconds interval_;
  std::optional<Clock::time_point> last_;
  Slot slot_;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};

  // The stream thread's own.
  std::uint32_t width_ = 0, height_ = 0;
  std::vector<std::uint8_t> last_picture_;
  // Becomes true at the first paused or streaming state and stays so, letting on_state tell a
  // closed stream from one not yet connected.
  bool connected_ = false;

  std::mutex spare_mu_;
  std::vector<std::uint8_t> spare_;
  // Never reset, so a failed capturer keeps returning its error. Atomic so that check() can test
  // it for each frame without taking error_mu_.
  std::atomic<bool> failed_{false};
  std::mutex error_mu_;
  std::string error_;
  bool linked_ = false;  // a format came, or the stream runs; under error_mu_
  std::condition_variable linked_cv_;
};

}  // namespace

CaptureResult<ScreenContent> MutterScreen::content() {
  auto list = wayland::monitors();
  if (!list) return std::unexpected(CaptureError::backend(list.error().to_string()));
  ScreenContent content;
  for (const auto& m : *list) {
    content.displays.push_back(source_display(m));
    // The first primary monitor wins; an id of 0 means none was found yet, and the first display
    // then stands in below.
    if (m.primary && content.main_display_id == 0) content.main_display_id = m.id;
  }
  if (content.main_display_id == 0) content.main_display_id = content.displays.front().id;
  return content;
}

namespace {

CaptureResult<std::unique_ptr<Capturer>> open_in(std::shared_ptr<wayland::DesktopSession> session,
                                                 const StreamRequest& request) {
  const wayland::Stream* stream = session->stream_of(request.display.id);
  if (!stream) return std::unexpected(CaptureError::display_not_found(request.display.id));
  if (!request.excluded.empty()) {
    logger()->warn("a Wayland session lets no program leave windows out of the picture");
  }
  auto capturer = std::make_unique<PipeWireCapturer>(std::move(session), *stream, request);
  // On failure the unique_ptr destroys the capturer, which stops and frees whatever start had set
  // up.
  if (auto started = capturer->start(); !started) return std::unexpected(started.error());
  return capturer;
}

}  // namespace

CaptureResult<std::unique_ptr<Capturer>> MutterScreen::open_stream(const StreamRequest& request) {
  auto session = wayland::MutterSession::shared();
  if (!session) return std::unexpected(CaptureError::backend(session.error().to_string()));
  return open_in(std::move(*session), request);
}

// An empty function selects the portal's shared session. The lambda names its result type because
// the portal's own session pointer has to become one to the DesktopSession base.
PortalScreen::PortalScreen(SessionFn session)
    : session_(session ? std::move(session) : [] {
        auto s = wayland::PortalSession::shared();
        if (!s) return Result<std::shared_ptr<wayland::DesktopSession>>(fail(s.error()));
        return Result<std::shared_ptr<wayland::DesktopSession>>(std::move(*s));
      }) {}

CaptureResult<ScreenContent> PortalScreen::content() {
  // The portal knows the monitors only once its session runs (and its user has allowed it).
  auto session = session_();
  if (!session) return std::unexpected(CaptureError::backend(session.error().to_string()));
  ScreenContent content;
  for (const auto& s : (*session)->streams()) content.displays.push_back(source_display(s.monitor));
  // No primary flag is consulted here: the session's first stream counts as the main display.
  content.main_display_id = content.displays.front().id;
  return content;
}

CaptureResult<std::unique_ptr<Capturer>> PortalScreen::open_stream(const StreamRequest& request) {
  auto session = session_();
  if (!session) return std::unexpected(CaptureError::backend(session.error().to_string()));
  return open_in(std::move(*session), request);
}

}  // namespace tervalon::capture::mutter
