// The camera-roll export: which listed names count, the copy, the clean-up of the
// thumbnail folders, the verification by folder/name key and manifest.json.
#include "tools/device/export-photos.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/livetools/phone-fixture.h"

namespace kelvarn::device {
namespace {
namespace fs = std::filesystem;
using testing::SimPhones;

// listing_key turns one line of the DCIM listing into a folder/name key, or into no value for
// lines that are not counted.
TEST(ExportListing, KeysOnlyForCameraRollFiles) {
  struct Case {
    const char* line;
    const char* key;  // nullptr: not counted
  };
  // Lines are trimmed of spaces and a trailing carriage return, and repeated slashes collapse.
  // Only DCIM/folder/name paths count. Any part starting with a dot, and any name without an
  // extension, is left out.
  const Case cases[] = {
      {"/DCIM/100APPLE/IMG_0001.HEIC", "100APPLE/IMG_0001.HEIC"},
      {"  /DCIM/100APPLE/IMG_0001.HEIC \r", "100APPLE/IMG_0001.HEIC"},
      {"//DCIM//101APPLE//IMG_0001.HEIC", "101APPLE/IMG_0001.HEIC"},
      {"/DCIM/100APPLE", nullptr},
      {"/DCIM/100APPLE/.THMB/IMG_0001.JPG", nullptr},
      {"/DCIM/.MISC/Info.plist", nullptr},
      {"/DCIM/100APPLE/._IMG_0001.JPG", nullptr},
      {"/DCIM/100APPLE/.DS_Store", nullptr},
      {"/DCIM/100APPLE/README", nullptr},
      {"/DCIM/x.jpg", nullptr},  // only two parts
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto key = listing_key(c.line);
    if (c.key) {
      EXPECT_EQ(key, std::optional<std::string>(c.key)) << c.line;
    } else {
      EXPECT_FALSE(key) << c.line;
    }
  }
}

// photo_type goes by the last extension and ignores case: a.tar.MOV is a video, an AAE file is
// edit data, and an unlisted extension such as WEBP is Other.
TEST(ExportListing, TypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"A.HEIC", "Photos"}, {"a.jpeg", "Photos"},     {"a.JPG", "Photos"},       {"a.dng", "Photos (RAW)"},
      {"a.PNG", "Screenshots/Images"}, {"a.gif", "Images"}, {"a.MOV", "Videos"}, {"a.mp4", "Videos"},
      {"IMG_0001.AAE", "Edit data"},   {"a.WEBP", "Other"}, {"a.tar.MOV", "Videos"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(photo_type(name), type) << name;
}

// A camera roll with every kind of entry the verification must get right.
void write_camera_roll(const SimPhones& phones) {
  // Five visible camera-roll files and four hidden entries; only the five visible ones are meant
  // to be counted and copied.
  const char* files[] = {"media/DCIM/100APPLE/IMG_0001.HEIC", "media/DCIM/100APPLE/IMG_0001.AAE",
                         "media/DCIM/100APPLE/IMG_0002.WEBP", "media/DCIM/100APPLE/IMG_0003.MOV",
                         "media/DCIM/101APPLE/IMG_0001.HEIC",  // same name, other folder
                         "media/DCIM/100APPLE/.THMB/IMG_0001.JPG", "media/DCIM/100APPLE/.MISC/Info.plist",
                         "media/DCIM/100APPLE/._IMG_0001.HEIC", "media/DCIM/101APPLE/.DS_Store"};
  int n = 0;
  // Sizes grow by 10 bytes per file in list order, so the five counted files weigh 1000, 1010,
  // 1020, 1030 and 1040 bytes.
  for (const char* f : files) phones.write_file(f, std::string(1000 + 10 * n++, 'x'));
  // A file the phone lists but cannot hand out: the simulated file service refuses links.
  fs::create_symlink("IMG_0001.HEIC", phones.phone() / "media/DCIM/101APPLE/IMG_0009.JPG");
}

TEST(ExportPhotosTool, CountsVerifiesAndNamesTheMissingFile) {
  SimPhones phones;
  phones.minimal();
  write_camera_roll(phones);
  // The destination must exist before the run; the tool writes under its Kelvarn/exports
  // subfolder.
  fs::path dest = testing::test_home() / "drive-a";
  fs::create_directories(dest);
  RunResult r = phones.run_tool("export_photos", {"--job", "JOB-7", "--dest", dest.string()});
  ASSERT_EQ(r.status, 0) << r.output;  // missing files do not fail the export

  auto folders = testing::files_in(dest / "Kelvarn" / "exports", "JOB-7_");
  ASSERT_EQ(folders.size(), 1u) << r.output;
  const fs::path& folder = folders[0];
  Json m = read_json_file(folder / "manifest.json");
  EXPECT_EQ(m["job"], "JOB-7");
  EXPECT_EQ(m["device"]["model"], "iPhone 13 (iPhone14,5)");
  // Six files are listed: the five written files and the link. The link cannot be fetched, so five
  // are copied and the link is the one missing entry.
  EXPECT_EQ(m["files_on_phone"], 6);
  EXPECT_EQ(m["files_copied"], 5);
  EXPECT_EQ(m["missing"], Json::array({"101APPLE/IMG_0009.JPG"}));
  // by_type sums to 5, so it counts copied files. The two HEIC files share a name but sit in
  // different folders, so their keys differ and both count.
  EXPECT_EQ(m["by_type"], (Json{{"Edit data", 1}, {"Other", 1}, {"Photos", 2}, {"Videos", 1}}));
  // The total is the five copied sizes, 5100 bytes, which the printed line rounds to 0.00 GB.
  EXPECT_EQ(m["total_bytes"], 1000 + 1010 + 1020 + 1030 + 1040);

  // No thumbnail or housekeeping folder, and none of the Mac's junk files ("._*",
  // ".DS_Store"), reaches the customer's folder.
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    // Any name starting with a dot would mean a hidden entry was copied.
    EXPECT_FALSE(name.starts_with(".")) << e.path();
  }
  // One count: the copy's own total line agrees with the verified one.
  EXPECT_NE(r.output.find("\nCopied 5 files ("), std::string::npos) << r.output;
  // The counts are padded into columns; with a file missing, the tool names it and does not print
  // the all-verified line.
  for (const char* line : {"  Edit data            1\n", "  Other                1\n", "  Photos               2\n",
                           "  TOTAL                6\n", "  Copied               5 of 6  (0.00 GB)\n",
                           "  1 file(s) NOT copied, listed in manifest.json, e.g.:\n    101APPLE/IMG_0009.JPG\n",
                           "Saving : "})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  EXPECT_NE(r.output.find("\nFolder: " + folder.string() + "\n"), std::string::npos);
  EXPECT_EQ(r.output.find("All files verified"), std::string::npos);
}

TEST(ExportPhotosTool, LargeRollShowsGroupedTotals) {
  SimPhones phones;
  phones.minimal();
  // i / 500 spreads the 1233 files over 100APPLE, 101APPLE and 102APPLE, five hundred per folder
  // except the last, which gets 233.
  for (int i = 0; i < 1233; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "media/DCIM/%03dAPPLE/IMG_%04d.JPG", 100 + i / 500, i);
    phones.write_file(name, "jpeg");
  }
  // One more listed but unreadable file makes 1234 listed against 1233 copied, and both counts are
  // printed with thousands separators.
  fs::create_symlink("IMG_0000.JPG", phones.phone() / "media/DCIM/100APPLE/IMG_9999.JPG");
  RunResult r = phones.run_tool("export_photos");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("  Copied               1,233 of 1,234  (0.00 GB)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  TOTAL                1,234\n"), std::string::npos);
  // Without a job number the folder is named after the serial.
  EXPECT_EQ(testing::files_in(testing::test_home() / "exports", "F2LXK0TEST_").size(), 1u);
}

