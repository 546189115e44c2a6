// The screen layer of this process: mutter's screen casts in a GNOME Wayland session, the
// RemoteDesktop portal's in another Wayland session, X11 otherwise.

#include "mutter_screen.h"
#include "tervalon/capture/screen_source.h"
#include "tervalon/wayland/mutter.h"
#include "x11_screen.h"

namespace tervalon::capture {

ScreenSource& system_screen() {
  if (wayland::system_layer() == wayland::Layer::Mutter) {
    static mutter::MutterScreen screen;
    return screen;
  }
  if (wayland::system_layer() == wayland::Layer::Portal) {
    static mutter::PortalScreen screen;
    return screen;
  }
  static x11::X11Screen screen;
  return screen;
}

}  // namespace tervalon::capture
