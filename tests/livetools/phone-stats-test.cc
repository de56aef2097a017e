// Phone statistics (camera roll, Photos library, apps, wallpaper, icons) and the
// clean-up tool.
#include "tools/device/phone-stats.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "tests/livetools/phone-fixture.h"
#include "tools/device/device-services.h"
#include "tools/device/storage-cleanup.h"

namespace kelvarn::device {
namespace {
namespace fs = std::filesystem;
using testing::SimPhones;

// The sqlite error text, when there is one, goes into the failure message. The ASSERT ends only
// this helper.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Builds a one-table database shaped like the Photos library. rows is a raw SQL VALUES list whose
// column count must match with_trash: two columns without it, three with it.
void make_library(const fs::path& path, const std::string& table, bool with_trash, const std::string& rows) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  // sqlite3_open creates the file when it is missing. The folder is made first because the open
  // needs its parent folder to exist.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE " + table + " (Z_PK INTEGER PRIMARY KEY, ZDIRECTORY TEXT, ZFILENAME TEXT" +
               (with_trash ? ", ZTRASHEDSTATE INTEGER" : "") + ")");
  exec(db, "INSERT INTO " + table + " (ZDIRECTORY, ZFILENAME" + (with_trash ? ", ZTRASHEDSTATE" : "") + ") VALUES " +
               rows);
  sqlite3_close(db);
}

TEST(MediaStats, CountsByKindWithoutDownloadingTheCameraRoll) {
  SimPhones phones;
  phones.minimal();
  // Sizes are chosen so every total can be traced. Photos are 3000+1000+500 = 4500 bytes, because
  // the lowercase .heic also counts as a photo. The single video is 9000 bytes and the .AAE counts
  // as other at 200.
  phones.write_file("media/DCIM/100APPLE/IMG_0001.HEIC", std::string(3000, 'h'));
  phones.write_file("media/DCIM/100APPLE/IMG_0002.JPG", std::string(1000, 'j'));
  phones.write_file("media/DCIM/100APPLE/IMG_0003.MOV", std::string(9000, 'm'));
  phones.write_file("media/DCIM/101APPLE/IMG_0001.heic", std::string(500, 'h'));
  phones.write_file("media/DCIM/101APPLE/IMG_0004.AAE", std::string(200, 'a'));
  // Entries from here down to folder.d are expected to count nowhere: dot folders, an AppleDouble
  // "._" file, a file without an extension and a directory.
  phones.write_file("media/DCIM/100APPLE/.THMB/IMG_0001.JPG", std::string(50, 't'));
  phones.write_file("media/DCIM/.MISC/Info.plist", std::string(50, 'p'));
  phones.write_file("media/DCIM/100APPLE/._IMG_0001.HEIC", std::string(4096, 'r'));
  phones.write_file("media/DCIM/100APPLE/NOEXT", std::string(10, 'n'));
  fs::create_directories(phones.phone() / "media/DCIM/100APPLE/folder.d");
  // Rows are matched to camera-roll files by directory and name without regard to case. A NULL
  // trash state counts as not trashed. The trashed row and the nameless row are left out, so
  // library_total is 3 and only IMG_0050 is cloud_only.
  make_library(phones.phone() / "media/PhotoData/Photos.sqlite", "ZASSET", true,
               "('DCIM/100APPLE','IMG_0001.HEIC',0),"   // on the phone
               "('DCIM/101APPLE','img_0001.HEIC',NULL),"  // on the phone (case differs), trash state unset
               "('DCIM/100APPLE','IMG_0050.HEIC',0),"   // only in iCloud
               "('DCIM/100APPLE','IMG_0060.HEIC',1),"   // in the trash: counts nowhere
               "('DCIM/100APPLE','',0)");              // no file name

  Json m = media_stats();
  EXPECT_EQ(m["photos"], 3);
  EXPECT_EQ(m["videos"], 1);
  EXPECT_EQ(m["other"], 1);
  EXPECT_EQ(m["photo_bytes"], 4500);
  EXPECT_EQ(m["video_bytes"], 9000);
  EXPECT_EQ(m["other_bytes"], 200);
  EXPECT_EQ(m["library_total"], 3);
  EXPECT_EQ(m["cloud_only"], 1);
  // largest holds every counted file, biggest first: 9000, 3000, 1000, 500, 200. That puts the
  // .AAE last, at index 4.
  ASSERT_EQ(m["largest"].size(), 5u);
  EXPECT_EQ(m["largest"][0], (Json{{"size", 9000}, {"path", "/DCIM/100APPLE/IMG_0003.MOV"}, {"name", "IMG_0003.MOV"},
                                   {"kind", "video"}}));
  EXPECT_EQ(m["largest"][4]["name"], "IMG_0004.AAE");

  // Only the library database was downloaded, never a camera-roll file.
  auto reads = phones.file_reads();
  // The log must hold exactly one read. Sizes come from listing the camera roll, never from
  // downloading a file.
  EXPECT_EQ(reads, (std::vector<std::string>{"afc /PhotoData/Photos.sqlite"}));
}

