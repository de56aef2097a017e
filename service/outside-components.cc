// The connected cloud accounts from rclone, the real list of every backup on this
// computer and its drives, and the folder the open Manage session was chosen on.
#include "service/outside-components.h"

#include "backupdata/manage-session.h"
#include "backupdata/older-backups.h"
#include "tools/cloud/cloud-accounts.h"

namespace kelvarn::service {

std::vector<CloudAccount> connected_cloud_accounts() {
  std::vector<CloudAccount> out;
  for (const auto& r : cloud::remotes()) out.push_back({r.name, r.label});
  return out;
}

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
