#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tervalon/capture/screen_source.h"

namespace tervalon::capture::testing {

// A scripted screen layer: answers content() from a queue (the last answer repeats), records
// every stream request, and gives tests the mailbox of each opened stream to feed frames into.
class FakeScreen final : public ScreenSource {
 public:
  bool granted = true;          // preflight answer
  bool grant_on_request = true; // the prompt's answer

  void push_content(CaptureResult<ScreenContent> answer);
  void fail_open(CaptureError error);

  bool permission_granted() override;
  bool request_permission() override;
  CaptureResult<ScreenContent> content() override;
  CaptureResult<std::unique_ptr<Capturer>> open_stream(const StreamRequest& request) override;

  int content_calls() const;
  int permission_requests() const;
  std::vector<StreamRequest> requests() const;
  // The mailbox of the most recently opened stream.
  std::shared_ptr<Slot> last_slot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<CaptureResult<ScreenContent>> answers_;
  std::optional<CaptureError> open_error_;
  int content_calls_ = 0;
  int permission_requests_ = 0;
  std::vector<StreamRequest> requests_;
  std::shared_ptr<Slot> last_slot_;
};

// A display with a known mode.
SourceDisplay display(std::uint32_t id, Bounds bounds, PixelSize mode);

}  // namespace tervalon::capture::testing