TEST(MediaStats, LibraryIsOptionalAndOlderSchemasCount) {
  SimPhones phones;
  phones.minimal();
  phones.write_file("media/DCIM/100APPLE/IMG_0001.PNG", "png");
  Json m = media_stats();
  EXPECT_EQ(m["photos"], 1);
  // With no library the keys are missing, not zero, so callers can tell "no library" from "empty
  // library".
  EXPECT_FALSE(m.contains("library_total"));
  EXPECT_FALSE(m.contains("cloud_only"));

  testing::TempDir tmp("lib");
  // The older table name has no trash column, and count_library still works on it.
  make_library(tmp / "old.sqlite", "ZGENERICASSET", false, "('DCIM/100APPLE','IMG_0001.PNG'),('DCIM/100APPLE','X.JPG')");
  // The second argument is the set of on-phone keys as lowercase "directory/name" strings. One of
  // the two rows matches, so total is 2 and cloud_only is 1 (X.JPG).
  LibraryCounts c = count_library((tmp / "old.sqlite").string(), {"dcim/100apple/img_0001.png"});
  EXPECT_EQ(c.library_total, 2);
  EXPECT_EQ(c.cloud_only, 1);
  testing::write_text(tmp / "junk.sqlite", "not a database at all, just text that is long enough");
  // A file that is not a SQLite database makes count_library throw. It does not return zero
  // counts.
  EXPECT_ANY_THROW((void)count_library((tmp / "junk.sqlite").string(), {}));
}

TEST(MediaStats, KeepsTheTwentyFiveLargest) {
  LargestFiles largest;
  // Offers sizes 10 to 300 in steps of 10. Only the 25 largest, 60 to 300, stay kept.
  for (int i = 1; i <= 30; ++i) largest.offer(static_cast<std::uint64_t>(i * 10), "/DCIM/f" + std::to_string(i), "photo");
  largest.offer(60, "/DCIM/tie-with-smallest", "photo");  // not strictly larger than the smallest kept (60)
  // An equal-largest entry is accepted and pushes out the kept 60. The list becomes 300, 300, 290
  // … 70, which is 25 entries ending at 70.
  largest.offer(300, "/DCIM/z-equal-largest", "video");
  Json out = largest.sorted();
  ASSERT_EQ(out.size(), 25u);
  // For equal sizes, "/DCIM/z-equal-largest" sorts before "/DCIM/f30" because ties are ordered by
  // path descending.
  EXPECT_EQ(out[0]["path"], "/DCIM/z-equal-largest");  // same size: path descending
  EXPECT_EQ(out[1]["path"], "/DCIM/f30");
  EXPECT_EQ(out[24]["size"], 70);
  for (const auto& e : out) EXPECT_NE(e["path"], "/DCIM/tie-with-smallest");
}

