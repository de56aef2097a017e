// A picture of the whole screen for a support request: support/screenshot_<stamp>.png.
// One sibling file per system: X11 on Linux; others say the screen cannot be captured.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace kelvarn::help {

// The screen could not be captured; the text tells the technician what to do instead.
class ScreenshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Captures every screen into one PNG in `support_dir` (created when missing) and gives
// its path. Throws ScreenshotError.
std::filesystem::path screenshot(const std::filesystem::path& support_dir);

}  // namespace kelvarn::help
