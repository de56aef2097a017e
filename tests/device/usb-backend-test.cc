// The parts of the real-phone back-end no simulated phone reaches: the mapping from
// libirecovery's report to the phone record (libirecovery talks to USB directly), and
// the command line that `restore update` gives idevicerestore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libirecovery.h>

#include <set>

#include "core/process.h"
#include "tests/support/test-support.h"
#include "tools/device/restore-update.h"
#include "tools/device/usb-recovery.h"

namespace kelvarn::device {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kelvarn::testing::TempDir;

TEST(RecoveryRecord, ModesProductTypesNamesAndEcid) {
  struct Case {
    usb::IrecvFacts facts;
    std::string mode, product_type, display_name;
  };
  const Case cases[] = {
      // The library knows the model.
      {{IRECV_K_RECOVERY_MODE_2, 0x8030, 0x10, 0x1122334455ULL, "iPhone12,8", "iPhone SE (2nd gen)"},
       "Recovery", "iPhone12,8", "iPhone SE (2nd gen)"},
      {{IRECV_K_DFU_MODE, 0x8030, 0x04, 1, "iPhone12,1", "iPhone 11"}, "DFU", "iPhone12,1", "iPhone 11"},
      {{IRECV_K_WTF_MODE, 0x8030, 0x04, 1, "iPhone12,1", "iPhone 11"}, "WTF", "iPhone12,1", "iPhone 11"},
      // Newer than the library's table: ours, by chip and board.
      {{IRECV_K_RECOVERY_MODE_1, 0x8120, 0x0C, 77, "", ""}, "Recovery", "iPhone15,2", "iPhone 14 Pro"},
      {{IRECV_K_DFU_MODE, 0x8140, 0x08, 77, "", ""}, "DFU", "iPhone17,3", "iPhone 16"},
      {{IRECV_K_RECOVERY_MODE_4, 0x8110, 0x10, 77, "", ""}, "Recovery", "iPhone14,6", "iPhone SE (3rd gen)"},
      // Nobody knows it: the record still says what it is.
      {{IRECV_K_RECOVERY_MODE_1, 0x8150, 0x02, 77, "", ""}, "Recovery", "", "Unknown iPhone (CPID 0x8150 BDID 0x02)"},
      // A product type without a name keeps the product type as its name.
      {{IRECV_K_RECOVERY_MODE_3, 0x8101, 0x0C, 77, "iPhone13,2", ""}, "Recovery", "iPhone13,2", "iPhone13,2"},
  };
  for (const auto& c : cases) {
    RecoveryInfo info = usb::recovery_info_from(c.facts);
    EXPECT_EQ(info.mode_name, c.mode) << c.display_name;
    EXPECT_EQ(info.product_type, c.product_type) << c.display_name;
    EXPECT_EQ(info.display_name, c.display_name);
    EXPECT_EQ(info.ecid, c.facts.ecid);
  }
}

TEST(RecoveryRecord, OurModelTableHasOneRowPerBoardAndModel) {
  std::set<std::pair<unsigned, unsigned>> boards;
  std::set<std::string_view> types;
  for (const auto& m : usb::newer_models()) {
    EXPECT_TRUE(boards.insert({m.cpid, m.bdid}).second) << m.product_type;
    EXPECT_TRUE(types.insert(m.product_type).second) << m.product_type;
    EXPECT_TRUE(m.product_type.starts_with("iPhone")) << m.product_type;
    EXPECT_FALSE(m.display_name.empty());
  }
  // From the iPhone 12 (after the library's last model) on.
  EXPECT_TRUE(types.count("iPhone13,1"));
  EXPECT_TRUE(types.count("iPhone17,4"));
}

TEST(RestoreUpdate, ArgumentListOfIdevicerestore) {
  TempDir dir("ipsw");
  fs::path ipsw = dir / "iPhone_18.3.1_Restore.ipsw";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"--ipsw", ipsw.string()}, {"idevicerestore", "-y", ipsw.string()}},
      {{"--ipsw", ipsw.string(), "--erase"}, {"idevicerestore", "-y", "-e", ipsw.string()}},
      {{"--erase", "--ecid", "2839402", "--ipsw", ipsw.string()}, {"idevicerestore", "-y", "-e", "-i", "2839402", ipsw.string()}},
      {{"--ipsw", ipsw.string(), "--ecid", "0x1A2B"}, {"idevicerestore", "-y", "-i", "6699", ipsw.string()}},
  };
  for (const auto& c : cases) EXPECT_EQ(idevicerestore_args(parse_update_args(c.args)), c.expected);

  // A file whose name looks like an option is still the file.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto odd = idevicerestore_args(parse_update_args({"--ipsw", "-e"}));
  fs::current_path(cwd);
  EXPECT_EQ(odd.back(), (dir / "-e").string());
  EXPECT_EQ(std::count(odd.begin(), odd.end(), "-e"), 0);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--erase"},
                                              {"--ipsw"},
                                              {"--ipsw", ipsw.string(), "--ecid", "12; rm -rf /"},
                                              {"--ipsw", ipsw.string(), "--ecid", "0x"},
                                              {"--ipsw", ipsw.string(), "--ecid", "99999999999999999999999"},
                                              {"--ipsw", ipsw.string(), "--wipe"}})
    EXPECT_THROW((void)parse_update_args(bad), std::invalid_argument) << bad.back();
}

// `Kelvarn --pmd restore update` runs idevicerestore, passes its output through and
// gives its outcome; here a stand-in on PATH records what it was given.
TEST(RestoreUpdate, DeviceCommandLineRunsIdevicerestoreAndPassesItsOutputThrough) {
  TempDir dir("restore");
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  testing::write_text(bin / "idevicerestore",
                      "#!/bin/sh\nfor a in \"$@\"; do echo \"ARG:$a\"; done\necho 'Restoring... 40%'\nexit ${FAKE_STATUS:-0}\n");
  fs::permissions(bin / "idevicerestore", fs::perms::owner_all);
  fs::path ipsw = dir / "fw.ipsw";
  testing::write_text(ipsw, "not really an ipsw");
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::map<std::string, std::optional<std::string>> env{{"KELVARN_SIM_PHONES", std::nullopt}, {"PATH", path}};

  auto ok = testing::run_kelvarn({"--pmd", "restore", "update", "--ipsw", ipsw.string(), "--erase", "--ecid", "42"}, env);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_THAT(ok.output, HasSubstr("ARG:-y\nARG:-e\nARG:-i\nARG:42\nARG:" + ipsw.string() + "\n"));
  EXPECT_THAT(ok.output, HasSubstr("Restoring... 40%"));

  env["FAKE_STATUS"] = "3";
  auto failed = testing::run_kelvarn({"--pmd", "restore", "update", "--ipsw", ipsw.string()}, env);
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.output, HasSubstr("Restoring... 40%"));

  auto missing = testing::run_kelvarn({"--pmd", "restore", "update", "--ipsw", (dir / "none.ipsw").string()}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.output, HasSubstr("does not exist"));
  EXPECT_EQ(testing::run_kelvarn({"--pmd", "restore", "update"}, env).status, 2);
}

}  // namespace
}  // namespace kelvarn::device
