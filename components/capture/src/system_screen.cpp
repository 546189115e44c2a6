// The screen layer of a build without a platform capture backend: nothing can be listed or
// opened, and callers get the final Unsupported error. The platform backend replaces this file.

#include "tervalon/capture/screen_source.h"

namespace tervalon::capture {
namespace {

class NoScreen final : public ScreenSource {
 public:
  bool permission_granted() override { return true; }
  bool request_permission() override { return true; }
  CaptureResult<ScreenContent> content() override {
    return std::unexpected(CaptureError::unsupported());
  }
  CaptureResult<std::unique_ptr<Capturer>> open_stream(const StreamRequest&) override {
    return std::unexpected(CaptureError::unsupported());
  }
};

}  // namespace

ScreenSource& system_screen() {
  static NoScreen screen;
  return screen;
}

}  // namespace tervalon::capture
