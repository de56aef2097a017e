// Copying a job's backup folder to the shop's cloud account and bringing it back, through
// rclone. Up: one pax tar streamed from the folder into `rclone rcat --size <exact>`,
// then the stored size checked before anything local may go. Down: `rclone cat` streamed
// through the tar reader into the job folder, refusing anything that would land outside
// it. The full backup calls `upload` right after a backup when asked to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn::cloud {

struct Provider {
  std::string key, label, type;
  std::vector<std::string> extra;  // options to `config create`
};

// gdrive, dropbox, onedrive.
[[nodiscard]] const Provider* find_provider(const std::string& key);

// Prints its lines; the exit status of the connect command.
int connect(const std::string& provider);

// Prints its lines; true when the copy is in the cloud and its stored size matched.
bool upload(const std::filesystem::path& job_dir, const std::string& remote, bool remove_local);

// Prints its lines; true when the newest cloud backup of `job` is back in a job folder.
bool download(const std::string& job, const std::string& remote, const std::string& dest);

// The job folder holding the newest backups/<job>_*/*/Manifest.plist, or none.
[[nodiscard]] std::optional<std::filesystem::path> latest_job_dir(const std::string& job);

}  // namespace kelvarn::cloud
