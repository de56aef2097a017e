/*
 * Tests the launcher's entry points. choose_mode splits the argument list into a mode, a tool name
 * and the remaining arguments; tool and device modes are run through the built executable and
 * judged by exit status and output text. run_pmd is tested in-process with a capturing runner, and
 * the BRV_BACKUP_PASSWORD it reads is set and then unset by that test.
 */
#include "launcher/modes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/process.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {

using testing::run_kelvarn;

TEST(ChooseMode, FirstArgumentDecides) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string tool;
    std::vector<std::string> rest;
  };
  // Only the first argument picks the mode; a --verbose before --run leaves window mode with every
  // argument kept, and the word after --run is taken as the tool name even when it is --pmd.
  const Case cases[] = {
      {{}, Mode::window, "", {}},
      {{"--run"}, Mode::window, "", {"--run"}},  // a tool name must follow
      {{"--run", "backup_phone", "--job", "7"}, Mode::tool, "backup_phone", {"--job", "7"}},
      {{"--pmd"}, Mode::device, "", {}},
      {{"--pmd", "lockdown", "info"}, Mode::device, "", {"lockdown", "info"}},
      {{"--verbose", "--run", "x"}, Mode::window, "", {"--verbose", "--run", "x"}},
      {{"--run", "--pmd"}, Mode::tool, "--pmd", {}},
  };
  for (const auto& c : cases) {
    auto choice = choose_mode(c.args);
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.tool, c.tool);
    EXPECT_EQ(choice.args, c.rest);
  }
}

// Status 2 and the unknown-tool message come whether BRV_TICKET is absent or set, so the name is
// checked regardless of the ticket.
TEST(ToolMode, UnknownToolIsRefusedWhateverTheEnvironment) {
  for (auto ticket : {std::optional<std::string>(), std::optional<std::string>("abc123")}) {
    auto r = run_kelvarn({"--run", "nosuchtool"}, {{"BRV_TICKET", ticket}});
    EXPECT_EQ(r.output, "Unknown tool: nosuchtool\n");
    EXPECT_EQ(r.status, 2);
  }
}

// Absent and empty tickets are both refused; any non-empty ticket lets export_photos run, and
// KELVARN_SIM_PHONES names an empty folder, so it finds no phone and exits 1.
TEST(ToolMode, ToolsRunOnlyWithATicket) {
  for (auto ticket : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = run_kelvarn({"--run", "export_photos", "--job", "12"}, {{"BRV_TICKET", ticket}});
    EXPECT_EQ(r.output, "Open the Brevane app to use this.\n");
    EXPECT_EQ(r.status, 2);
  }
  // With a ticket the tool itself runs: here it finds no phone (an empty set of phones).
  testing::TempDir no_phones("nophones");
  auto r = run_kelvarn({"--run", "export_photos", "--job", "12"},
                       {{"BRV_TICKET", "0123456789"}, {"KELVARN_SIM_PHONES", no_phones.path().string()}});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "No iPhone found. Plug it in, unlock it, tap Trust, and try again.");
}

// Only an argument equal to @BRV_BACKUP_PASSWORD is swapped for the variable's value; prefixed or
// space-padded ones pass unchanged, and with the variable unset the argument becomes empty.
// capture records the list and its 5 comes back from run_pmd.
TEST(DeviceMode, PasswordPlaceholderIsReplacedOnlyWhenItIsTheWholeArgument) {
  std::vector<std::string> seen;
  auto capture = [&](const std::vector<std::string>& args) {
    seen = args;
    return 5;
  };
  ::setenv("BRV_BACKUP_PASSWORD", "s3cret pw", 1);
  EXPECT_EQ(run_pmd({"backup2", "encryption", "off", "@BRV_BACKUP_PASSWORD", "x@BRV_BACKUP_PASSWORD",
                     "@BRV_BACKUP_PASSWORD "},
                    capture),
            5);
  EXPECT_EQ(seen, (std::vector<std::string>{"backup2", "encryption", "off", "s3cret pw", "x@BRV_BACKUP_PASSWORD",
                                            "@BRV_BACKUP_PASSWORD "}));
  ::unsetenv("BRV_BACKUP_PASSWORD");
  run_pmd({"backup2", "-p", "@BRV_BACKUP_PASSWORD"}, capture);
  EXPECT_EQ(seen, (std::vector<std::string>{"backup2", "-p", ""}));
}

TEST(DeviceMode, UnknownDeviceCommandPrintsUsage) {
  auto r = run_kelvarn({"--pmd", "no-such-group"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("usage: Kelvarn --pmd"), std::string::npos) << r.output;
}

TEST(DeviceMode, AMissingModuleIsToldAndTheRestStillRuns) {
  // The executable alone, without the modules that sit beside it in a build or a package.
  testing::TempDir dir("bare");
  const auto exe = dir / "Kelvarn";
  std::error_code ec;
  // A hard link fails across file systems, so copying is the fallback.
  std::filesystem::create_hard_link(testing::kelvarn_exe(), exe, ec);
  if (ec) std::filesystem::copy_file(testing::kelvarn_exe(), exe);
  ChildOptions options;
  options.env = {{"KELVARN_HOME", (dir / "home").string()}, {"KELVARN_SIM_PHONES", std::nullopt}};
  RunResult usage = run_capture({exe.string(), "--pmd", "no-such-group"}, options);
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.output.find("usage: Kelvarn --pmd"), std::string::npos) << usage.output;
  RunResult recovery = run_capture({exe.string(), "--pmd", "restore", "exit"}, options);
  EXPECT_EQ(recovery.status, 1);
  EXPECT_NE(recovery.output.find("Phones in recovery mode cannot be reached on this computer: "), std::string::npos)
      << recovery.output;
}

TEST(Executable, ExportsNoneOfTheLibraryFunctionsItForwardsToItsModules) {
  // Were they exported, libcurl's calls among its own functions would come back to the
  // forwarding copies and never end.
  auto exported = [](const std::filesystem::path& file) {
    // nm -D --defined-only lists the dynamic symbols a file defines; the module check proves the
    // listing shows an export as type T before the executable is searched for curl_, archive_ and
    // irecv_ names.
    RunResult nm = run_capture({"nm", "-D", "--defined-only", file.string()});
    EXPECT_EQ(nm.status, 0) << nm.output;
    return nm.output;
  };
  // The reading itself sees what a module does export.
  EXPECT_NE(exported(testing::kelvarn_exe().parent_path() / "kelvarn-net.so").find(" T kelvarn_net_functions"),
            std::string::npos);
  const std::string symbols = exported(testing::kelvarn_exe());
  for (const char* prefix : {" curl_", " archive_", " irecv_"})
    EXPECT_EQ(symbols.find(prefix), std::string::npos) << prefix;
}

}  // namespace
}  // namespace kelvarn
