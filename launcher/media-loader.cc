// The application's way to the media functions: the module beside the executable, opened
// by the first caller (a Manage preview, a voicemail conversion, a HEIC copy).
#include <iostream>

#include "backupdata/media.h"
#include "launcher/module-loader.h"

namespace kelvarn::media {

const Functions* functions() {
  static const Functions* table = []() -> const Functions* {
    std::string why;
    auto t = static_cast<const Functions*>(open_module("kelvarn-media.so", MODULE_ENTRY, why));
    if (t == nullptr) std::cerr << "Previews and audio conversion are not available: " << why << std::endl;
    return t;
  }();
  return table;
}

}  // namespace kelvarn::media
