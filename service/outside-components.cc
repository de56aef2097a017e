// The connected cloud accounts from rclone; the answers of a build without the
// older-backups search and Manage.
#include "service/outside-components.h"

#include "tools/cloud/cloud-accounts.h"

namespace kelvarn::service {

std::vector<CloudAccount> connected_cloud_accounts() {
  std::vector<CloudAccount> out;
  for (const auto& r : cloud::remotes()) out.push_back({r.name, r.label});
  return out;
}

std::vector<std::string> older_backup_paths() { return {}; }

std::optional<std::filesystem::path> manage_chosen_backup(const std::string&) { return std::nullopt; }

}  // namespace kelvarn::service
