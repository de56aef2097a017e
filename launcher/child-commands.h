// How a tool and the device command line are started as child processes. Both run this
// same executable, so a development build and the packaged application behave alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvarn {

// The argument vector that starts the device command line; callers append the subcommand.
[[nodiscard]] std::vector<std::string> pmd_cmd();

// The argument vector that starts one tool; `script` is the action catalogue's script
// name, with or without an extension ("backup_phone", "backup_phone.py").
[[nodiscard]] std::vector<std::string> script_cmd(std::string_view script);

// A TCP port on 127.0.0.1 that can be bound now: `preferred` if free, else one the system
// picks; `preferred` again if neither bind works.
[[nodiscard]] int free_port(int preferred);

}  // namespace kelvarn
