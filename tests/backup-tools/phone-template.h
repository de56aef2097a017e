// Generated phones for the backup tests: one realistic phone made by kelvarn-sim per
// test program, copied into each test's own folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json-io.h"
#include "core/process.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {

struct SimPhone {
  std::filesystem::path root;   // KELVARN_SIM_PHONES
  std::filesystem::path phone;  // the phone folder
  std::string udid;
  std::string serial;
};

// A copy of a generated phone under `dir`. `used` is the maker's choice of reported used
// storage (kelvarn-sim make --used): by default what the phone really holds.
SimPhone copy_phone(const TempDir& dir, const std::string& used = "folder");

// Runs Kelvarn with the simulated phones, a ticket and `env` on top.
RunResult run_with_phone(const SimPhone& phone, const std::vector<std::string>& args,
                         std::map<std::string, std::optional<std::string>> env = {});

// The only job folder below `parent` (fails the test when there is not exactly one).
std::filesystem::path only_child(const std::filesystem::path& parent);

// Every regular file of the phone as a backup takes it: (domain, relative path) -> path.
std::map<std::pair<std::string, std::string>, std::filesystem::path> phone_files(const SimPhone& phone);

std::string slurp(const std::filesystem::path& p);

}  // namespace kelvarn::testing
