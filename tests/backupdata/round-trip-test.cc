// What our writer stores comes back byte for byte through the reader, encrypted and
// plain, and the stored form is what an iPhone backup holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "backupdata/backup-crypto.h"
#include "backupdata/backup-reader.h"
#include "backupdata/backup-writer.h"
#include "backupdata/file-record.h"
#include "backupdata/plist-util.h"
#include "tests/support/test-support.h"

namespace kelvarn::backup {
namespace {

// The id names the backup folder and goes into the device info, so the reader's udid() can be
// compared with it.
const std::string UDID = "00008030-001A2B3C4D5E6F70";

// Options for an encrypted backup with low derivation counts, for speed; the real counts
// have their own benchmark.
WriterOptions quick_options(const std::string& password) {
  WriterOptions opt;
  opt.password = password;
  opt.dp_iterations = 100;
  opt.iterations = 10;
  return opt;
}

// Only the udid is set; the other device fields keep their defaults unless a test fills them in.
BackupDevice test_device() {
  BackupDevice dev;
  dev.udid = UDID;
  return dev;
}

namespace fs = std::filesystem;

// One file to store: its domain, its path inside that domain and the exact bytes expected back.
struct Sample {
  std::string domain, path, content;
};

// The samples are built once per process, so both parameters store the same random bytes; they
// cover an empty file, one byte, exactly one 16-byte block, a file just past one decryption piece
// and a non-ASCII name with spaces.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {"HomeDomain", "Library/SMS/sms.db", random_bytes(40000)},
      {"HomeDomain", "Library/empty.txt", ""},
      {"HomeDomain", "one", "x"},
      {"HomeDomain", "Library/block16", std::string(16, 'b')},
      {"CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG", random_bytes(DECRYPT_PIECE + 5)},
      {"AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", random_bytes(4096)},
      {"HomeDomain", "Library/Notes/ünïcødé & spaces.txt", "Grüße"},
  };
  return all;
}

// Binary mode, so stored ciphertext is compared byte for byte.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RoundTrip : public ::testing::TestWithParam<std::string> {};

