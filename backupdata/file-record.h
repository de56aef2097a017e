// The archived file record in the `file` column of Manifest.db: an NSKeyedArchiver
// binary plist of an MBFile object (size, mode, times, protection class, wrapped key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarn::backup {

struct FileRecord {
  std::string relative_path;
  std::int64_t size = 0;
  std::int64_t mode = 0;
  std::int64_t last_modified = 0;  // Unix seconds
  std::int64_t last_status_change = 0;
  std::int64_t birth = 0;
  std::int64_t inode = 0;
  std::int64_t user_id = 501;
  std::int64_t group_id = 501;
  int protection_class = 0;
  std::optional<std::string> encryption_key;  // 44 bytes: LE32 class + 40-byte wrapped key
  std::string target;                          // symlinks
};

// Throws std::runtime_error when the bytes are not an archived file record. References
// are followed wherever the archive uses them (also for the key's data).
FileRecord parse_file_record(std::string_view archive);

// The binary plist the device writes, in the device's object order.
std::string build_file_record(const FileRecord& record);

}  // namespace kelvarn::backup
