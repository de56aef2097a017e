// Window mode's way to the native window: the platform's window module is opened from
// beside the executable when the window is about to show, so tool and device-mode
// processes never load the toolkit.
#include <dlfcn.h>

#include <iostream>

#include "launcher/data-folder.h"
#include "launcher/window.h"

namespace kelvarn {

bool run_window(const WindowSpec& spec) {
  const std::filesystem::path module = bundle_dir() / "kelvarn-window-gtk.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::cerr << "The window could not start (" << (why ? why : module.string()) << ")." << std::endl;
    return false;
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(handle, WINDOW_MODULE_ENTRY));
  if (entry == nullptr) {
    std::cerr << "The window could not start: " << module.string() << " has no window in it." << std::endl;
    ::dlclose(handle);
    return false;
  }
  WindowSpec with_icon = spec;
  if (with_icon.icon.empty()) with_icon.icon = (bundle_dir() / "logo.png").string();
  // The module stays loaded: GTK cannot be unloaded once it has started.
  return entry(&with_icon);
}

}  // namespace kelvarn
