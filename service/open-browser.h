// Opening the page in the system's web browser.
#pragma once

#include <string>

namespace kelvarn::service {

// Starts the system's opener for `url` without a shell, after `delay_ms`, and returns at
// once. A missing or failing opener is not an error: the address is printed anyway. Does
// nothing when KELVARN_NO_BROWSER is set (tests and scripts).
void open_in_browser(const std::string& url, int delay_ms = 0);

}  // namespace kelvarn::service