TEST(AppStats, SortedBySizeWithNameFallbacks) {
  SimPhones phones;
  phones.minimal();
  phones.write_json("apps.json",
                    Json{{"com.a.small", {{"CFBundleName", "Small"}, {"CFBundleVersion", "7"}, {"StaticDiskUsage", 10},
                                          {"DynamicDiskUsage", 5}, {"ApplicationType", "User"}}},
                         {"com.b.big", {{"CFBundleDisplayName", "Big"}, {"CFBundleShortVersionString", "2.1"},
                                        {"StaticDiskUsage", 1000}, {"DynamicDiskUsage", 4000}, {"ApplicationType", "User"}}},
                         {"com.c.bare", {{"ApplicationType", "User"}}},
                         {"com.apple.Maps", {{"StaticDiskUsage", 99999}, {"ApplicationType", "System"}}}});
  // The System app is left out, so 3 remain. They are ordered by total_bytes (static plus
  // dynamic): Big 5000, Small 15, bare 0.
  Json apps = app_stats();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0], (Json{{"bundle", "com.b.big"}, {"name", "Big"}, {"version", "2.1"}, {"app_bytes", 1000},
                           {"data_bytes", 4000}, {"total_bytes", 5000}}));
  // Name comes from CFBundleDisplayName, then CFBundleName, then the bundle id. Version comes from
  // CFBundleShortVersionString, then CFBundleVersion, then "".
  EXPECT_EQ(apps[1]["name"], "Small");
  EXPECT_EQ(apps[1]["version"], "7");
  EXPECT_EQ(apps[2]["name"], "com.c.bare");
  EXPECT_EQ(apps[2]["version"], "");
}

TEST(HomeScreen, WallpaperSkipsPlaceholdersAndIconsSkipMissing) {
  SimPhones phones;
  phones.minimal();
  // A phone without wallpaper files gives an empty result, not an error.
  EXPECT_FALSE(wallpaper());
  phones.write_file("wallpaper/lockscreen.png", std::string(1500, 'l'));  // a placeholder
  phones.write_file("wallpaper/homescreen.png", std::string(2500, 'h'));
  phones.write_file("wallpaper/wallpaper.png", std::string(9000, 'w'));
  // homescreen.png wins over the larger wallpaper.png, so the choice is not made by size.
  EXPECT_EQ(wallpaper(), std::string(2500, 'h'));

  phones.write_file("icons/com.a.png", "PNG-A");
  phones.write_file("icons/com.empty.png", "");
  // Both a missing icon and a zero-byte icon are left out of the map, not mapped to an empty
  // string.
  auto icons = app_icons({"com.a", "com.missing", "com.empty"});
  EXPECT_EQ(icons, (std::map<std::string, std::string>{{"com.a", "PNG-A"}}));
}

TEST(PhoneStatsTool, PrintsBothResultsOrTheirErrors) {
  SimPhones phones;
  // The generated phone has DCIM files, so the read check below really tests that none were
  // downloaded.
  phones.generate(4);
  RunResult r = phones.run_tool("phone_stats");
  ASSERT_EQ(r.status, 0) << r.output;
  Json out = Json::parse(r.output);
  EXPECT_TRUE(out["media"].contains("photos"));
  EXPECT_TRUE(out["apps"].is_array());
  EXPECT_FALSE(out["apps"].empty());
  for (const auto& line : phones.file_reads()) EXPECT_FALSE(line.starts_with("afc /DCIM")) << line;

  // Once trust is gone each section fails on its own. The output still parses as JSON, and each
  // section's error starts with the not_trusted kind name and ": ".
  phones.set_device("trusted", false);
  RunResult refused = phones.run_tool("phone_stats");
  Json err = Json::parse(refused.output);
  const std::string kind = std::string(kind_name(ErrorKind::not_trusted)) + ": ";
  EXPECT_TRUE(err["media"]["error"].get<std::string>().starts_with(kind)) << refused.output;
  EXPECT_TRUE(err["apps"]["error"].get<std::string>().starts_with(kind));
}

