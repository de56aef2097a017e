// Counting WhatsApp and WhatsApp Business in a backup (chats, messages, media, the
// biggest chats), the phone a backup came from, and the comparison of the old phone's
// count with the new phone's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backupdata/backup-files.h"
#include "core/json-io.h"

namespace kelvarn::transfer {

inline constexpr const char* IOS_METHOD = "counted on the new iPhone";

// The newest backup under any of `labels` (backups/<label>_<stamp>/<UDID>/ on every
// root) whose Status.plist says "finished"; the one whose Manifest.plist changed last,
// the first found on equal times. The <UDID> folder, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> newest_finished_backup(const std::vector<std::string>& labels);

// The phone a backup folder came from, from its Info.plist: name, model, product_type,
// serial, udid (capitals, null when empty), ios; {} when Info.plist cannot be read.
[[nodiscard]] Json backup_device(const std::filesystem::path& backup_dir);

// App name -> {chats, messages, media, top} for each app whose database the backup has
// and that can be read. The databases are copied into `work` (<work>/0, <work>/1), which
// is removed again whatever happens.
[[nodiscard]] Json count_apps(const exports::BackupFiles& backup, const std::filesystem::path& work);

// An app moved when it has at least as many chats after and at least 98% of the messages.
[[nodiscard]] bool app_moved(std::int64_t chats_before, std::int64_t chats_after, std::int64_t messages_before,
                             std::int64_t messages_after);

// The check of an "after" count against the "before" count (either may be null): one
// entry per app counted before, ok only when there is an entry and every one is ok.
[[nodiscard]] Json compare_counts(const Json& before, const Json& after, const std::string& date);

}  // namespace kelvarn::transfer
