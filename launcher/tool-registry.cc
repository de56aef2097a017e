#include "launcher/tool-registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace kelvarn {
namespace {

// Function-local so registrations from other translation units never see it unbuilt.
std::map<std::string, ToolEntry, std::less<>>& registry() {
  static std::map<std::string, ToolEntry, std::less<>> tools;
  return tools;
}

}  // namespace

bool is_tool_name(std::string_view name) {
  return std::find(TOOLS.begin(), TOOLS.end(), name) != TOOLS.end();
}

ToolEntry find_tool(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

ToolRegistration::ToolRegistration(std::string_view name, ToolEntry entry) {
  if (!is_tool_name(name)) {
    // A programming error caught at the first start of any build that has it.
    std::fprintf(stderr, "tool %.*s is not in TOOLS\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  registry()[std::string(name)] = entry;
}

}  // namespace kelvarn
