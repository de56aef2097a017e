// Pictures of the simulated phone, drawn with cairo from a seed: wallpapers (a soft
// gradient with blurred light shapes, as iOS's own wallpapers look) and app icons (a
// rounded square with the app's initial). PNG output carries no time stamp, so the
// same seed gives the same bytes.
#include <cairo.h>

#include <cmath>
#include <stdexcept>

#include "phonesim/maker-parts.h"

namespace kelvarn::device::sim {
namespace {

struct Colour {
  double r, g, b;
};

// Each channel is below(1000)/1000, a value in 0–0.999, scaled by 0.8 and raised. Red and green
// end up in 0.15–0.949 and blue in 0.2–0.999, so no colour is near black. The list draws red, then
// green, then blue, in that order.
Colour colour(MakerRng& rng) {
  auto c = [&] { return static_cast<double>(rng.below(1000)) / 1000.0; };
  return {0.15 + 0.8 * c(), 0.15 + 0.8 * c(), 0.2 + 0.8 * c()};
}

// Cairo's write callback: it appends each chunk to the std::string passed as the closure and
// always reports success, so encoding fails only for cairo's own reasons.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Takes ownership of the surface and destroys it before checking the status. Callers must not
// touch the surface afterwards, even if this throws.
std::string png_of(cairo_surface_t* surface) {
  std::string out;
  cairo_status_t st = cairo_surface_write_to_png_stream(surface, append, &out);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot encode a PNG picture");
  return out;
}

}  // namespace

std::string wallpaper_png(int width, int height, std::uint64_t seed) {
  MakerRng rng(seed, "wallpaper");
  // RGB24 has no alpha, so the wallpaper is fully opaque. Width and height must be at least 1,
  // because the glow centres below are drawn with below(width) and below(height).
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  Colour top = colour(rng), bottom = colour(rng);
  // The gradient runs from the top-left corner to a point 0.3 of the way across the bottom edge,
  // so it slants slightly rather than running straight down.
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, width * 0.3, height);
  cairo_pattern_add_color_stop_rgb(bg, 0, top.r, top.g, top.b);
  cairo_pattern_add_color_stop_rgb(bg, 1, bottom.r, bottom.g, bottom.b);
  cairo_set_source(cr, bg);
  cairo_paint(cr);
  cairo_pattern_destroy(bg);
  for (int i = 0; i < 7; ++i) {
    double x = static_cast<double>(rng.below(static_cast<std::uint64_t>(width)));
    double y = static_cast<double>(rng.below(static_cast<std::uint64_t>(height)));
    // The radius is 0.2–0.699 of the width. At width 1000, that means 200 to 699 pixels.
    double radius = width * (0.2 + static_cast<double>(rng.below(500)) / 1000.0);
    Colour c = colour(rng);
    cairo_pattern_t* glow = cairo_pattern_create_radial(x, y, 0, x, y, radius);
    // Each glow fades from 55% opacity at its centre to fully clear at its rim, so overlapping
    // glows blend without hard edges.
    cairo_pattern_add_color_stop_rgba(glow, 0, c.r, c.g, c.b, 0.55);
    cairo_pattern_add_color_stop_rgba(glow, 1, c.r, c.g, c.b, 0);
    cairo_set_source(cr, glow);
    cairo_arc(cr, x, y, radius, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
  }
  // The context is released first. png_of then drops the last reference to the surface.
  cairo_destroy(cr);
  return png_of(surface);
}

std::string icon_png(std::string_view label, std::uint64_t seed) {
  const int size = 120;
  MakerRng rng(seed, "icon");
  // ARGB32 keeps the area outside the rounded square transparent.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  Colour a = colour(rng), b = colour(rng);
  const double r = 27;  // the home screen's corner radius at this size
  // The four quarter arcs run clockwise from the top-right corner. Cairo joins them with straight
  // edges, which traces the rounded square.
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, size);
  cairo_pattern_add_color_stop_rgb(bg, 0, a.r, a.g, a.b);
  // The lower colour is dimmed to 70%, so the icon darkens towards its base.
  cairo_pattern_add_color_stop_rgb(bg, 1, b.r * 0.7, b.g * 0.7, b.b * 0.7);
  cairo_set_source(cr, bg);
  cairo_fill(cr);
  cairo_pattern_destroy(bg);
  // Uses only the first byte of the label; an empty label shows "?".
  std::string initial = label.empty() ? "?" : std::string(1, label[0]);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 64);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, initial.c_str(), &ext);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Centres the glyph's ink box rather than its origin. Subtracting the bearings moves the pen so
  // the box lands centred. For example, a glyph with height 46 and y_bearing −46 gets y = 37 + 46
  // = 83.
  cairo_move_to(cr, (size - ext.width) / 2 - ext.x_bearing, (size - ext.height) / 2 - ext.y_bearing);
  cairo_show_text(cr, initial.c_str());
  cairo_destroy(cr);
  return png_of(surface);
}

}  // namespace kelvarn::device::sim
