// The screen layer of this build: X11.

#include "tervalon/capture/screen_source.h"
#include "x11_screen.h"

namespace tervalon::capture {

ScreenSource& system_screen() {
  static x11::X11Screen screen;
  return screen;
}

}  // namespace tervalon::capture
