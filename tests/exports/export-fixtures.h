// Shared by the export tests: small SQLite fixtures written with SQL, copies of the real
// sample databases (the samples themselves are never opened for writing), counts made by
// the sqlite3 program, and a folder of files standing in for an opened backup.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "backupdata/backup-files.h"
#include "core/process.h"

namespace kelvarn::testing {

// Creates (or extends) a database by running `sql`.
void make_db(const std::filesystem::path& path, const std::string& sql);

// Copies `file` and its -wal/-shm companions into `dir`; returns the copy.
std::filesystem::path copy_with_journal(const std::filesystem::path& file, const std::filesystem::path& dir);

// One number from the sqlite3 program (an independent reader of the same file).
long long sqlite3_count(const std::filesystem::path& db, const std::string& sql);

// Whole file as bytes.
std::string slurp(const std::filesystem::path& path);

inline const std::filesystem::path CHROMIUM = "/usr/bin/chromium";

// One headless Chromium run with a fresh profile; `mode` is "--screenshot=<png>" or
// "--dump-dom".
RunResult chromium(const std::filesystem::path& page, const std::string& mode);

// A screenshot of `page` kept in artifact_dir() as `name`; fails the test when nothing
// was rendered.
void screenshot(const std::filesystem::path& page, const std::string& name);

// Files laid out as <root>/<domain>/<relative path>, as the simulated phone files them.
class FolderFiles : public exports::BackupFiles {
 public:
  explicit FolderFiles(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] std::string udid() const override { return "FOLDER"; }
  void extract(std::string_view domain, std::string_view rel, const std::filesystem::path& dest) const override;
  // Puts a file into the folder.
  void put(const std::string& domain, const std::string& rel, const std::string& bytes) const;

 private:
  std::filesystem::path root_;
};

// What the messages and WhatsApp readers keep, as sqlite3 counts it (no reactions or
// system events, no messages without text, body or attachment): the independent count
// that the export and Manage tests compare with.
inline const std::string SMS_KEPT =
    " FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID WHERE coalesce(m.associated_message_type,0)=0 "
    "AND (trim(coalesce(m.text,''))<>'' OR (instr(m.attributedBody, CAST('NSString' AS BLOB))>0 AND "
    "hex(m.attributedBody) NOT LIKE '%2B0086%' AND hex(m.attributedBody) NOT LIKE '%2B03EFBFBC86%') OR "
    "EXISTS(SELECT 1 FROM message_attachment_join a JOIN attachment t ON t.ROWID=a.attachment_id WHERE "
    "a.message_id=m.ROWID))";
inline const std::string WA_KEPT =
    " FROM ZWAMESSAGE m WHERE coalesce(ZMESSAGETYPE,0) NOT IN (6,10) AND NOT (coalesce(ZMESSAGETYPE,0)=0 AND "
    "coalesce(ZTEXT,'')='' AND NOT EXISTS(SELECT 1 FROM ZWAMEDIAITEM i WHERE i.ZMESSAGE=m.Z_PK AND "
    "coalesce(i.ZMEDIALOCALPATH,'')<>''))";

}  // namespace kelvarn::testing
