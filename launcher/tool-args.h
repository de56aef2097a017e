// Reading a tool's own command line the same way in every tool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kelvarn {

// Parses `args` (the tool's arguments, without its name) into `app`. nullopt: go on;
// otherwise the status to end the tool with (0 after --help, 2 after a usage error, whose
// message CLI11 has printed).
[[nodiscard]] std::optional<int> parse_tool_args(CLI::App& app, const std::vector<std::string>& args);

// An optional --job: fine when empty or valid; otherwise prints the STOP line and gives
// the usage status 2. A job number names folders, so a bad one must never get further.
[[nodiscard]] std::optional<int> refuse_bad_job(const std::string& job);

}  // namespace kelvarn
