// kelvarn-service: the local service alone, on its usual port, for working on the page in
// a browser. Its tasks start this same program in tool mode (and the tools start it in
// device mode), exactly as the packaged application starts itself, so every action runs
// here as it does there.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/modes.h"
#include "service/dev-start.h"
#include "service/service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (kelvarn::choose_mode(args).mode != kelvarn::Mode::window) return kelvarn::run_main(args);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  return kelvarn::service::dev_start(kelvarn::service::preferred_port(), std::cout);
}
