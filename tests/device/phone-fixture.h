// Small phone folders for the device tests, written directly (fast), and the helpers
// that run kelvarn-sim and compare folders.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json-io.h"
#include "core/process.h"

namespace kelvarn::testing {

// A trusted iPhone in normal mode with a small camera roll (hidden files, a .THMB
// folder, the same name in two folders), crash logs, three apps, contacts and pictures.
// Returns the phone folder <root>/<name>.
std::filesystem::path write_tiny_phone(const std::filesystem::path& root, const std::string& name,
                                       const std::string& udid = "00008110-000A1B2C3D4E5F60");

// Runs build/kelvarn-sim with `args`.
RunResult run_sim(const std::vector<std::string>& args);

// Relative path -> bytes of every regular file below `dir`.
std::map<std::string, std::string> file_tree(const std::filesystem::path& dir);

}  // namespace kelvarn::testing
