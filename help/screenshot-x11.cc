// X11: the root window spans every screen of the display, so one XGetImage of it is the
// whole desktop; cairo writes the PNG.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/time-stamps.h"
#include "help/screenshot.h"
#include "help/support-files.h"

namespace kelvarn::help {
namespace fs = std::filesystem;

namespace {

// Xlib's default error handler ends the process; a failed capture must only fail the
// request. The handler is process-wide, so captures take turns.
std::mutex capture_mutex;
int x_errors = 0;
int count_error(Display*, XErrorEvent*) {
  ++x_errors;
  return 0;
}

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// One colour channel scaled to 8 bits, whatever the visual's depth.
uint32_t channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  unsigned long v = (pixel & mask) >> shift_of(mask);
  unsigned long max = mask >> shift_of(mask);
  return static_cast<uint32_t>(max ? v * 255 / max : 0);
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}


bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return env_set("WAYLAND_DISPLAY") || (type && std::string_view(type) == "wayland");
}

}  // namespace

fs::path screenshot(const fs::path& support_dir) {
  // Under Wayland, DISPLAY (when set) reaches XWayland, whose root window holds none of
  // the desktop's own windows: capturing it would hand back a black picture as success.
  if (wayland_session())
    throw ScreenshotError(
        "This desktop (Wayland) doesn't let the app capture the screen. Take a screenshot with the system's own "
        "tool and attach it instead.");
  if (!env_set("DISPLAY"))
    throw ScreenshotError("There is no screen to capture on this computer - attach a picture instead.");
  std::lock_guard lock(capture_mutex);
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display)
    throw ScreenshotError("The screen could not be opened for a screenshot (display " + std::string(std::getenv("DISPLAY")) +
                          ") - attach a picture instead.");
  auto* old_handler = XSetErrorHandler(count_error);
  x_errors = 0;
  Window root = DefaultRootWindow(display.get());
  XWindowAttributes attrs{};
  XImage* image = nullptr;
  if (XGetWindowAttributes(display.get(), root, &attrs))
    image = XGetImage(display.get(), root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                      AllPlanes, ZPixmap);
  XSync(display.get(), False);
  XSetErrorHandler(old_handler);
  if (!image || x_errors)
    throw ScreenshotError("The screen could not be captured - attach a picture instead.");
  // XDestroyImage and XGetPixel are macros, so the deleter is a lambda.
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> img(image, destroy);

  const int w = img->width, h = img->height;
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), &cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw ScreenshotError("The screenshot is too large to save - attach a picture instead.");
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      unsigned long p = XGetPixel(img.get(), x, y);
      row[x] = (channel(p, img->red_mask) << 16) | (channel(p, img->green_mask) << 8) | channel(p, img->blue_mask);
    }
  }
  cairo_surface_mark_dirty(surface.get());

  fs::path file = unique_support_file(support_dir, "screenshot_" + stamp_second(), ".png");
  if (cairo_surface_write_to_png(surface.get(), file.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::error_code ec;
    fs::remove(file, ec);
    throw ScreenshotError("The screenshot could not be saved in " + support_dir.string() + ".");
  }
  return file;
}

}  // namespace kelvarn::help