// Runs once with a password (encrypted) and once with an empty one (plain).
TEST_P(RoundTrip, EveryStoredFileComesBackByteForByte) {
  const std::string password = GetParam();
  testing::TempDir dir("rt");
  fs::path folder = dir / UDID;
  BackupDevice dev = test_device();
  dev.device_name = "Shop Test";
  dev.serial_number = "F2LXK0ABCD12";
  const WriterOptions opt = quick_options(password);
  {
    BackupWriter w(folder, dev, opt);
    for (const auto& s : samples()) {
      // Contents over 100000 bytes go through add_file from a source file and smaller ones through
      // add_bytes, so the byte and file paths of the writer are both used.
      if (s.content.size() > 100000) {
        testing::write_text(dir / "src", s.content);
        w.add_file(s.domain, s.path, dir / "src", 1700000000);
      } else {
        w.add_bytes(s.domain, s.path, s.content, 1700000000);
      }
    }
    // The link is added after the files and must keep its target and have no content of its own.
    w.add_symlink("HomeDomain", "Library/link", "/var/mobile/Library/one");
    // finish() runs, and the writer is destroyed at the end of the block, before the reader opens
    // the folder.
    w.finish();
  }
  for (const char* f : {"Info.plist", "Manifest.plist", "Manifest.db", "Status.plist"})
    EXPECT_TRUE(fs::exists(folder / f)) << f;
  Plist status = read_plist_file(folder / "Status.plist");
  // A finished run marks its snapshot "finished"; the unfinished test below checks the opposite.
  EXPECT_EQ(as_string(dict_item(status.get(), "SnapshotState")), "finished");

  auto b = Backup::open(folder, password);
  EXPECT_EQ(b->encrypted(), !password.empty());
  EXPECT_EQ(b->udid(), dev.udid);
  EXPECT_EQ(b->info().device_name, "Shop Test");
  EXPECT_TRUE(b->info().last_backup_date.has_value());
  for (const auto& s : samples()) {
    auto e = b->find(s.domain, s.path);
    ASSERT_TRUE(e) << s.path;
    // The id is the SHA-1 hex of "domain-path", the same rule the real catalogue follows.
    EXPECT_EQ(e->file_id, sha1_hex(s.domain + "-" + s.path));
    EXPECT_EQ(e->size, static_cast<std::int64_t>(s.content.size()));
    EXPECT_EQ(e->last_modified, 1700000000);
    EXPECT_TRUE(e->read_all() == s.content) << s.path;
    // stored_file is the file's place in the backup folder, read here raw and not decrypted.
    std::string stored = file_text(e->stored_file());
    if (password.empty()) {
      EXPECT_TRUE(stored == s.content);
    } else {
      // Padding always adds 1 to 16 bytes up to the next multiple of 16: 0 bytes store 16, 16
      // store 32, 40000 store 40016.
      EXPECT_EQ(stored.size(), (s.content.size() / 16 + 1) * 16) << s.path;
      ASSERT_TRUE(e->key);
      // The per-file key carries the same protection class as the file's record.
      EXPECT_EQ(e->key->protection_class, e->protection_class);
      // The leak check needs at least one whole 16-byte block, so shorter contents skip it.
      if (s.content.size() >= 16) {
        EXPECT_EQ(stored.find(s.content.substr(0, 16)), std::string::npos) << s.path;
      }
    }
    // extract also takes an Entry, not only a domain and path.
    b->extract(*e, dir / "out" / e->file_id);
    EXPECT_TRUE(file_text(dir / "out" / e->file_id) == s.content);
  }
  // Parents of every file are in the catalogue as directories; the link keeps its target.
  auto lib = b->find("HomeDomain", "Library");
  // "Library" was never added, yet the writer lists it as a folder because files were stored below
  // it.
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->flags, FLAG_DIRECTORY);
  auto link = b->find("HomeDomain", "Library/link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->flags, FLAG_SYMLINK);
  EXPECT_EQ(link->target, "/var/mobile/Library/one");
  // A link has no stored content, so reading it throws.
  EXPECT_THROW(link->read_all(), BackupError);

  auto by_id = b->entry_by_id(sha1_hex("HomeDomain-one"));
  EXPECT_EQ(by_id.relative_path, "one");
  // An id that is in no row throws rather than returning an empty entry.
  EXPECT_THROW((void)b->entry_by_id(std::string(40, '0')), BackupError);
  // Values are bound to the "?" placeholders in order; flags = 1 keeps regular files only, so the
  // camera roll's folders drop out and one row remains.
  auto rows = b->query("SELECT fileID, domain, relativePath, flags, file FROM Files WHERE domain = ? AND flags = 1",
                       {std::string("CameraRollDomain")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(b->row_to_entry(rows[0]).relative_path, "Media/DCIM/100APPLE/IMG_0001.JPG");
}

// The name generator is needed because an empty parameter or one with spaces cannot be used in a
// test name.
INSTANTIATE_TEST_SUITE_P(EncryptedAndPlain, RoundTrip, ::testing::Values(std::string("s3cret pw"), std::string()),
                         [](const auto& param_info) { return param_info.param.empty() ? "plain" : "encrypted"; });

// Files given as one batch, stored on several threads, make the same catalogue as the same
// files given one by one: the same rows in the same order, folders above them included,
// the same inode numbers, and the same bytes back. A batch with a file that cannot be read
// fails whole and leaves the folders it would have listed unlisted.
TEST(WrittenBackup, ABatchListsWhatOneByOneLists) {
  testing::TempDir dir("batch");
  std::vector<BackupWriter::NewFile> files;
  std::map<std::string, std::string> content;
  for (int i = 0; i < 300; ++i) {
    // i / 40 spreads the 300 files over folders 100APPLE to 107APPLE, 40 per folder, the last
    // holding 20.
    const std::string rel = "Media/DCIM/" + std::to_string(100 + i / 40) + "APPLE/IMG_" + std::to_string(i) + ".JPG";
    const fs::path src = dir / "src" / ("f" + std::to_string(i));
    // Sizes are i*37 mod 5000, e.g. i=150 gives 550 bytes and i=0 an empty file; every file is
    // given protection class 3 and is stored unless i % 50 == 7 (i = 7, 57, ..., 257: six files
    // listed without content).
    const std::string bytes = random_bytes(static_cast<std::size_t>(i * 37 % 5000));
    testing::write_text(src, bytes);
    content[rel] = bytes;
    files.push_back({"CameraRollDomain", rel, src, 1700000000 + i, 3, i % 50 != 7});  // some listed, not stored
  }
  const WriterOptions opt = quick_options("s3cret pw");
  const BackupDevice dev = test_device();
  // Each run adds one file before and one after the 300, so the row order around the batch is
  // compared too.
  auto write = [&](const fs::path& folder, bool batch) {
    BackupWriter w(folder, dev, opt);
    w.add_bytes("HomeDomain", "Library/first", "before", 1700000000);
    // The callback gets each finished index; the checks below require exactly one call per file,
    // in rising order.
    std::vector<std::size_t> told;
    if (batch) {
      // The one-by-one branch passes the same class 3 and store flag, so batching is the only
      // difference between the two folders.
      w.add_files(files, [&](std::size_t i) { told.push_back(i); });
      EXPECT_EQ(told.size(), files.size());
      EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    } else {
      for (const auto& f : files) w.add_file(f.domain, f.relative_path, f.source, f.last_modified, 3, f.store);
    }
    w.add_bytes("HomeDomain", "Library/last", "after", 1700000000);
    w.finish();
  };
  write(dir / "one" / dev.udid, false);
  write(dir / "batch" / dev.udid, true);
  auto rows = [&](const fs::path& folder) {
    auto b = Backup::open(folder, "s3cret pw");
    std::vector<std::string> out;
    // Rows are read in insertion order, and each line includes the inode from the archived record,
    // so a different order or numbering makes the lists differ.
    for (const auto& row : b->query("SELECT fileID, domain, relativePath, flags, file FROM Files ORDER BY rowid")) {
      Entry e = b->row_to_entry(row);
      out.push_back(e.domain + "|" + e.relative_path + "|" + std::to_string(e.flags) + "|" + std::to_string(e.size) +
                    "|" + std::to_string(e.last_modified) + "|" +
                    std::to_string(parse_file_record(row.text("file")).inode));
    }
    return out;
  };
  const auto one = rows(dir / "one" / dev.udid), batch = rows(dir / "batch" / dev.udid);
  // 300 + 2 + 2 + 2 + 8 + 1 = 315: the photos, Library/first and Library/last, the two domain
  // roots, Media and Media/DCIM, the eight APPLE folders and Library.
  EXPECT_EQ(one.size(), 300u + 2 + 2 + 2 + 8 + 1);  // files, two others, two domain roots, Media, DCIM, 8 folders, Library
  EXPECT_TRUE(one == batch);
  auto b = Backup::open(dir / "batch" / dev.udid, "s3cret pw");
  for (const auto& f : files) {
    auto e = b->find(f.domain, f.relative_path);
    ASSERT_TRUE(e) << f.relative_path;
    // A file given with store false still has a row but no stored file.
    if (f.store) EXPECT_TRUE(e->read_all() == content[f.relative_path]) << f.relative_path;
    else EXPECT_FALSE(fs::exists(e->stored_file())) << f.relative_path;
  }

  // One source gone: nothing of the batch is listed, and a later file lists the folders.
  BackupWriter w(dir / "failed" / dev.udid, dev, opt);
  // The broken batch goes into a new folder, so nothing from the good runs carries over.
  auto broken = files;
  // The 151st source is missing, so the batch fails partway; none of its files or folders may stay
  // listed.
  broken[150].source = dir / "no such file";
  EXPECT_THROW(w.add_files(broken), std::exception);
  // After the failure, a single file in 100APPLE must still list all its folders, since the failed
  // batch kept none.
  w.add_file(files[0].domain, files[0].relative_path, files[0].source, files[0].last_modified);
  w.finish();
  auto f = Backup::open(dir / "failed" / dev.udid, "s3cret pw");
  // 100APPLE is listed, through files[0].
  EXPECT_TRUE(f->find("CameraRollDomain", "Media/DCIM/100APPLE"));
  // files[1] was only in the failed batch, so it is not listed.
  EXPECT_FALSE(f->find("CameraRollDomain", files[1].relative_path));
  // No later file lies in 101APPLE, so that folder stays unlisted.
  EXPECT_FALSE(f->find("CameraRollDomain", "Media/DCIM/101APPLE"));
}

TEST(WrittenBackup, EveryFolderIsListedOnceWhateverTheOrderOfItsFiles) {
  // Files going back and forth between folders and domains, one by one and in a batch;
  // after a failed batch, a file in that batch's folder still lists its folders.
  testing::TempDir dir("folders");
  const fs::path src = dir / "src";
  testing::write_text(src, "content");
  // The order switches domain and folder and comes back to x after y, so a folder seen earlier
  // must not be listed again when one of its files comes later.
  const std::vector<std::pair<std::string, std::string>> order{
      {"AppDomain-a", "x/1"}, {"AppDomain-b", "x/1"}, {"AppDomain-a", "x/2"},   {"AppDomain-a", "y/1"},
      {"AppDomain-a", "x/3"}, {"AppDomain-a", "x/z/1"}, {"AppDomain-a", "top"}, {"AppDomain-b", "x/2"}};
  const WriterOptions opt = quick_options("pw");
  const BackupDevice dev = test_device();
  auto folders = [](const fs::path& folder) {
    std::multiset<std::string> out;
    auto b = Backup::open(folder, "pw");
    for (const auto& row : b->query("SELECT domain, relativePath FROM Files WHERE flags = 2"))
      out.insert(row.text("domain") + "|" + row.text("relativePath"));
    return out;
  };
  // A domain root is the row with an empty relativePath; x/z is listed along with x, and "top"
  // adds no folder.
  const std::multiset<std::string> expected{"AppDomain-a|",  "AppDomain-a|x", "AppDomain-a|x/z",
                                            "AppDomain-a|y", "AppDomain-b|",  "AppDomain-b|x"};
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "one by one");
    const fs::path folder = dir / (batch ? "batch" : "one") / dev.udid;
    BackupWriter w(folder, dev, opt);
    std::vector<BackupWriter::NewFile> files;
    for (const auto& [domain, rel] : order) files.push_back({domain, rel, src, 1700000000, 3, true});
    // The same files go in as one batch or one by one, and both must give the same folder rows.
    if (batch) w.add_files(files);
    else
      for (const auto& f : files) w.add_file(f.domain, f.relative_path, f.source, f.last_modified);
    w.finish();
    EXPECT_EQ(folders(folder), expected);
  }
  const fs::path folder = dir / "failed" / dev.udid;
  BackupWriter w(folder, dev, opt);
  // The batch fails on its second file, and the folder x of its first file must not be kept
  // either.
  EXPECT_THROW(w.add_files({{"AppDomain-a", "x/1", src, 1700000000, 3, true},
                            {"AppDomain-a", "x/2", dir / "no such file", 1700000000, 3, true}}),
               std::exception);
  // This single file alone lists the domain root and x, once each.
  w.add_file("AppDomain-a", "x/3", src, 1700000000);
  w.finish();
  EXPECT_EQ(folders(folder), (std::multiset<std::string>{"AppDomain-a|", "AppDomain-a|x"}));
}

