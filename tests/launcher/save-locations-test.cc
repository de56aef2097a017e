/*
 * Tests where Kelvarn saves and finds its files. here() is always a root, and a drive adds its
 * Kelvarn folder; drives are folders under a temporary media folder named by KELVARN_DRIVE_DIRS.
 * find_all and find_job match one relative pattern in every root and return the hits in one
 * ordered list. The fixture afterwards points KELVARN_DRIVE_DIRS at test_home()/.no-drives and
 * deletes here()/backups, so later tests see neither these drives nor these backups.
 */
#include "launcher/save-locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "launcher/data-folder.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Drives are plain folders inside a folder named by KELVARN_DRIVE_DIRS.
class SaveLocations : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KELVARN_DRIVE_DIRS", media_.path().c_str(), 1); }
  void TearDown() override {
    ::setenv("KELVARN_DRIVE_DIRS", (testing::test_home() / ".no-drives").c_str(), 1);
    fs::remove_all(here() / "backups");
  }
  // A drive is only a subfolder of media_; it becomes a root only once it holds a Kelvarn folder.
  fs::path plug(const std::string& name) {
    fs::create_directories(media_ / name);
    return media_ / name;
  }
  TempDir media_{"media"};
};

// Of four files only two match: 12345_ does not start with 1234_, and Info.plist is not
// Manifest.plist. The local 20240101 hit comes first and the drive's 20240102 hit last, across
// roots.
TEST_F(SaveLocations, FindAllSortsAcrossRootsSoTheLastIsTheNewest) {
  fs::path ssd = plug("SSD");
  write_text(here() / "backups/1234_20240101_0900/UDID1/Manifest.plist", "x");
  write_text(ssd / "Kelvarn/backups/1234_20240102_0800/UDID1/Manifest.plist", "x");
  write_text(ssd / "Kelvarn/backups/12345_20240103_0800/UDID1/Manifest.plist", "x");
  write_text(ssd / "Kelvarn/backups/1234_20240104_0800/UDID1/Info.plist", "x");

  auto hits = find_all("backups/1234_*/*/Manifest.plist");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits.front(), here() / "backups/1234_20240101_0900/UDID1/Manifest.plist");
  EXPECT_EQ(hits.back(), ssd / "Kelvarn/backups/1234_20240102_0800/UDID1/Manifest.plist");

  // Character classes work in patterns: four digits then 0102 match only the 20240102 folder.
  auto classes = find_all("backups/1234_[0-9][0-9][0-9][0-9]0102_*");
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0], ssd / "Kelvarn/backups/1234_20240102_0800");
}

// JOBA_X_20240105 stays out of JOBA's hits though it starts with JOBA_, and a * in the job name is
// not a wildcard, so JOB* finds nothing.
TEST_F(SaveLocations, FindJobKeepsToTheJobAcrossRoots) {
  fs::path ssd = plug("SSD");
  write_text(here() / "backups/JOBA_20240101_0900/U/Manifest.plist", "x");
  write_text(ssd / "Kelvarn/backups/JOBA_20240102_0800/U/Manifest.plist", "x");
  // a later backup of another job whose number starts with the same text
  write_text(ssd / "Kelvarn/backups/JOBA_X_20240105_0800/U/Manifest.plist", "x");
  auto hits = find_job("backups", "JOBA", {}, "*/Manifest.plist");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits.back(), ssd / "Kelvarn/backups/JOBA_20240102_0800/U/Manifest.plist");
  EXPECT_EQ(find_job("backups", "JOBA_X", {}, "*/Manifest.plist").size(), 1u);
  auto folders = find_job("backups", "JOBA");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders.front(), here() / "backups/JOBA_20240101_0900");
  EXPECT_TRUE(find_job("backups", "JOB*").empty());
}

// Two hits with the same relative path are ordered by full path string, the smaller first.
TEST_F(SaveLocations, SameRelativePathInTwoRootsPutsTheSmallerFullPathFirst) {
  fs::path a = plug("A");
  write_text(here() / "reports/x.json", "1");
  write_text(a / "Kelvarn/reports/x.json", "2");
  auto hits = find_all("reports/*.json");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_LT(hits[0].string(), hits[1].string());
  fs::remove_all(here() / "reports");
}

// Of three drives, USB lacks a Kelvarn folder, SSD has one and RO is read-only. Volumes are listed
// by name (SSD, USB), skipping RO and the plain file, while roots holds only here() and
// SSD/Kelvarn; the superuser can write to RO, so RO is dropped before comparing.
TEST_F(SaveLocations, DriveWithoutKelvarnFolderIsOfferedButIsNoRoot) {
  fs::path usb = plug("USB");
  fs::path ssd = plug("SSD");
  fs::create_directories(ssd / "Kelvarn");
  fs::path readonly = plug("RO");
  ::chmod(readonly.c_str(), 0555);
  write_text(media_ / "not-a-folder", "x");

  Json loc = locations();
  EXPECT_EQ(loc["local"]["path"], "");
  EXPECT_EQ(loc["local"]["name"], "This computer");
  EXPECT_EQ(loc["local"]["folder"], here().string());
  EXPECT_TRUE(loc["local"].contains("free"));
  std::vector<std::string> names;
  for (auto& v : loc["volumes"]) names.push_back(v["name"]);
  if (::geteuid() == 0) names.erase(std::remove(names.begin(), names.end(), "RO"), names.end());  // root may write anywhere
  EXPECT_EQ(names, (std::vector<std::string>{"SSD", "USB"}));

  auto r = roots();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], here());
  EXPECT_EQ(r[1], ssd / "Kelvarn");
  ::chmod(readonly.c_str(), 0755);
}

