// The answers of a build without the cloud copy and Manage; the older backups are the
// real list of every backup on this computer and its drives.
#include "service/outside-components.h"

#include "backupdata/older-backups.h"

namespace kelvarn::service {

std::vector<CloudAccount> connected_cloud_accounts() { return {}; }

std::vector<std::string> older_backup_paths() {
  std::vector<std::string> paths;
  for (const auto& b : exports::other_backups().backups) paths.push_back(b.path);
  return paths;
}

std::optional<std::filesystem::path> manage_chosen_backup(const std::string&) { return std::nullopt; }

}  // namespace kelvarn::service
