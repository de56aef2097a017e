// backup_password: shows whether the phone has a backup password and removes it (a
// restore copies the shop's password onto the phone; it goes before the phone goes
// back to the customer).
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "launcher/tool-args.h"
#include "launcher/modes.h"
#include "launcher/tool-registry.h"
#include "tools/device/backup-phone.h"

namespace kelvarn::device {

namespace {

// Step of the query: nullopt when no working phone answered.
std::optional<CliAnswer> query() {
  // Asks the device command line for the encryption setting; any non-zero status counts as no
  // working phone, whatever the output says.
  CliAnswer a = run_device_cli({"backup2", "encryption"});
  if (a.status != 0) return std::nullopt;
  return a;
}

}  // namespace

int run_backup_password(const std::vector<std::string>& args) {
  CLI::App app{"Backup password on the connected iPhone", "backup_password"};
  std::string password;
  bool off = false;
  app.add_flag("--off", off, "Remove the backup password");
  app.add_option("--password", password, "Current backup password (needed with --off)");
  if (auto status = parse_tool_args(app, args)) return *status;
  // Without --password the value may come from BRV_BACKUP_PASSWORD; an empty variable counts as
  // unset.
  if (password.empty()) {
    const char* env = std::getenv("BRV_BACKUP_PASSWORD");
    if (env && *env) password = env;
  }
  // Stores the password in the environment, where the device command line reads it, so it never
  // appears among the arguments.
  if (!password.empty()) hand_over_password(password);

  auto state = query();
  if (!state) {
    std::cout << "No working iPhone found. Plug it in, unlock it, tap Trust, and try again." << std::endl;
    return 1;
  }
  bool set = password_state_set(state->output);
  std::cout << "\nBackup password on this iPhone: " << (set ? "SET" : "not set") << "  ("
            << (state->output.empty() ? "no output" : state->output) << ")" << std::endl;
  // Without --off the tool only reports, and exits 0 whether a password is set or not.
  if (!off) return 0;
  if (!set) {
    std::cout << "Nothing to remove." << std::endl;
    return 0;
  }
  if (password.empty()) {
    std::cout << "Enter the current backup password to remove it." << std::endl;
    return 1;
  }
  // Only the placeholder goes on the command line; the password itself travels through the
  // environment set above.
  CliAnswer removal = run_device_cli({"backup2", "encryption", "off", std::string(PW_ARG)});
  auto after = query();
  // Removal counts only when the command succeeded and a fresh query answers and reports no
  // password; a zero status alone is not enough.
  if (removal.status == 0 && after && !password_state_set(after->output)) {
    std::cout << "\n=== Backup password removed ✔ ===\n"
              << "  The customer can now make their own backups in Finder/iTunes." << std::endl;
    return 0;
  }
  std::cout << "\n=== Could not remove it ✘ ===\n"
            << "  " << removal.output << "\n"
            << "  Usually this means the password is wrong. If the phone came from a restore,\n"
            << "  the password is the one used for the backup that was restored onto it." << std::endl;
  return 1;
}

}  // namespace kelvarn::device

KELVARN_TOOL(backup_password, kelvarn::device::run_backup_password);