// Drives are looked up on each call, so deleting the drive folder removes it from roots and
// volumes at once.
TEST_F(SaveLocations, UnpluggedDriveDropsOutAtOnce) {
  fs::path ssd = plug("SSD");
  fs::create_directories(ssd / "Kelvarn");
  EXPECT_EQ(roots().size(), 2u);
  fs::remove_all(ssd);
  EXPECT_EQ(roots().size(), 1u);
  EXPECT_TRUE(volumes().empty());
}

// An empty drive means here(); a drive path with or without a trailing Kelvarn component, or a
// trailing slash, gives the same Kelvarn/<kind> folder, and ~ expands from HOME.
TEST(BaseDir, DriveAndItsKelvarnFolderGiveTheSameFolder) {
  EXPECT_EQ(base_dir("", "backups"), here() / "backups");
  EXPECT_EQ(base_dir("/Volumes/SSD", "backups"), fs::path("/Volumes/SSD/Kelvarn/backups"));
  EXPECT_EQ(base_dir("/Volumes/SSD/Kelvarn", "backups"), fs::path("/Volumes/SSD/Kelvarn/backups"));
  EXPECT_EQ(base_dir("/Volumes/SSD/Kelvarn/", "exports"), fs::path("/Volumes/SSD/Kelvarn/exports"));
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(base_dir("~/drive", "reports"), fs::path(home) / "drive/Kelvarn/reports");
}

// Whole components are compared after resolving .. and links: here() plus "2" shares a text prefix
// but lies outside, a subfolder not yet made lies inside, and a link under exports to a temporary
// folder lies outside.
TEST(InsideRoots, WholeComponentsOnlyAndLinksResolved) {
  TempDir other("outside");
  fs::create_directories(here() / "exports/job1");
  EXPECT_TRUE(inside_roots(here()));
  EXPECT_TRUE(inside_roots(here() / "exports/job1"));
  EXPECT_TRUE(inside_roots(here() / "exports/not-yet-made"));
  fs::path sibling = here().string() + "2";
  fs::create_directories(sibling / "x");
  EXPECT_FALSE(inside_roots(sibling / "x"));
  EXPECT_FALSE(inside_roots(here() / "../"));
  EXPECT_FALSE(inside_roots(here() / "exports/../../"));
  fs::create_directory_symlink(other.path(), here() / "exports/escape");
  EXPECT_FALSE(inside_roots(here() / "exports/escape"));
  fs::remove(here() / "exports/escape");
  fs::remove_all(sibling);
}

// Skips the dot-folder, the Time Machine folder and the link to /, keeping only SSD; a missing
// volumes folder gives no candidates.
TEST(DriveRules, MacosSkipsStartupLinkHiddenAndTimeMachine) {
  TempDir vols("volumes");
  fs::create_directories(vols / "SSD");
  fs::create_directories(vols / ".timemachine");
  fs::create_directories(vols / "Backups of Mac (TimeMachine)");
  fs::create_directory_symlink("/", vols / "Macintosh HD");
  auto c = drive_rules::macos_candidates(vols.path());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].filename(), "SSD");
  EXPECT_TRUE(drive_rules::macos_candidates(vols / "missing").empty());
}

TEST(DriveRules, WindowsSkipsTheSystemDrive) {
  auto exists = [](const std::string& root) { return root == "C:\\" || root == "D:\\" || root == "F:\\"; };
  EXPECT_EQ(drive_rules::windows_candidates(nullptr, exists), (std::vector<std::string>{"D:\\", "F:\\"}));
  EXPECT_EQ(drive_rules::windows_candidates("d:", exists), (std::vector<std::string>{"C:\\", "F:\\"}));
}

// The setting is split on ':' with empty entries dropped; unset, the list starts with /media and
// /mnt. The variable is then put back to the .no-drives folder the fixture also uses.
TEST(DriveRules, LinuxParentsFollowTheSetting) {
  ::setenv("KELVARN_DRIVE_DIRS", "/a:/b::/c", 1);
  EXPECT_EQ(drive_rules::linux_drive_parents(), (std::vector<fs::path>{"/a", "/b", "/c"}));
  ::unsetenv("KELVARN_DRIVE_DIRS");
  auto system = drive_rules::linux_drive_parents();
  ASSERT_GE(system.size(), 2u);
  EXPECT_EQ(system[0], "/media");
  EXPECT_EQ(system[1], "/mnt");
  ::setenv("KELVARN_DRIVE_DIRS", (testing::test_home() / ".no-drives").c_str(), 1);
}

}  // namespace
}  // namespace kelvarn
