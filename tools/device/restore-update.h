// `restore update` on real phones: iOS is installed by Debian's idevicerestore, run as a
// child with its output passed through. It takes a phone in normal mode to Recovery
// mode itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn::device {

struct UpdateRequest {
  std::filesystem::path ipsw;
  bool erase = false;
  std::optional<std::uint64_t> ecid;
};

// `--ipsw FILE [--erase] [--ecid N]` (N decimal or 0x hex). Throws std::invalid_argument.
[[nodiscard]] UpdateRequest parse_update_args(const std::vector<std::string>& args);

// The child's argument list: no shell, the file as an absolute path so that no name can
// pass for an option, the ECID in decimal.
[[nodiscard]] std::vector<std::string> idevicerestore_args(const UpdateRequest& request);

// Runs it, its output going straight to ours; its exit status.
int run_idevicerestore(const UpdateRequest& request);

}  // namespace kelvarn::device
