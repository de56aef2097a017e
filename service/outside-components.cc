// The answers of a build without the cloud copy and the older-backups search; the Manage
// session gives its chosen folder.
#include "service/outside-components.h"

#include "backupdata/manage-session.h"

namespace kelvarn::service {

std::vector<CloudAccount> connected_cloud_accounts() { return {}; }

std::vector<std::string> older_backup_paths() { return {}; }

std::optional<std::filesystem::path> manage_chosen_backup(const std::string& job) {
  auto s = manage::current();
  if (!s || s->job != job || !s->backup_dir) return std::nullopt;
  return s->backup_dir;
}

}  // namespace kelvarn::service
