// Every iPhone backup on this computer and its reachable drives: the job backups of all
// data-folder roots and the backups Finder or iTunes keep. The recovery view offers them
// and the service vets a chosen backup folder against this list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvarn::exports {

struct OlderBackup {
  std::string path;    // the <UDID> folder
  std::string source;  // "Finder / iTunes" or "Job <job folder name>"
  std::string device, model, ios;
  bool encrypted = false;
  std::string date;    // Last Backup Date as ISO 8601, "" when absent
};

struct OtherBackups {
  std::vector<OlderBackup> backups;  // newest first
  bool finder_blocked = false;       // the system refused to list a Finder backup folder
};

// The folders where Finder or iTunes keep backups here (none on this system).
[[nodiscard]] std::vector<std::filesystem::path> finder_backup_roots();

// Job backups first, then `finder_roots` (default: finder_backup_roots()).
[[nodiscard]] OtherBackups other_backups();
[[nodiscard]] OtherBackups other_backups(const std::vector<std::filesystem::path>& finder_roots);

}  // namespace kelvarn::exports
