// The application's way to the media functions: the module beside the executable, opened
// by the first caller (a Manage preview, a voicemail conversion, a HEIC copy).
#include <dlfcn.h>

#include <iostream>

#include "backupdata/media.h"
#include "launcher/data-folder.h"

namespace kelvarn::media {

const Functions* functions() {
  static const Functions* table = [] () -> const Functions* {
    const std::filesystem::path module = bundle_dir() / "kelvarn-media.so";
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      std::cerr << "Previews and audio conversion are not available: " << (why ? why : module.string()) << std::endl;
      return nullptr;
    }
    auto entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, MODULE_ENTRY));
    if (entry == nullptr) {
      std::cerr << "Previews and audio conversion are not available: " << module.string() << " is not the media module"
                << std::endl;
      return nullptr;
    }
    // Stays loaded for the life of the process: libvips and FFmpeg keep global state.
    return entry();
  }();
  return table;
}

}  // namespace kelvarn::media
