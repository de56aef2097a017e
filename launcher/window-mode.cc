#include "launcher/window-mode.h"

#include <iostream>

#include "launcher/child-commands.h"

namespace kelvarn {

int run_gui() {
  const int port = free_port(8765);
  std::cout << "Brevane would run at http://127.0.0.1:" << port
            << " - the window is not part of this build yet." << std::endl;
  return 0;
}

}  // namespace kelvarn
