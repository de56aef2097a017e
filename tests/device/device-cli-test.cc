// The device command line (`Kelvarn --pmd ...`) against phones made by kelvarn-sim, as
// the tools run it: its output, its exit status, and what it leaves in the phone folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/json-io.h"
#include "core/text.h"
#include "tests/device/phone-fixture.h"
#include "tests/support/phone-backend.h"
#include "tests/support/test-support.h"
#include "phonesim/phone-folder.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using device::sim::PhoneFolder;

// One generated phone for the whole program; tests that change it work on a copy.
const fs::path& generated_phone() {
  static TempDir dir("generated");
  static const fs::path phone = [] {
    fs::path p = dir / "phone";
    auto r = run_sim({"make", p.string(), "--seed", "3", "--photos", "8", "--messages", "20", "--contacts", "10",
                      "--chats", "2"});
    if (r.status != 0) throw std::runtime_error("kelvarn-sim make failed: " + r.output);
    return p;
  }();
  return phone;
}

class Pmd : public ::testing::Test {
 protected:
  void SetUp() override { fs::copy(generated_phone(), phone, fs::copy_options::recursive); }
  RunResult pmd(std::vector<std::string> args) {
    args.insert(args.begin(), "--pmd");
    return run_kelvarn(args, phones_env(root.path()));
  }
  TempDir root{"phones"};
  fs::path phone = root / "iphone";
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(Pmd, LockdownInfoAndBatteryOfAGeneratedPhoneAreJson) {
  auto info = pmd({"lockdown", "info"});
  ASSERT_EQ(info.status, 0) << info.output;
  Json values = Json::parse(info.output);
  if (usb_backend()) {
    // A phone on the cable adds the public half of its pairing key to its values; the
    // direct back-end has no pairing, so only the wire has it.
    ASSERT_TRUE(values.contains("DevicePublicKey"));
    EXPECT_THAT(from_hex(values["DevicePublicKey"]["$hex"].get<std::string>()), HasSubstr("BEGIN RSA PUBLIC KEY"));
    values.erase("DevicePublicKey");
  }
  EXPECT_EQ(values, read_json_file(phone / "lockdown.json"));
  EXPECT_EQ(values["UniqueDeviceID"], PhoneFolder(phone).udid());

  auto battery = pmd({"diagnostics", "battery", "single"});
  ASSERT_EQ(battery.status, 0) << battery.output;
  Json b = Json::parse(battery.output);
  EXPECT_TRUE(b["CycleCount"].is_number_integer());
  EXPECT_TRUE(b["BatteryData"]["DesignCapacity"].is_number_integer());
  EXPECT_TRUE(b["BatteryData"]["NominalChargeCapacity"].is_number_integer());
}

TEST(PmdWithoutPhone, EveryCommandFailsWithAClearMessage) {
  TempDir empty("nophones");
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    Env env;
    std::string message;
  };
  std::vector<Case> cases = {
      {phones_env(empty.path()), "NoPhoneError: No iPhone"},
      // Real phones with no usbmux daemon at all: no phone, in the technician's words.
      {{{"KELVARN_SIM_PHONES", std::nullopt}, {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (empty / "no-daemon.sock").string()}},
       "NoPhoneError: No iPhone"}};
  if (!usb_backend()) cases.push_back({{{"KELVARN_SIM_PHONES", (empty / "missing").string()}}, "NoPhoneError: No iPhone"});
  for (const auto& c : cases) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--pmd", "lockdown", "info"},
                                          {"--pmd", "diagnostics", "battery", "single"},
                                          {"--pmd", "afc", "ls", "-r", "/DCIM"},
                                          {"--pmd", "restore", "exit"}}) {
      auto r = run_kelvarn(args, c.env);
      EXPECT_EQ(r.status, 1) << args[1];
      EXPECT_THAT(r.output, HasSubstr(c.message)) << args[1];
      EXPECT_THAT(r.output, Not(HasSubstr("not supported"))) << args[1];
      EXPECT_THAT(r.output, Not(HasSubstr("not built"))) << args[1];
    }
  }
}

TEST_F(Pmd, UntrustedPhoneIsRefused) {
  ASSERT_EQ(run_sim({"untrust", phone.string()}).status, 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"lockdown", "info"},
                                        {"diagnostics", "battery", "single"},
                                        {"afc", "pull", "-i", "/DCIM", (root / "out").string()}}) {
    auto r = pmd(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("NotTrustedError: The iPhone has not trusted this computer"));
  }
  EXPECT_FALSE(fs::exists(root / "out"));
  ASSERT_EQ(run_sim({"trust", phone.string()}).status, 0);
  EXPECT_EQ(pmd({"lockdown", "info"}).status, 0);
}

// What the technician reads for each state of a phone that will not talk yet: each says
// what to do on the phone.
TEST_F(Pmd, APhoneThatWillNotTalkSaysWhatToDoOnIt) {
  struct Case {
    bool trusted, locked, denied;
    std::string message;
  };
  const Case cases[] = {
      {false, false, false, "NotTrustedError: The iPhone has not trusted this computer. Unlock it and tap Trust on the phone"},
      {false, false, true,
       "NotTrustedError: The iPhone refused to trust this computer. Unplug it, plug it in again, unlock it and tap Trust"},
      {true, true, false, "NotTrustedError: The iPhone is locked. Unlock it with its passcode and tap Trust"},
  };
  for (const auto& c : cases) {
    PhoneFolder(phone).update_json("device.json", [&](Json& d) {
      d["trusted"] = c.trusted;
      d["locked"] = c.locked;
      d["pairing_denied"] = c.denied;
    });
    auto r = pmd({"lockdown", "info"});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_THAT(r.output, HasSubstr(c.message));
  }
}

