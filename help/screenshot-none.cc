// Systems without a capture sibling yet say so plainly.
#include "help/screenshot.h"

namespace kelvarn::help {

std::filesystem::path screenshot(const std::filesystem::path&) {
  throw ScreenshotError("Screenshots can't be taken on this computer yet - attach a picture instead.");
}

}  // namespace kelvarn::help
