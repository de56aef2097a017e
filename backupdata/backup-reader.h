// The backup reader: opens one iPhone backup folder (the <UDID> folder holding
// Manifest.plist, Manifest.db, Info.plist and Status.plist), unlocks it with the backup
// password and hands out its files by domain and relative path. Encrypted and plain
// backups open alike; file contents are decrypted as a stream, never held whole unless a
// caller asks for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvarn::backup {

// The three ways opening can fail, kept apart so callers tell them apart by type. The
// password failures deliberately do not share a base with BackupError, so a
// `catch (const BackupError&)` never swallows one of them.
struct WrongPassword : std::runtime_error {
  WrongPassword() : std::runtime_error("Wrong or missing backup password.") {}
};
struct PasswordRequired : std::runtime_error {
  PasswordRequired() : std::runtime_error("This backup is encrypted - add --password.") {}
};
// Everything else: a missing or broken file, an unreadable manifest, an unknown entry.
struct BackupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The backup has no such file, or lists it without a stored copy (a partial backup).
struct EntryMissing : BackupError {
  using BackupError::BackupError;
};
// The backup lists the file but its stored copy cannot be the file: an id that is not
// 40 hex characters, a link, FIFO or device where the copy should be, a length that is
// not the recorded one, a key that does not unwrap.
struct EntryDamaged : BackupError {
  using BackupError::BackupError;
};
// The destination could not be written (full drive, removed drive, no permission). The
// message carries the system's own reason.
struct WriteFailed : BackupError {
  using BackupError::BackupError;
};

class Backup;

// A file's key record from its archived file record: the protection class and the
// per-file key wrapped (RFC 3394, 40 bytes) with that class's key.
struct KeyRecord {
  int protection_class = 0;
  std::string wrapped_key;
};

// One value of a manifest query row.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using SqlParam = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A result row of a manifest query, columns by name in the order the query gave them.
struct ManifestRow {
  std::vector<std::string> columns;
  std::vector<SqlValue> values;
  [[nodiscard]] const SqlValue* get(std::string_view column) const;  // nullptr when absent
  [[nodiscard]] std::string text(std::string_view column) const;     // "" for null/absent
  [[nodiscard]] std::int64_t integer(std::string_view column) const;  // 0 for null/absent
};

inline constexpr int FLAG_FILE = 1;
inline constexpr int FLAG_DIRECTORY = 2;
inline constexpr int FLAG_SYMLINK = 4;

// One catalogue entry (a row of Files with its archived record decoded).
struct Entry {
  std::shared_ptr<const Backup> backup;
  std::string domain;
  std::string relative_path;
  std::string file_id;         // 40 lower-case hex: sha1("<domain>-<relative path>")
  int flags = 0;               // FLAG_FILE, FLAG_DIRECTORY, FLAG_SYMLINK
  std::int64_t size = 0;       // plain size in bytes as the record gives it
  bool size_recorded = false;  // true when the archived record was read (and so `size`)
  std::int64_t last_modified = 0;  // Unix seconds (UTC)
  std::int64_t mode = 0;       // st_mode with type bits, 0 when not recorded
  std::string target;          // symlink target, "" otherwise
  int protection_class = 0;
  std::optional<KeyRecord> key;  // encrypted backups, regular files only

  [[nodiscard]] bool is_file() const { return flags == FLAG_FILE; }
  // "2025-03-05T14:07:09+00:00": the modification time with its zone.
  [[nodiscard]] std::string last_modified_iso() const;
  // <backup folder>/<2 hex>/<file id>; may be missing for a partial backup. Empty when
  // the id is not 40 hex characters: such an id names no file of the backup.
  [[nodiscard]] std::filesystem::path stored_file() const;
  // The whole plain content in memory: for small files only (databases, plists).
  [[nodiscard]] std::string read_all() const;
  // The plain content in pieces of at most 4 MiB, in order. The stored copy is opened
  // only as a regular file inside the backup folder (no links, FIFOs or devices), and its
  // plain length must be the recorded size. Throws EntryMissing or EntryDamaged; a sink's
  // own exception passes through unchanged.
  void read_stream(const std::function<void(std::string_view)>& sink) const;
};

