#pragma once

#include <memory>

#include "tervalon/base/error.h"
#include "tervalon/clipboard/pasteboard.h"

namespace tervalon::clipboard {

// The clipboard of a GNOME Wayland session through the shared remote-desktop session: text,
// PNG images and URI lists, also while Tervalon has no focus. Not yet the system clipboard:
// reading what a Wayland program copied is not shown to work.
Result<std::unique_ptr<Pasteboard>> mutter_pasteboard();

}  // namespace tervalon::clipboard
