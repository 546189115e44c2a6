/*
 * Plays back queued content answers and hands out streams that read from an in-memory slot, so the
 * capture code can run without a real screen. Each successful open creates one slot shared by the
 * returned stream and last_slot_, which is how a frame put by a test reaches next_frame. One mutex
 * guards the queue, the counters and the recorded requests.
 */
#include "fake_screen.h"

namespace tervalon::capture::testing {
namespace {

class SlotStream final : public Capturer {
 public:
  explicit SlotStream(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  CaptureResult<std::optional<Frame>> next_frame(std::chrono::milliseconds timeout) override {
    return slot_->take(timeout);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace

void FakeScreen::push_content(CaptureResult<ScreenContent> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void FakeScreen::fail_open(CaptureError error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

bool FakeScreen::permission_granted() { return granted; }

// The answer leaves granted unchanged, so the next preflight still reports the old value.
bool FakeScreen::request_permission() {
  std::lock_guard lock(mutex_);
  ++permission_requests_;
  return grant_on_request;
}

CaptureResult<ScreenContent> FakeScreen::content() {
  std::lock_guard lock(mutex_);
  ++content_calls_;
  if (answers_.empty()) return ScreenContent{};
  // Copied, not moved, because the last answer stays queued: after pushing A and B, calls return
  // A, B, B.
  CaptureResult<ScreenContent> answer = answers_.front();
  if (answers_.size() > 1) answers_.pop_front();
  return answer;
}

CaptureResult<std::unique_ptr<Capturer>> FakeScreen::open_stream(const StreamRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the error check, so refused opens also show up in requests().
  requests_.push_back(request);
  if (open_error_) return std::unexpected(*open_error_);
  last_slot_ = std::make_shared<Slot>();
  return std::make_unique<SlotStream>(last_slot_);
}

int FakeScreen::content_calls() const {
  std::lock_guard lock(mutex_);
  return content_calls_;
}

int FakeScreen::permission_requests() const {
  std::lock_guard lock(mutex_);
  return permission_requests_;
}

std::vector<StreamRequest> FakeScreen::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::shared_ptr<Slot> FakeScreen::last_slot() const {
  std::lock_guard lock(mutex_);
  return last_slot_;
}

SourceDisplay display(std::uint32_t id, Bounds bounds, PixelSize mode) {
  SourceDisplay d;
  d.id = id;
  d.bounds = bounds;
  d.point_width = static_cast<std::uint32_t>(bounds.width);
  d.point_height = static_cast<std::uint32_t>(bounds.height);
  d.mode_size = mode;
  return d;
}

}  // namespace tervalon::capture::testing
