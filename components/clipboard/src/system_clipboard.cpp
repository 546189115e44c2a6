// The clipboard layer of this process: the GNOME remote-desktop session's in a GNOME Wayland
// session, X11 otherwise.

#include "tervalon/clipboard/mutter_pasteboard.h"
#include "tervalon/clipboard/x11_pasteboard.h"
#include "tervalon/wayland/mutter.h"

namespace tervalon::clipboard {

Result<Clipboard> open_system_clipboard() {
  auto p = wayland::system_layer() == wayland::Layer::Mutter ? mutter_pasteboard() : x11_pasteboard();
  if (!p) return fail(p.error());
  return Clipboard(std::move(*p));
}

}  // namespace tervalon::clipboard