TEST(ExportPhotosTool, GeneratedPhoneIsCopiedCompletely) {
  SimPhones phones;
  // The generated phone has no unreadable entries, so every listed file is copied and the verified
  // line appears.
  phones.generate(5, 8);
  RunResult r = phones.run_tool("export_photos", {"--job", "GEN1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("  All files verified \u2714\n"), std::string::npos) << r.output;
  auto folders = testing::files_in(testing::test_home() / "exports", "GEN1_");
  ASSERT_EQ(folders.size(), 1u);
  Json m = read_json_file(folders[0] / "manifest.json");
  EXPECT_EQ(m["files_copied"], m["files_on_phone"]);
  EXPECT_GT(m["files_on_phone"].get<int>(), 0);
  EXPECT_EQ(m["missing"], Json::array());
}

TEST(ExportPhotosTool, RefusesWithoutAPhoneAndAnUnsafeJob) {
  SimPhones phones;  // no phone attached
  RunResult r = phones.run_tool("export_photos", {"--job", "J1"});
  EXPECT_EQ(r.status, 1);
  // Without a phone, the whole output is the one advice line and no export folder is made.
  EXPECT_EQ(r.output, "No iPhone found. Plug it in, unlock it, tap Trust, and try again.\n");
  EXPECT_TRUE(testing::files_in(testing::test_home() / "exports", "J1_").empty());

  // There is still no phone, yet the status is 2 with a STOP message rather than 1, so a job name
  // with .. parts is refused before the tool looks for a phone.
  RunResult bad = phones.run_tool("export_photos", {"--job", "../../etc"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.output.starts_with("STOP:")) << bad.output;
}

}  // namespace
}  // namespace kelvarn::device
