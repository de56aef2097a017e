// The shop's cloud accounts as rclone keeps them: finding the rclone program, listing the
// connected accounts, an account's free space, the backups in its cloud folder, and
// removing an account's stored connection. The sign-in tokens stay in rclone's own
// configuration; nothing here prints or stores them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"

namespace kelvarn::cloud {

inline constexpr std::string_view CLOUD_FOLDER = "Tamberlyn/backups";

struct Remote {
  std::string name;
  std::string type;
  std::string label;  // "Google Drive" for drive, ...; else the type, else the name
};

struct CloudBackup {
  std::string name;
  std::uint64_t size = 0;
  std::string modified;  // rclone's time text
};

// <data folder>/bin/rclone when it exists, else an rclone on the search path, else none.
[[nodiscard]] std::optional<std::filesystem::path> rclone_exe();

// Connected accounts, sorted by name; empty when rclone is missing or fails.
[[nodiscard]] std::vector<Remote> remotes();

// The account's usage object ("free", "total", "used" in bytes); empty on failure.
[[nodiscard]] Json about(const std::string& remote);

// The .tar files in the cloud folder, names descending; empty on failure.
[[nodiscard]] std::vector<CloudBackup> list_backups(const std::string& remote);

// Removes the account's stored connection; false when rclone is missing or refused.
bool disconnect(const std::string& remote);

// Whether `remote` is among the connected accounts now.
[[nodiscard]] bool remote_ok(const std::string& remote);

// "Google Drive" for rclone's storage type drive, "Dropbox", "OneDrive"; else the type,
// else the name.
[[nodiscard]] std::string label_for(const std::string& type, const std::string& name);

// A remote name as rclone allows it, so it can never be read as an option or a path.
[[nodiscard]] bool plain_name(const std::string& name);

// rclone (quiet) with `args`: its output when it ends with status 0 within `seconds`;
// nothing otherwise (a command that hangs on the network is ended).
[[nodiscard]] std::optional<std::string> run_rclone(std::vector<std::string> args, int seconds);

// The JSON in rclone's output; a notice line before it does not hide it. Null when none.
[[nodiscard]] Json parse_output(const std::string& out);

}  // namespace kelvarn::cloud
