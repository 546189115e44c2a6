#pragma once

#include <memory>

#include "tervalon/capture/screen_source.h"

namespace tervalon::capture::mutter {

// The screen layer of a GNOME Wayland session: displays from mutter's display configuration,
// frames from the screen-cast streams of the shared remote-desktop session, read through
// PipeWire. Mutter reports no changed regions, so the layer compares each picture with the last
// and a still screen gives no frame. No window list: nothing can be left out of the picture.
class MutterScreen final : public ScreenSource {
 public:
  bool permission_granted() override { return true; }
  bool request_permission() override { return true; }
  CaptureResult<ScreenContent> content() override;
  CaptureResult<std::unique_ptr<Capturer>> open_stream(const StreamRequest& request) override;
};

}  // namespace tervalon::capture::mutter