// The game totals 2000000000 + 500000000 = 2.5e9 bytes, printed as "2.50 GB". com..broken has no
// disk usage, so it prints as "0.00 GB".
void install_apps(const SimPhones& phones) {
  phones.write_json("apps.json",
                    Json{{"com.example.game", {{"CFBundleDisplayName", "Big Game"}, {"ApplicationType", "User"},
                                               {"StaticDiskUsage", 2000000000}, {"DynamicDiskUsage", 500000000}}},
                         {"com.example.notes", {{"CFBundleName", "Notes+"}, {"ApplicationType", "User"},
                                                {"StaticDiskUsage", 1000}, {"DynamicDiskUsage", 0}}},
                         {"com.apple.Maps", {{"CFBundleName", "Maps"}, {"ApplicationType", "System"}}},
                         // An id the phone refuses to act on (it will not name a path with "..").
                         {"com..broken", {{"CFBundleName", "Broken"}, {"ApplicationType", "User"}}}});
}

TEST(StorageCleanupTool, UninstallRemovesAndRecords) {
  SimPhones phones;
  phones.minimal();
  install_apps(phones);
  // Counting CL1_ records first lets the test pass even when the shared test home already holds
  // records from earlier runs.
  auto before = testing::files_in(testing::test_home() / "cleanups", "CL1_");
  RunResult r = phones.run_tool("storage_cleanup",
                                {"uninstall", "--bundle", "com.example.game", "--bundle", "com.example.gone", "--job", "CL1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\nFree space now: 40.00 GB\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  Removing Big Game (2.50 GB)...\n    \u2714 removed\n"), std::string::npos);
  EXPECT_NE(r.output.find("  - com.example.gone: not installed, skipped\n"), std::string::npos);
  // Free before is the fixture's 40 GB. Free after is 42.50 GB because the simulated phone reports
  // the removed 2.5e9 bytes as free.
  EXPECT_NE(r.output.find("=== Clean-up done \u2714 ===\n  Free before : 40.00 GB\n  Free after  : 42.50 GB\n"
                          "  Freed       : 2.50 GB\n"),
            std::string::npos);
  EXPECT_FALSE(phones.read_json("apps.json").contains("com.example.game"));

  auto files = testing::files_in(testing::test_home() / "cleanups", "CL1_", ".json");
  // Exactly one new record must appear for job CL1. Sorting by name puts it last.
  ASSERT_EQ(files.size(), before.size() + 1);
  Json rec = read_json_file(files.back());
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  // Keys are compared in order, so the order the record is written in is part of the contract.
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "date", "action", "free_before", "apps_removed", "free_after", "freed"}));
  EXPECT_EQ(rec["action"], "uninstall");
  // The recorded bytes equal StaticDiskUsage plus DynamicDiskUsage: 2000000000 + 500000000.
  EXPECT_EQ(rec["apps_removed"], (Json::array({{{"bundle", "com.example.game"}, {"name", "Big Game"}, {"bytes", 2500000000LL}}})));
  EXPECT_EQ(rec["freed"], 2500000000LL);
}

