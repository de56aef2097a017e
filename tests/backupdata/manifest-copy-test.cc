// The decrypted manifest copy is private and goes with the handle or the process, however
// the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "backupdata/backup-reader.h"
#include "backupdata/private-temp.h"
#include "backupdata/backup-writer.h"
#include "tests/support/test-support.h"

namespace kelvarn::backup {
namespace {

namespace fs = std::filesystem;

// Low derivation counts keep opening quick, and the password makes the backup encrypted, which is
// the case where the reader works on a copy of the manifest.
fs::path make_backup(const testing::TempDir& dir) {
  fs::path folder = dir / "udid";
  WriterOptions opt;
  opt.password = "pw";
  opt.dp_iterations = 10;
  opt.iterations = 10;
  BackupWriter w(folder, BackupDevice{}, opt);
  w.add_bytes("HomeDomain", "Library/secret.txt", "private", 1);
  w.finish();
  return folder;
}

TEST(ManifestCopy, IsOwnerOnlyInTheTempFolderAndGoesWithTheHandle) {
  testing::TempDir dir("mc");
  fs::path folder = make_backup(dir);
  fs::path copy;
  {
    // The handle lives only inside this block, so the check after the block shows whether the copy
    // went with it.
    auto b = Backup::open(folder, "pw");
    copy = b->manifest_copy();
    ASSERT_TRUE(b->manifest_is_copy());
    // One owner-only folder of ours inside the temporary folder, swept at every start.
    EXPECT_EQ(copy.parent_path(), kelvarn::backup::private_temp_dir());
    // The private folder sits directly inside the system temporary folder, one level down.
    EXPECT_EQ(copy.parent_path().parent_path(), fs::temp_directory_path());
    // lstat reports a symlink standing in the folder's place as a link, not with its target's mode
    // and owner.
    struct stat dst {};
    ASSERT_EQ(::lstat(copy.parent_path().c_str(), &dst), 0);
    EXPECT_EQ(dst.st_mode & 0777, 0700);
    EXPECT_EQ(dst.st_uid, ::getuid());
    // An rfind from position 0 returns 0 only when the file name starts with "tmp".
    EXPECT_EQ(copy.filename().string().rfind("tmp", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  EXPECT_FALSE(fs::exists(copy));
}

TEST(ManifestCopy, PlainBackupIsReadInPlaceAndNeverTouched) {
  testing::TempDir dir("mc");
  fs::path folder = dir / "udid";
  {
    BackupWriter w(folder, BackupDevice{}, WriterOptions{});
    w.add_bytes("HomeDomain", "a", "b", 1);
    w.finish();
  }
  {
    auto b = Backup::open(folder, "");
    EXPECT_FALSE(b->manifest_is_copy());
    // A plain backup's manifest_copy is the backup's own Manifest.db, which must still exist after
    // the handle is gone.
    EXPECT_EQ(b->manifest_copy(), folder / "Manifest.db");
  }
  EXPECT_TRUE(fs::exists(folder / "Manifest.db"));
}

class ProcessEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(ProcessEnd, CopyIsRemovedWhenTheProcessEnds) {
  testing::TempDir dir("mc");
  fs::path folder = make_backup(dir);
  fs::path child = testing::build_dir() / "tests" / "backupdata" / "backup_temp_child";
  // The child opens the backup, prints the copy's path as its first line, and then ends in the way
  // named by the parameter.
  ChildProcess p({child.string(), folder.string(), "pw", GetParam()});
  std::string out;
  // Reading stops at the first newline or when a 5-second read returns nothing, so a silent child
  // leaves no path and the assert below fails instead of hanging.
  while (out.find('\n') == std::string::npos) {
    auto piece = p.read_some(std::chrono::milliseconds(5000));
    if (!piece) break;
    out += *piece;
  }
  fs::path copy = out.substr(0, out.find('\n'));
  ASSERT_FALSE(copy.empty()) << out;
  // Only in "wait" is the child still running here, so only then must the copy still exist before
  // the child is terminated.
  if (GetParam() == "wait") {
    EXPECT_TRUE(fs::exists(copy));
    p.terminate();
  }
  // Drains the remaining output until a read returns nothing, before collecting the exit status.
  while (p.read_some(std::chrono::milliseconds(2000))) {
  }
  int status = p.wait();
  if (GetParam() == "wait") {
    // A child killed by a signal is reported as the negated signal number.
    EXPECT_EQ(status, -SIGTERM);
  }
  if (GetParam() == "exit") {
    EXPECT_EQ(status, 3);
  }
  // Whichever way the process ended, a signal included, no copy may be left.
  EXPECT_FALSE(fs::exists(copy)) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessEnd, ::testing::Values("return", "exit", "throw", "wait"));

}  // namespace
}  // namespace kelvarn::backup
