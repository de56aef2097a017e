// What the task runner and the catalogue need from components that live elsewhere: the
// connected cloud accounts, the list of older (iTunes/Finder) backups and the folder of an
// open Manage session. Each gives the answer of a build that has no such component yet
// (no accounts, no older backups, no session), so the checks that use them are in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/actions.h"

namespace kelvarn::service {

// Connected cloud accounts, sorted by name.
[[nodiscard]] std::vector<CloudAccount> connected_cloud_accounts();

// The `path` of every backup the older-backups list gives now.
[[nodiscard]] std::vector<std::string> older_backup_paths();

// When a Manage session is open for `job` on a chosen backup folder (an older or
// iTunes/Finder backup): that folder.
[[nodiscard]] std::optional<std::filesystem::path> manage_chosen_backup(const std::string& job);

}  // namespace kelvarn::service
