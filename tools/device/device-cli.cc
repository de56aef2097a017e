#include "tools/device/device-cli.h"

#include <functional>
#include <iostream>
#include <string_view>

namespace kelvarn::device {
namespace {

struct CliGroup {
  std::string_view name;
  std::string_view usage;
  std::function<int(const std::vector<std::string>&)> run;  // arguments after the group name
};

// One row per command group.
const std::vector<CliGroup>& groups() {
  static const std::vector<CliGroup> table = {};
  return table;
}

int usage() {
  std::cerr << "usage: Kelvarn --pmd <command> [options]\n";
  if (groups().empty()) std::cerr << "  (no device commands in this build)\n";
  for (const auto& g : groups()) std::cerr << "  " << g.usage << "\n";
  return 2;
}

}  // namespace

int device_cli_main(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  for (const auto& g : groups()) {
    if (g.name == args[0]) return g.run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return usage();
}

}  // namespace kelvarn::device
