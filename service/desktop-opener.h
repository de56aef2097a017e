// Handing a folder, a file or a web address to the desktop: the file browser or the
// default browser (xdg-open on Linux, `open` on macOS, the shell's default action on
// Windows). Tests put a recorder in its place, so nothing is really opened.
#pragma once

#include <functional>
#include <string>

namespace kelvarn::service {

using DesktopOpener = std::function<void(const std::string& target)>;

// Opens `target` (a resolved path or an https address) and returns at once.
void open_on_desktop(const std::string& target);

// Replaces the opener; returns the one that was in place.
DesktopOpener set_desktop_opener(DesktopOpener opener);

}  // namespace kelvarn::service
