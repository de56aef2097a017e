#include "service/desktop-opener.h"

#include <mutex>

#include "service/open-browser.h"

namespace kelvarn::service {
namespace {

std::mutex opener_mutex;

DesktopOpener& opener() {
  // xdg-open started without a shell, in the background (the route never waits for it).
  static DesktopOpener current = [](const std::string& target) { open_in_browser(target, 0); };
  return current;
}

}  // namespace

void open_on_desktop(const std::string& target) {
  DesktopOpener use;
  {
    std::lock_guard lock(opener_mutex);
    use = opener();
  }
  use(target);
}

DesktopOpener set_desktop_opener(DesktopOpener replacement) {
  std::lock_guard lock(opener_mutex);
  DesktopOpener old = std::move(opener());
  opener() = std::move(replacement);
  return old;
}

}  // namespace kelvarn::service
