// Writes an iPhone backup folder in the format the phone and Finder produce: Info.plist,
// Manifest.plist (with a fresh keybag when encrypted), Manifest.db, Status.plist and the
// stored files under <2 hex>/<file id>, each with its own random key. The simulated
// phone uses it for real backups; tests use it for fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backupdata/file-record.h"
#include "backupdata/keybag.h"

namespace kelvarn::backup {

// The lockdown values a backup records about its phone.
struct BackupDevice {
  std::string udid;
  std::string device_name = "iPhone";
  std::string product_type = "iPhone14,5";
  std::string product_version = "17.5";
  std::string build_version = "21F79";
  std::string serial_number;
  std::string imei;
  bool passcode_set = true;
};

// The phone's own record of its backup password: the first derivation stage only.
struct PasswordStage1 {
  std::string stage1;  // PBKDF2-HMAC-SHA256(password, dp_salt, dp_iterations), 32 bytes
  std::string dp_salt;
  std::uint32_t dp_iterations = 0;
};

struct WriterOptions {
  std::string password;  // "" for an unencrypted backup (unless `stage1` is given)
  std::optional<PasswordStage1> stage1;
  std::uint32_t dp_iterations = IOS_DPIC;
  std::uint32_t iterations = IOS_ITER;
  bool full = true;
};

class BackupWriter {
 public:
  // `folder` is the <UDID> folder; it is created, and Info.plist and a Status.plist that
  // is not "finished" are written at once (a run that stops early is never complete).
  // Stored files of an earlier backup in the folder are replaced.
  BackupWriter(std::filesystem::path folder, BackupDevice device, WriterOptions options);
  ~BackupWriter();
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;

  // A regular file copied (and encrypted) from `source` as a stream. `store` false lists
  // it in the catalogue without a stored copy, as a filtered run leaves it.
  void add_file(std::string_view domain, std::string_view relative_path, const std::filesystem::path& source,
                std::int64_t last_modified, int protection_class = 3, bool store = true);
  // Several regular files at once, the same as add_file for each in turn (the catalogue
  // lists them, and the folders above them, in this order), but stored on several
  // threads: a phone's many small files are bound by creating files, not by the cipher.
  // `stored(i)` is called for each file in order once all are stored. A failure of any
  // file is thrown once all have ended, with none of them listed.
  struct NewFile {
    std::string domain, relative_path;
    std::filesystem::path source;
    std::int64_t last_modified = 0;
    int protection_class = 3;
    bool store = true;
  };
  void add_files(const std::vector<NewFile>& files, const std::function<void(std::size_t)>& stored = {});
  void add_bytes(std::string_view domain, std::string_view relative_path, std::string_view content,
                 std::int64_t last_modified, int protection_class = 3);
  void add_directory(std::string_view domain, std::string_view relative_path, std::int64_t last_modified = 0);
  void add_symlink(std::string_view domain, std::string_view relative_path, std::string_view target,
                   std::int64_t last_modified = 0);

  // Called with bytes_written() while a large file is being stored, piece by piece.
  void on_progress(std::function<void(std::uint64_t)> progress) { progress_ = std::move(progress); }

  // Bytes of stored file content written so far (plain).
  [[nodiscard]] std::uint64_t bytes_written() const { return bytes_written_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // Writes Manifest.db and Manifest.plist, then Status.plist with `snapshot_state`
  // ("finished" only for a complete run).
  void finish(std::string_view snapshot_state = "finished");

  struct State;

 private:
  void add_row(std::string_view domain, std::string_view relative_path, int flags, const std::string& record);
  struct Row {
    std::string domain, relative_path;
    int flags = 0;
    std::string record;
  };
  // The folders above a path not listed yet: listed at once, or added to `later`.
  void ensure_parents(std::string_view domain, std::string_view relative_path, std::int64_t when,
                      std::vector<Row>* later = nullptr);
  std::string key_record(int protection_class, std::string& file_key) const;
  [[nodiscard]] std::filesystem::path stored_path(std::string_view domain, std::string_view relative_path) const;
  // A regular file's record with the next inode number.
  FileRecord new_file_record(std::string_view relative_path, std::int64_t last_modified, int protection_class);
  // Copies (and encrypts) `source` to `stored` when `store`, filling the record's size and
  // key. Touches nothing else of the writer, so several threads may call it at once.
  void store_file(const std::filesystem::path& source, const std::filesystem::path& stored, bool store, FileRecord& r,
                  const std::function<void(std::uint64_t)>& tick) const;

  std::filesystem::path folder_;
  BackupDevice device_;
  WriterOptions options_;
  std::unique_ptr<State> state_;
  std::uint64_t bytes_written_ = 0;
  std::int64_t inode_ = 1000;
  bool encrypted_ = false;
  bool finished_ = false;
  std::function<void(std::uint64_t)> progress_;
};

// Writes Status.plist alone (the device command line records a stopped run with it).
void write_status_plist(const std::filesystem::path& folder, std::string_view snapshot_state, bool full);

}  // namespace kelvarn::backup
