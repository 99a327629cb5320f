/*
 * Draws the logo with cairo at the pixel size asked: a rounded tile, an open ring around a dot
 * and, unless the badge is none, a disc with a sign in the lower right corner. Both public
 * functions go through draw_surface and draw, then turn the surface into PNG bytes or a GdkPixbuf.
 * Measures are fractions of the size, so the picture scales as a whole.
 */
#include <cairo.h>

#include <cmath>

#include <lockwren/platform/desktop_shell.hpp>

#include "gtk_parts.hpp"

namespace lockwren::platform {

namespace {

// 0x9A5338 splits into 0x9A, 0x53 and 0x38, which cairo gets as about 0.60, 0.33 and 0.22.
void rgb(cairo_t* cr, std::uint32_t value) {
  cairo_set_source_rgb(cr, ((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0);
}

void rounded_square(cairo_t* cr, double x, double y, double side, double radius) {
  // Without a new sub path cairo would draw a line from the current point to the first arc;
  // between the arcs that same joining line makes the straight sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + side - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// One white arrow bent along a circle, its head at the end angle.
void bent_arrow(cairo_t* cr, double cx, double cy, double r, double from, double to, double width) {
  cairo_set_line_width(cr, width);
  cairo_arc(cr, cx, cy, r, from, to);
  cairo_stroke(cr);
  const double hx = cx + r * std::cos(to);
  const double hy = cy + r * std::sin(to);
  const double tx = -std::sin(to);  // direction of travel
  const double ty = std::cos(to);
  const double head = width * 1.6;
  // The tip lies one head beyond the end of the arc and the base reaches one head to either side:
  // width 2 gives a tip 3.2 ahead and a base of 6.4.
  cairo_move_to(cr, hx + tx * head, hy + ty * head);
  cairo_line_to(cr, hx + std::cos(to) * head, hy + std::sin(to) * head);
  cairo_line_to(cr, hx - std::cos(to) * head, hy - std::sin(to) * head);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void draw(cairo_t* cr, double size, LogoBadge badge) {
  const double pad = size * 0.04;
  const double side = size - 2 * pad;
  rounded_square(cr, pad, pad, side, side * 0.22);
  rgb(cr, 0xFDFBF5);
  cairo_fill_preserve(cr);
  rgb(cr, 0xDDD5C3);
  cairo_set_line_width(cr, std::max(1.0, size * 0.04));
  cairo_stroke(cr);

  // The open ring around the dot.
  const double c = size / 2;
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  rgb(cr, 0x415531);
  cairo_set_line_width(cr, size * 0.11);
  // The y axis points down, so -M_PI / 2 is the top: the ring leaves 1.1 radians, about 63
  // degrees, open there, less what the round caps cover.
  cairo_arc(cr, c, c, size * 0.27, -M_PI / 2 + 0.55, 3 * M_PI / 2 - 0.55);
  cairo_stroke(cr);
  rgb(cr, 0x9A5338);
  cairo_arc(cr, c, c, size * 0.11, 0, 2 * M_PI);
  cairo_fill(cr);

  if (badge == LogoBadge::none) return;
  const double br = size * 0.24;
  // At size 100 the disc has radius 24 and its centre at 75, so it ends at 99, just inside the
  // edge.
  const double bx = size - br - size * 0.01;
  const double by = size - br - size * 0.01;
  rgb(cr, badge == LogoBadge::busy ? 0x415531 : badge == LogoBadge::paused ? 0x7E7869 : 0x9A5338);
  cairo_arc(cr, bx, by, br, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  const double stroke = std::max(1.0, br * 0.22);
  switch (badge) {
    case LogoBadge::busy:
      bent_arrow(cr, bx, by, br * 0.55, M_PI * 0.15, M_PI * 0.85, stroke);
      bent_arrow(cr, bx, by, br * 0.55, M_PI * 1.15, M_PI * 1.85, stroke);
      break;
    case LogoBadge::paused:
      cairo_rectangle(cr, bx - br * 0.42, by - br * 0.5, br * 0.3, br);
      cairo_rectangle(cr, bx + br * 0.12, by - br * 0.5, br * 0.3, br);
      cairo_fill(cr);
      break;
    case LogoBadge::attention:
      cairo_set_line_width(cr, stroke * 1.2);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      cairo_move_to(cr, bx, by - br * 0.55);
      cairo_line_to(cr, bx, by + br * 0.12);
      cairo_stroke(cr);
      cairo_arc(cr, bx, by + br * 0.5, stroke * 0.7, 0, 2 * M_PI);
      cairo_fill(cr);
      break;
    case LogoBadge::none: break;
  }
}

cairo_surface_t* draw_surface(int size, LogoBadge badge) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw(cr, size, badge);
  cairo_destroy(cr);
  return surface;
}

}  // namespace

tl::expected<std::vector<unsigned char>, std::string> draw_logo_png(int size, LogoBadge badge) {
  cairo_surface_t* surface = draw_surface(size, badge);
  std::vector<unsigned char> png;
  // A surface that could not be created carries its error through the drawing, and it comes out
  // here as the status.
  const cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      +[](void* out, const unsigned char* data, unsigned int length) -> cairo_status_t {
        auto* bytes = static_cast<std::vector<unsigned char>*>(out);
        bytes->insert(bytes->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return tl::unexpected(std::string(cairo_status_to_string(status)));
  return png;
}

// The pixels are copied, so the surface can go at once; the caller owns the returned reference,
// null when the conversion fails.
GdkPixbuf* logo_pixbuf(int size) {
  cairo_surface_t* surface = draw_surface(size, LogoBadge::none);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace lockwren::platform
