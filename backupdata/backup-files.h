// What the exporters need from an opened backup: its identity and its files by domain
// and relative path. The opened backup reader stands behind it (backup-discovery.cc);
// keeping the exporters on this small surface lets the Manage session and the save tool
// hand them the same backup they already hold open.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvarn::exports {

class BackupFiles {
 public:
  virtual ~BackupFiles() = default;
  // The device UDID the backup belongs to.
  [[nodiscard]] virtual std::string udid() const = 0;
  // Writes the plain file to `dest`, making missing folders. Throws when the backup has
  // no such file or it cannot be decrypted.
  virtual void extract(std::string_view domain, std::string_view relative_path,
                       const std::filesystem::path& dest) const = 0;
};

}  // namespace kelvarn::exports