TEST(WrittenBackup, WrongPasswordAndDamageAreTold) {
  testing::TempDir dir("rt");
  fs::path folder = dir / "udid";
  const WriterOptions opt = quick_options("right");
  {
    BackupWriter w(folder, BackupDevice{}, opt);
    w.add_bytes("HomeDomain", "a.txt", "hello", 1);
    w.finish();
  }
  // A wrong password and an empty one throw different types.
  EXPECT_THROW((void)Backup::open(folder, "wrong"), WrongPassword);
  EXPECT_THROW((void)Backup::open(folder, ""), PasswordRequired);
  // A stored file that went missing fails its read with a clear error, not garbage.
  auto b = Backup::open(folder, "right");
  auto e = b->find("HomeDomain", "a.txt");
  ASSERT_TRUE(e);
  // Removing a stored file leaves its row in place, so only the read can notice it is gone.
  fs::remove(e->stored_file());
  EXPECT_THROW(e->read_all(), BackupError);
  // A catalogue that is not the database fails as "any other error".
  testing::write_text(folder / "Manifest.db", std::string(4096, 'z'));
  // 4096 'z' bytes are not an SQLite database, so opening fails with the general BackupError, not
  // a password error.
  EXPECT_THROW((void)Backup::open(folder, "right"), BackupError);
}

TEST(WrittenBackup, UnfinishedRunIsNotMarkedFinished) {
  testing::TempDir dir("rt");
  fs::path folder = dir / "udid";
  {
    BackupWriter w(folder, BackupDevice{}, WriterOptions{});
    // The writer leaves scope without finish(), as a cancelled run does.
    w.add_bytes("HomeDomain", "a.txt", "hello", 1);
    // dropped without finish(), as a cancelled run
  }
  Plist status = read_plist_file(folder / "Status.plist");
  // value_or("") also lets a missing SnapshotState count as not finished.
  EXPECT_NE(as_string(dict_item(status.get(), "SnapshotState")).value_or(""), "finished");
  // Manifest.db appears only when finish() runs, so an interrupted run leaves no catalogue.
  EXPECT_FALSE(fs::exists(folder / "Manifest.db"));
}

}  // namespace
}  // namespace kelvarn::backup
