// kelvarn-service: the local service alone, on its usual port.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "service/dev-start.h"
#include "service/service.h"

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  return kelvarn::service::dev_start(kelvarn::service::PORT, std::cout);
}
