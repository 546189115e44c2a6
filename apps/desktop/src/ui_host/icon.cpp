/*
 * Draws an icon in cairo on a 32-unit grid, scaled to the requested pixel size, and returns it as
 * a pixbuf with a transparent background.
 */
#include "ui_host/icon.h"

#include <cairo.h>
#include <gdk/gdk.h>

namespace tervalon::desktop {

GdkPixbuf* make_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 32.0, size / 32.0);

  // Dark circle in the middle.
  cairo_set_source_rgb(cr, 0x1d / 255.0, 0x1f / 255.0, 0x26 / 255.0);
  cairo_arc(cr, 16, 16, 6.5, 0, 2 * 3.14159265358979);
  cairo_fill(cr);

  // Two red chevrons facing each other around it.
  cairo_set_source_rgb(cr, 0xE6 / 255.0, 0x13 / 255.0, 0x26 / 255.0);
  const double left[][2] = {{10, 3}, {1, 16}, {10, 29}, {14, 26}, {7, 16}, {14, 6}};
  for (int side = 0; side < 2; ++side) {
    for (int i = 0; i < 6; ++i) {
      // The second pass mirrors x about the centre line at 16, so the tip at 1 lands on 31.
      double x = side == 0 ? left[i][0] : 32 - left[i][0];
      if (i == 0)
        cairo_move_to(cr, x, left[i][1]);
      else
        cairo_line_to(cr, x, left[i][1]);
    }
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // This copies the pixels, so the surface can be released next; the caller owns the returned
  // reference.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace tervalon::desktop
