#pragma once

#include <memory>

#include "tervalon/base/error.h"
#include "tervalon/clipboard/pasteboard.h"

namespace tervalon::clipboard {

// The clipboard of a GNOME Wayland session through the shared remote-desktop session's
// selection: text (text/plain;charset=utf-8, UTF8_STRING, text/plain), images (image/png; read
// also image/tiff) and file lists (text/uri-list, x-special/gnome-copied-files), both ways and
// while Tervalon has no focus. Mutter asks for offered content on the session's own thread.
Result<std::unique_ptr<Pasteboard>> mutter_pasteboard();

}  // namespace tervalon::clipboard
