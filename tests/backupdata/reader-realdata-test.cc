// The reader against backups written by others: an encrypted backup from an independent
// implementation and the real catalogue of an iOS 14.3 backup.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "backupdata/backup-crypto.h"
#include "backupdata/backup-reader.h"
#include "backupdata/file-record.h"
#include "tests/support/test-support.h"

namespace kelvarn::backup {
namespace {

namespace fs = std::filesystem;

// Every sample backup sits under backups/ in the realdata folder.
fs::path realdata(const char* sub) { return testing::realdata_dir() / "backups" / sub; }

// The macro is an if statement that ends in GTEST_SKIP, which returns from the test, so a missing
// sample skips the test instead of failing it; it must stand as its own statement.
#define NEED_REALDATA(p) \
  if (!fs::exists(p)) GTEST_SKIP() << "sample folder missing: " << (p)

TEST(RealBackup, IndependentEncryptedBackupOpensAndGivesItsFileBack) {
  fs::path folder = realdata("independent-writer-encrypted-0000");
  NEED_REALDATA(folder);
  // The sample's password is the "0000" that ends its folder name.
  auto b = Backup::open(folder, "0000");
  EXPECT_TRUE(b->encrypted());
  // The sample is encrypted, so the catalogue is read from a decrypted copy rather than in place.
  EXPECT_TRUE(b->manifest_is_copy());
  auto files = b->entries({}, true);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].domain, "MyTestDomain");
  EXPECT_EQ(files[0].relative_path, "Media/Test.txt");
  EXPECT_EQ(files[0].read_all(), "Test data");

  testing::TempDir out("reader");
  // extract creates the missing folders deep/er above its destination.
  b->extract("MyTestDomain", "Media/Test.txt", out / "deep/er/Test.txt");
  std::ifstream in(out / "deep/er/Test.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Test data");
  // A path that is not in the catalogue throws BackupError and leaves no file at the destination.
  EXPECT_THROW(b->extract("MyTestDomain", "Media/Nope.txt", out / "x"), BackupError);
  EXPECT_FALSE(fs::exists(out / "x"));
}

TEST(RealBackup, WrongAndMissingPasswordsAreTheirOwnFailures) {
  fs::path folder = realdata("independent-writer-encrypted-0000");
  NEED_REALDATA(folder);
  // An empty password and a wrong one throw different exception types, each with its own message,
  // so a caller can tell "add a password" from "wrong password".
  try {
    (void)Backup::open(folder, "");
    FAIL() << "opened without a password";
  } catch (const PasswordRequired& e) {
    EXPECT_STREQ(e.what(), "This backup is encrypted - add --password.");
  }
  try {
    (void)Backup::open(folder, "1234");
    FAIL() << "opened with a wrong password";
  } catch (const WrongPassword& e) {
    EXPECT_STREQ(e.what(), "Wrong or missing backup password.");
  }
  // The folder above a backup is not a backup, so opening it fails with the general BackupError.
  EXPECT_THROW((void)Backup::open(folder.parent_path(), "0000"), BackupError);
}

TEST(RealCatalogue, EveryArchivedRecordOfARealManifestParses) {
  fs::path db_path = realdata("mvt-ios14.3-manifest") / "Manifest.db";
  NEED_REALDATA(db_path);
  sqlite3* db = nullptr;
  // With mode=ro and immutable=1, SQLite opens the sample read-only and takes no locks or journal
  // on it.
  ASSERT_EQ(sqlite3_open_v2(("file:" + db_path.string() + "?mode=ro&immutable=1").c_str(), &db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT fileID, domain, relativePath, flags, file FROM Files", -1, &st, nullptr),
            SQLITE_OK);
  int rows = 0, files = 0, with_key = 0, links = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    std::string id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    std::string domain = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    std::string rel = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    int flags = sqlite3_column_int(st, 3);
    // The record is copied by its byte length, because an archived record can contain NUL bytes.
    std::string blob(static_cast<const char*>(sqlite3_column_blob(st, 4)), static_cast<std::size_t>(sqlite3_column_bytes(st, 4)));
    FileRecord r;
    ASSERT_NO_THROW(r = parse_file_record(blob)) << domain << "/" << rel;
    EXPECT_EQ(r.relative_path, rel);
    // Each fileID is the SHA-1 hex of "domain-relativePath", e.g. ("HomeDomain", "one") hashes
    // "HomeDomain-one".
    EXPECT_EQ(sha1_hex(domain + "-" + rel), id);
    // Rows with flags 1 (regular files) and 4 (links) get extra checks; the others are checked
    // only for path and id.
    if (flags == 1) {
      ++files;
      // 0170000 masks the file-type bits of the mode, and 0100000 is a regular file.
      EXPECT_EQ(r.mode & 0170000, 0100000) << rel;
      EXPECT_GE(r.protection_class, 1);
      // Times are Unix seconds of this century, not Apple-epoch values.
      EXPECT_GT(r.last_modified, 1'000'000'000) << rel;
      if (r.encryption_key) {
        ++with_key;
        // Each wrapped key is 44 bytes, and its first byte must equal the file's protection class.
        ASSERT_EQ(r.encryption_key->size(), 44u);
        EXPECT_EQ(static_cast<unsigned char>((*r.encryption_key)[0]), r.protection_class);
      }
    }
    if (flags == 4) {
      ++links;
      EXPECT_FALSE(r.target.empty()) << rel;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // These counts belong to this one sample catalogue.
  EXPECT_EQ(rows, 3721);
  EXPECT_EQ(files, 1089);
  EXPECT_EQ(with_key, files);  // an encrypted backup: every regular file has its key
  EXPECT_EQ(links, 14);
}

}  // namespace
}  // namespace kelvarn::backup
