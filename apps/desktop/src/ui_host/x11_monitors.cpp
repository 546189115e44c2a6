/*
 * Lists the RandR monitors of an X11 display as rectangles that carry the caller's scale. It gives
 * no value when the display is null or not X11, when RandR is older than 1.5, or when no monitor
 * has a size.
 */
#include "ui_host/x11_monitors.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/extensions/Xrandr.h>

namespace tervalon::desktop {

std::optional<std::vector<Monitor>> x11_monitors(GdkDisplay* display, double scale) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  ::Display* d = gdk_x11_display_get_xdisplay(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      (major == 1 && minor < 5))
    return std::nullopt;
  std::vector<Monitor> out;
  // X errors raised by the monitor query are swallowed until the trap is popped.
  gdk_x11_display_error_trap_push(display);
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = list[i];
    if (m.width > 0 && m.height > 0) out.push_back({m.x, m.y, m.width, m.height, scale});
  }
  if (list) XRRFreeMonitors(list);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tervalon::desktop
