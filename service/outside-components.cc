// The answers of a build without the cloud copy; the older backups are the real list of
// every backup on this computer and its drives, and the Manage session gives its chosen
// folder.
#include "service/outside-components.h"

#include "backupdata/manage-session.h"
#include "backupdata/older-backups.h"

namespace kelvarn::service {

std::vector<CloudAccount> connected_cloud_accounts() { return {}; }

std::vector<std::string> older_backup_paths() {
  std::vector<std::string> paths;
  for (const auto& b : exports::other_backups().backups) paths.push_back(b.path);
  return paths;
}

std::optional<std::filesystem::path> manage_chosen_backup(const std::string& job) {
  auto s = manage::current();
  if (!s || s->job != job || !s->backup_dir) return std::nullopt;
  return s->backup_dir;
}

}  // namespace kelvarn::service