TEST(StorageCleanupTool, RefusalsAndFailures) {
  SimPhones phones;
  phones.minimal();
  install_apps(phones);
  RunResult none = phones.run_tool("storage_cleanup", {"uninstall"});
  // Exit status 2 marks a refused command line, as opposed to 1 for a failed clean-up.
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.output.find("No valid apps given.\n"), std::string::npos) << none.output;
  // One invalid id refuses the whole run with status 2. The message lists every rejected id in the
  // order given.
  RunResult bad = phones.run_tool("storage_cleanup", {"uninstall", "--bundle", "ok.app", "--bundle", "rm -rf", "--bundle", "-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("Not an app id: ['rm -rf', '-x']\n"), std::string::npos) << bad.output;

  // Only user apps are offered for removal: a system app counts as not installed.
  RunResult system = phones.run_tool("storage_cleanup", {"uninstall", "--bundle", "com.apple.Maps"});
  EXPECT_EQ(system.status, 0);
  EXPECT_NE(system.output.find("  - com.apple.Maps: not installed, skipped\n"), std::string::npos) << system.output;
  EXPECT_TRUE(phones.read_json("apps.json").contains("com.apple.Maps"));

  // The phone refuses the removal: the tool says why and ends with 1.
  RunResult failed = phones.run_tool("storage_cleanup", {"uninstall", "--bundle", "com..broken"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.output.find("  Removing Broken (0.00 GB)...\n    \u2718 could not remove it: "), std::string::npos)
      << failed.output;
  EXPECT_NE(failed.output.find("=== Clean-up finished with problems \u2718 ==="), std::string::npos);
  EXPECT_TRUE(phones.read_json("apps.json").contains("com..broken"));

  phones.set_device("trusted", false);
  // Without trust, clear-logs prints only the short reconnect hint and exits 1.
  RunResult gone = phones.run_tool("storage_cleanup", {"clear-logs"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.output, "No working iPhone found. Plug it in, unlock it, tap Trust, and try again.\n");
}

TEST(StorageCleanupTool, ClearLogsCountsAndEmptiesTheCrashArea) {
  SimPhones phones;
  phones.minimal();
  phones.write_file("crash/panic-full-2024.ips", std::string(600, 'p'));
  phones.write_file("crash/Retired/JetsamEvent-1.ips", std::string(400, 'j'));
  RunResult r = phones.run_tool("storage_cleanup", {"clear-logs", "--job", "CL2"});
  ASSERT_EQ(r.status, 0) << r.output;
  // 600 + 400 = 1000 bytes, which rounds to "0.00 GB" at two decimals.
  EXPECT_NE(r.output.find("  \u2714 Cleared 3 log files (0.00 GB)\n"), std::string::npos) << r.output;
  // Emptying reaches into subfolders such as Retired, so nothing is left under crash.
  EXPECT_TRUE(fs::is_empty(phones.phone() / "crash"));
  auto files = testing::files_in(testing::test_home() / "cleanups", "CL2_", ".json");
  ASSERT_EQ(files.size(), 1u);
  Json rec = read_json_file(files[0]);
  EXPECT_EQ(rec["action"], "clear-logs");
  // The record keeps the exact count and byte total, unlike the rounded printout, and has no
  // apps_removed key for this action.
  EXPECT_EQ(rec["logs_cleared"], 3);
  EXPECT_EQ(rec["logs_bytes"], 1000);
  EXPECT_FALSE(rec.contains("apps_removed"));
  EXPECT_GE(rec["freed"].get<std::int64_t>(), 0);
}

TEST(StorageCleanupRecord, FreedNeverGoesBelowZero) {
  CleanupRecord rec;
  rec.action = "uninstall";
  rec.free_before = 5000;
  rec.free_after = 4000;  // the phone has not reported the freed space yet
  rec.apps_removed = Json::array();
  // freed is free_after minus free_before, floored at zero. 4000 - 5000 gives 0, and 7000 - 5000
  // gives 2000.
  EXPECT_EQ(cleanup_json(rec)["freed"], 0);
  rec.free_after = 7000;
  EXPECT_EQ(cleanup_json(rec)["freed"], 2000);
  EXPECT_TRUE(valid_bundle("com.example.app"));
  EXPECT_FALSE(valid_bundle("a"));
  // A trailing newline is rejected, as are a one-character id and a path that climbs upward.
  EXPECT_FALSE(valid_bundle("com.example.app\n"));
  EXPECT_FALSE(valid_bundle("../etc"));
}

}  // namespace
}  // namespace kelvarn::device
