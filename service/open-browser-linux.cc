// The browser opener of desktop Linux: xdg-open.
#include "service/open-browser.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/process.h"

namespace kelvarn::service {

void open_in_browser(const std::string& url, int delay_ms) {
  if (const char* no = std::getenv("KELVARN_NO_BROWSER"); no && *no) return;
  std::thread([url, delay_ms] {
    try {
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ChildProcess opener({"xdg-open", url});
      // Read to the end so a chatty opener never blocks on a full pipe.
      while (opener.read_some()) {
      }
      opener.wait();
    } catch (...) {
    }
  }).detach();
}

}  // namespace kelvarn::service
