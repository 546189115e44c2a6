#pragma once

// Every X header the device layers use, included in one place: Xlib defines `Status` as a
// macro, which would replace tervalon::Status in any header read after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#if __has_include(<X11/extensions/XShm.h>)
#include <X11/extensions/XShm.h>
#endif
#if __has_include(<X11/extensions/Xrandr.h>)
#include <X11/extensions/Xrandr.h>
#endif
#if __has_include(<X11/extensions/Xinerama.h>)
#include <X11/extensions/Xinerama.h>
#endif
#if __has_include(<X11/extensions/Xcomposite.h>)
#include <X11/extensions/Xcomposite.h>
#endif
#if __has_include(<X11/extensions/Xdamage.h>)
#include <X11/extensions/Xdamage.h>
#endif
#if __has_include(<X11/extensions/Xfixes.h>)
#include <X11/extensions/Xfixes.h>
#endif
#if __has_include(<X11/extensions/XTest.h>)
#include <X11/extensions/XTest.h>
#endif
#if __has_include(<X11/extensions/XInput2.h>)
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#endif

#undef Status
