// The X side of the permission probes, apart because Xlib's headers redefine `Status`.

#include <string>

#include "shell/system.h"
#include "tervalon/x11/connection.h"

namespace tervalon::desktop::shell::system {

bool x11_can_read_screen(const std::string& display) {
  auto c = x11::Connection::open(display);
  if (!c) return false;
  XImage* img = XGetImage(c->get(), c->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
  bool ok = img != nullptr && c->sync_errors() == 0 && !c->lost();
  if (img) XDestroyImage(img);
  return ok;
}

bool x11_has_xtest(const std::string& display) {
  auto c = x11::Connection::open(display);
  if (!c) return false;
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(c->get(), "XTEST", &opcode, &event, &error) && !c->lost();
}

}  // namespace tervalon::desktop::shell::system
