#pragma once

// The monitors as the X server lists them, apart from gtk_app.cpp because Xlib's headers
// redefine `Status`.

#include <optional>
#include <vector>

#include "ui_host/app.h"

typedef struct _GdkDisplay GdkDisplay;

namespace tervalon::desktop {

// The X server's RandR monitors in its order, in physical pixels, each with `scale`; nothing
// when the display is not X or the server lists no monitors (RandR before 1.5).
std::optional<std::vector<Monitor>> x11_monitors(GdkDisplay* display, double scale);

}  // namespace tervalon::desktop