// Info.plist values the program shows.
struct DeviceInfo {
  std::string device_name;
  std::string product_type;
  std::string product_version;
  std::optional<std::int64_t> last_backup_date;  // Unix seconds
};

class Backup : public std::enable_shared_from_this<Backup> {
 public:
  // `password` is "" when none was given. Throws WrongPassword, PasswordRequired or
  // BackupError. The decrypted manifest copy of an encrypted backup lives in the
  // reader's owner-only folder in the system's temporary folder (private-temp.h; name
  // beginning "tmp") and is removed when the handle goes, and in any case when the
  // process ends: normal exit, std::exit, an uncaught exception or a
  // terminate/interrupt/hang-up signal; a copy left by a killed process is removed at
  // the next start. The password's key is derived once per process and keybag: opening
  // the same backup again with the same password does not derive it again.
  static std::shared_ptr<Backup> open(const std::filesystem::path& folder, const std::string& password);

  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // The device UDID: Info.plist "Unique Identifier"/"Target Identifier", else the
  // Manifest.plist lockdown copy, else the folder name.
  [[nodiscard]] const std::string& udid() const { return udid_; }
  [[nodiscard]] bool encrypted() const { return encrypted_; }
  [[nodiscard]] const DeviceInfo& info() const { return info_; }

  // The plain file written to `destination` (missing folders made), streamed, through a
  // "<name>.part" file renamed at the end. Throws EntryMissing when the backup has no
  // such regular file, EntryDamaged when its copy is damaged, WriteFailed when the
  // destination cannot be written.
  void extract(std::string_view domain, std::string_view relative_path,
               const std::filesystem::path& destination) const;
  void extract(const Entry& entry, const std::filesystem::path& destination) const;

  // A query on table Files (columns fileID, domain, relativePath, flags, file), with
  // "?" parameters. Safe from several threads: queries are serialised on the reader's
  // own connection. Throws BackupError on bad SQL.
  [[nodiscard]] std::vector<ManifestRow> query(std::string_view sql, const std::vector<SqlParam>& params = {}) const;

  // A row holding at least fileID, domain, relativePath, flags and file.
  [[nodiscard]] Entry row_to_entry(const ManifestRow& row) const;
  // Throws BackupError for an unknown id.
  [[nodiscard]] Entry entry_by_id(std::string_view file_id) const;
  [[nodiscard]] std::optional<Entry> find(std::string_view domain, std::string_view relative_path) const;
  // Every entry of `domain` (all domains when empty), regular files only when asked.
  [[nodiscard]] std::vector<Entry> entries(std::string_view domain = {}, bool files_only = false) const;

  // The class key unwrapped from the keybag; throws BackupError when the class has none
  // (or the backup is not encrypted).
  [[nodiscard]] std::string class_key(int protection_class) const;
  // The per-file key of an entry (unwrapped with its class key); "" for a plain backup.
  [[nodiscard]] std::string file_key(const Entry& entry) const;

  // The manifest database the reader works on: the decrypted copy for an encrypted
  // backup, the backup's own Manifest.db otherwise (open it read-only).
  [[nodiscard]] const std::filesystem::path& manifest_copy() const { return manifest_path_; }
  // True when manifest_copy() is a temporary decrypted copy that the reader owns.
  [[nodiscard]] bool manifest_is_copy() const { return manifest_is_copy_; }

  struct State;  // opaque to callers

 private:
  Backup();
  std::filesystem::path folder_;
  std::string udid_;
  bool encrypted_ = false;
  DeviceInfo info_;
  std::filesystem::path manifest_path_;
  bool manifest_is_copy_ = false;
  std::unique_ptr<State> state_;
};

// Convenience: Backup::open.
inline std::shared_ptr<Backup> open_backup_folder(const std::filesystem::path& folder, const std::string& password) {
  return Backup::open(folder, password);
}

}  // namespace kelvarn::backup
