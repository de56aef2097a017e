// The service on its own, without the window: for working on the page in a browser.
#pragma once

#include <ostream>

namespace kelvarn::service {

// Serves on 127.0.0.1:`port` in the foreground until interrupted. When another copy
// already answers on that port, says how to stop it and returns 1.
int dev_start(int port, std::ostream& out);

}  // namespace kelvarn::service
