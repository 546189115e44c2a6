#pragma once

// The program's icon, drawn in code: two red angular shapes around a dark circle.

typedef struct _GdkPixbuf GdkPixbuf;

namespace tervalon::desktop {

// A new RGBA icon of size x size pixels (the caller owns the reference).
GdkPixbuf* make_icon(int size);

}  // namespace tervalon::desktop
