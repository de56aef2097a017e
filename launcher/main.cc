// Kelvarn: window mode (no mode argument), tool mode (--run <tool> ...), device mode (--pmd ...).
#include <string>
#include <vector>

#include "launcher/modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelvarn::run_main(args);
}
