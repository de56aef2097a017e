// The answers of a build without the cloud copy, the older-backups search and Manage.
#include "service/outside-components.h"

namespace kelvarn::service {

std::vector<CloudAccount> connected_cloud_accounts() { return {}; }

std::vector<std::string> older_backup_paths() { return {}; }

std::optional<std::filesystem::path> manage_chosen_backup(const std::string&) { return std::nullopt; }

}  // namespace kelvarn::service
