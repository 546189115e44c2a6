#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "tervalon/capture/screen_source.h"
#include "tervalon/wayland/mutter.h"

namespace tervalon::capture::mutter {

// Opening a screen's stream fails with this when nothing links it to the screen within 20 s.
inline constexpr std::string_view kStreamNotLinked =
    "the screen cast did not start: no PipeWire session manager linked it (is WirePlumber running?)";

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

// The screen layer through the RemoteDesktop portal: the displays are the session's streams, so
// listing them starts the session (and the desktop may ask its user first).
class PortalScreen final : public ScreenSource {
 public:
  using SessionFn = std::function<Result<std::shared_ptr<wayland::DesktopSession>>()>;
  // Default: the process's shared portal session.
  explicit PortalScreen(SessionFn session = {});
  bool permission_granted() override { return true; }
  bool request_permission() override { return true; }
  CaptureResult<ScreenContent> content() override;
  CaptureResult<std::unique_ptr<Capturer>> open_stream(const StreamRequest& request) override;

 private:
  SessionFn session_;
};

}  // namespace tervalon::capture::mutter
