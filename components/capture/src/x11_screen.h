#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tervalon/x11/connection.h"
#include "tervalon/capture/screen_source.h"

namespace tervalon::capture::x11 {

// The monitors of an X screen as capturable displays: RandR monitors (RandR 1.5), else the
// Xinerama screens, else the whole root window. IDs: a RandR monitor's name atom, a Xinerama
// screen's number + 1, or 1 for the root; each stays the same while the layout does.
std::vector<SourceDisplay> list_displays(tervalon::x11::Connection& c, std::uint32_t& main_id);

// This server's top-level windows with their titles and owning processes (_NET_WM_PID).
std::vector<SourceWindow> list_windows(tervalon::x11::Connection& c);

// The screen layer over one X display name (empty: $DISPLAY). Every call opens its own
// connection, so the layer is safe to use from several threads and survives a server restart.
class X11Screen final : public ScreenSource {
 public:
  explicit X11Screen(std::string display_name = {}) : name_(std::move(display_name)) {}
  bool permission_granted() override { return true; }
  bool request_permission() override { return true; }
  CaptureResult<ScreenContent> content() override;
  CaptureResult<std::unique_ptr<Capturer>> open_stream(const StreamRequest& request) override;

 private:
  std::string name_;
};

}  // namespace tervalon::capture::x11
