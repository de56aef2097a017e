// The shared start of every tool that reads a job's backup: find the newest backup of the
// job on any reachable data-folder root, open it with the backup password, and copy the
// databases it needs into a work folder. Also the common frame of the three export tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backupdata/backup-files.h"
#include "backupdata/messages-export.h"

namespace kelvarn::backup {
class Backup;
}

namespace kelvarn::exports {

// Ends a tool with `status` after its message was printed.
struct ToolExit {
  int status;
};

// The <UDID> folder to open: `backup` (or the first sub-folder with a Manifest.plist)
// when given, else the newest backup of `job` on any root. Prints why and throws
// ToolExit{2} when there is none (including when it is only in the cloud).
[[nodiscard]] std::filesystem::path find_backup_dir(const std::optional<std::string>& job,
                                                    const std::optional<std::string>& backup);

// The opened backup, or nothing after printing "Wrong or missing backup password." or
// "This backup is encrypted - add --password.". Other failures propagate.
[[nodiscard]] std::shared_ptr<backup::Backup> open_backup(const std::filesystem::path& folder,
                                                          const std::optional<std::string>& password);

// The exporters' view of an opened backup.
[[nodiscard]] std::unique_ptr<BackupFiles> backup_files(std::shared_ptr<backup::Backup> backup);

// Copies a database with its -wal and -shm companions (when the backup has them) into
// `dest_dir`; returns the copied database. A missing database throws.
std::filesystem::path extract_sqlite(const BackupFiles& backup, std::string_view domain,
                                     std::string_view relative_path, const std::filesystem::path& dest_dir);

// The contact lookup from the backup's address book, copied into `work` and removed
// again; an empty lookup when the book is missing or unreadable (names then fall back to
// the raw numbers and addresses).
[[nodiscard]] ContactLookup backup_contact_lookup(const BackupFiles& backup, const std::filesystem::path& work);

// Throws backup::WriteFailed when `folder` (an export's result folder) is gone: a drive
// pulled out or a folder deleted while the export runs. Writers call it before writing,
// so that a vanished folder is never made again piece by piece.
void require_folder(const std::filesystem::path& folder);

// Inside a catch block for a failed database copy: a write failure (full or removed
// drive) is thrown on as it is, a damaged copy as "The <label> database in this backup is
// damaged: ..." (backup::EntryDamaged); a missing database returns, for the caller's own
// "not found" text.
void rethrow_unless_missing(std::string_view label);
// Inside a catch block for one file copied into an export: write failures go on, every
// other failure (missing, damaged) returns and is counted by the caller.
void rethrow_write_failure();
// A database that was copied but cannot be read (not SQLite, truncated).
[[noreturn]] void throw_damaged(std::string_view label, const std::exception& e);

// The short name of an error's type, for "not found in this backup (<kind>)".
[[nodiscard]] std::string error_kind(const std::exception& e);

// What an export tool got from its command line and the frame.
struct ExportRun {
  std::optional<std::string> job;
  std::filesystem::path backup_dir;
  std::shared_ptr<backup::Backup> backup;
  std::unique_ptr<BackupFiles> files;
  std::filesystem::path result;
  std::chrono::system_clock::time_point start;
  LocalTime start_local;
  bool no_attachments = false;
  std::optional<std::string> chats, ids;
};

struct ExportKind {
  std::string_view kind;        // contacts, messages, whatsapp
  bool attachments_options;     // --no-attachments and --chats
  bool ids_option;              // --ids
};

// Parses the options, finds and opens the backup, makes the result folder and runs
// `body`. Usage errors and a missing backup give 2, a refused password 1.
int run_export(const std::vector<std::string>& args, const ExportKind& kind,
               const std::function<int(ExportRun&)>& body);

// Removes a folder and everything in it, errors ignored.
void remove_quietly(const std::filesystem::path& folder);

}  // namespace kelvarn::exports