TEST_F(Pmd, AfcListsExactlyTheCameraRollTree) {
  auto r = pmd({"afc", "ls", "-r", "/DCIM"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> listed = lines_of(r.output);
  std::vector<std::string> expected;
  for (auto& e : fs::recursive_directory_iterator(phone / "media" / "DCIM"))
    expected.push_back("/DCIM/" + fs::relative(e.path(), phone / "media" / "DCIM").generic_string());
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  // A folder comes before what it holds.
  for (size_t i = 0; i < listed.size(); ++i) {
    auto slash = listed[i].rfind('/');
    std::string parent = listed[i].substr(0, slash);
    if (parent == "/DCIM") continue;
    auto at = std::find(listed.begin(), listed.end(), parent);
    EXPECT_LT(at - listed.begin(), static_cast<std::ptrdiff_t>(i)) << listed[i];
  }
}

TEST_F(Pmd, AfcPullCopiesTheCameraRollByteForByte) {
  fs::path dest = root / "export";
  auto r = pmd({"afc", "pull", "-i", "/DCIM", dest.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  auto phone_files = file_tree(phone / "media" / "DCIM");
  ASSERT_GT(phone_files.size(), 3u);
  EXPECT_EQ(file_tree(dest / "DCIM"), phone_files);
  // The phone's file times come along.
  auto first = phone_files.begin()->first;
  EXPECT_EQ(fs::last_write_time(dest / "DCIM" / first), fs::last_write_time(phone / "media" / "DCIM" / first));
  EXPECT_THAT(r.output, HasSubstr("Copied"));
}

// -i skips a file that cannot be copied, never a phone that is gone: the copy stops with
// the lost phone's error instead of one failure line per photo still to come.
TEST_F(Pmd, AfcPullStopsAtALostPhoneEvenWhenSkippingBadFiles) {
  PhoneFolder(phone).update_json("device.json", [](Json& d) { d["unplug_after_reads"] = 2; });
  auto r = pmd({"afc", "pull", "-i", "/DCIM", (root / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("NoPhoneError: The iPhone was disconnected"));
  EXPECT_THAT(r.output, Not(HasSubstr("could not copy")));
}

TEST_F(Pmd, AfcPullOfAMissingFolderFails) {
  auto r = pmd({"afc", "pull", "-i", "/NoSuchFolder", (root / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("NotFoundError"));
}

TEST_F(Pmd, AppsUninstallRemovesTheAppFromThePhone) {
  Json apps = read_json_file(phone / "apps.json");
  std::string bundle;
  for (auto& [id, app] : apps.items())
    if (app["ApplicationType"] == "User") bundle = id;
  ASSERT_FALSE(bundle.empty());
  auto r = pmd({"apps", "uninstall", bundle});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(read_json_file(phone / "apps.json").contains(bundle));
  EXPECT_FALSE(fs::exists(phone / "icons" / (bundle + ".png")));
  auto again = pmd({"apps", "uninstall", bundle});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.output, HasSubstr("NotFoundError: App not installed: " + bundle));
}

TEST_F(Pmd, RestoreEnterThenExitMovesThePhoneIntoRecoveryAndBack) {
  auto enter = pmd({"restore", "enter"});
  ASSERT_EQ(enter.status, 0) << enter.output;
  EXPECT_EQ(PhoneFolder(phone).mode(), "Recovery");
  EXPECT_EQ(pmd({"lockdown", "info"}).status, 1);  // a Recovery phone has no lockdown
  // From here on the phone is reached through libirecovery, which speaks raw USB and never
  // the usbmux socket the simulated phones answer on.
  KELVARN_SKIP_ON_USB("a phone in Recovery mode is reached over raw USB only, which no simulated phone answers");
  EXPECT_EQ(pmd({"restore", "restart"}).status, 0);
  EXPECT_EQ(PhoneFolder(phone).mode(), "Recovery");

  auto exit = pmd({"restore", "exit"});
  ASSERT_EQ(exit.status, 0) << exit.output;
  EXPECT_EQ(PhoneFolder(phone).mode(), "Normal");
  EXPECT_EQ(pmd({"lockdown", "info"}).status, 0);
  // Nothing to take out of Recovery any more.
  EXPECT_EQ(pmd({"restore", "exit"}).status, 1);
}

TEST_F(Pmd, DiagnosticsRestartAndShutdownReachThePhone) {
  EXPECT_EQ(pmd({"diagnostics", "restart"}).status, 0);
  EXPECT_EQ(pmd({"restore", "restart"}).status, 0);  // a normal phone is restarted too
  EXPECT_EQ(pmd({"diagnostics", "shutdown"}).status, 0);
  EXPECT_EQ(PhoneFolder(phone).events(), (std::vector<std::string>{"restart", "restart", "shutdown"}));
  EXPECT_EQ(pmd({"lockdown", "info"}).status, 1);
}

TEST_F(Pmd, UsageErrorsExitTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"nosuchgroup"},
                                        {"afc", "ls"},
                                        {"afc", "pull", "-i", "/DCIM"},
                                        {"apps", "uninstall"},
                                        {"restore", "sideways"},
                                        {"diagnostics", "battery"}}) {
    auto r = pmd(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_THAT(r.output, HasSubstr("usage"));
  }
}

}  // namespace
}  // namespace kelvarn::testing
