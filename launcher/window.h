// The native web-view window of window mode, behind one small interface: each platform
// has its own sibling (window-gtk.cc on Linux with GTK 3 and WebKitGTK; macOS and Windows
// get theirs beside it, each built only on its own system).
//
// On Linux the window is a module beside the executable (kelvarn-window-gtk.so), opened
// only when window mode starts: GTK and WebKitGTK bring some ninety shared libraries, and
// every tool and device-mode process would otherwise load and relocate them at start.
#pragma once

#include <functional>
#include <string>

namespace kelvarn {

struct WindowSpec {
  std::string title;
  std::string url;
  int width = 1440;
  int height = 940;
  int min_width = 1100;
  int min_height = 720;
  // The window's icon (the packaged logo); empty or missing: the toolkit's default.
  std::string icon;
  // Asks the technician before the window closes.
  bool confirm_close = true;
  // Runs on the calling thread once the window has closed, before run_window returns.
  std::function<void()> on_closed;
};

// Shows `spec.url` in a native window and runs the window's event loop on the calling
// (main) thread until the window is closed; a terminate request or Ctrl+C closes it
// without asking. Returns false at once, having shown nothing, when no web-view can be
// shown here (no display, the toolkit does not start, or the window module is missing);
// the caller then falls back to the system's browser.
bool run_window(const WindowSpec& spec);

// The name the window module exports its run_window under (C linkage, found by dlsym).
inline constexpr const char* WINDOW_MODULE_ENTRY = "kelvarn_window_run";
using WindowModuleEntry = bool (*)(const WindowSpec*);

}  // namespace kelvarn
