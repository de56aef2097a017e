// restore_phone: puts a job's backup (or a Finder/iTunes backup) onto the connected
// iPhone. Everything that can refuse is checked before the phone is touched: the backup
// is complete, fits the mode, opens with the password, and the target is not the wrong
// phone for it (Find My on, older iOS, too small). Then the device command line's
// restore runs and the run is recorded in restore.json.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "backupdata/backup-discovery.h"
#include "backupdata/backup-reader.h"
#include "backupdata/plist-util.h"
#include "core/json-io.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/child-commands.h"
#include "launcher/data-folder.h"
#include "launcher/modes.h"
#include "launcher/save-locations.h"
#include "launcher/tool-args.h"
#include "launcher/tool-registry.h"
#include "tools/device/backup-phone.h"
#include "tools/device/device-report.h"
#include "tools/device/ios-version.h"
#include "tools/device/pass-through.h"

namespace kelvarn::device {

namespace fs = std::filesystem;

namespace {

// Returns an empty string when the summary is not an object or lacks the label. A string value
// comes back unquoted and any other value as its JSON text, e.g. the number 128 gives "128", so
// the Find My check below can test a text prefix whatever the type.
std::string summary_value(const Json& summary, const char* label) {
  if (!summary.is_object() || !summary.contains(label)) return {};
  const Json& v = summary[label];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Gives an empty string when the key is absent or not a string, so callers only test for emptiness
// (printed as "?" or, for the snapshot state, "unknown").
std::string plist_text(plist_t dict, const char* key) {
  return backup::as_string(backup::dict_item(dict, key)).value_or("");
}

std::string or_question(const std::string& s) { return s.empty() ? "?" : s; }

// nullopt when the key is missing or not a number, so the capacity check is skipped instead of
// failing. The value is read as a double and truncated; zero or negative becomes 0, which is
// smaller than any non-empty backup.
std::optional<std::uint64_t> json_bytes(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || !map[key].is_number()) return std::nullopt;
  double v = map[key].get<double>();
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// Sums the sizes of regular files below dir. The first error sets ec and ends the walk, so an
// unreadable part yields the total counted so far rather than an exception.
std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// True only when the job's backup.json has data_only exactly true. A missing file, an unreadable
// file or any other value gives false, and --mode data is then refused.
bool data_only_backup(const fs::path& job_dir) {
  try {
    Json rec = read_json_file(job_dir / "backup.json");
    return rec.is_object() && rec.contains("data_only") && rec["data_only"] == true;
  } catch (const std::exception&) {
    return false;  // unreadable or missing: counts as empty
  }
}

// Formats with one decimal, e.g. 12.345 gives "12.3"; used for the printed duration.
std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The tool's launch command followed by args; here only to print a command the technician can
// copy.
std::vector<std::string> tool_command(std::string_view tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv = script_cmd(tool);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

// Exit status is whatever parse_tool_args or refuse_bad_job return, 2 when neither --job nor
// --backup is given, 1 for every STOP or a failed restore, and 0 for a cancelled confirmation or a
// successful restore.
int run_restore_phone(const std::vector<std::string>& args) {
  CLI::App app{"Restore a backup onto the connected iPhone", "restore_phone"};
  std::string job, backup_arg, password, mode = "full";
  bool yes = false;
  app.add_option("--job", job);
  app.add_option("--backup", backup_arg, "Backup folder (…/<UDID>) instead of --job");
  app.add_option("--password", password, "Backup password (encrypted backups)");
  app.add_flag("--yes", yes, "Skip the typed confirmation");
  app.add_option("--mode", mode, "full = everything incl. Apple account; data = personal data only")
      ->check(CLI::IsMember({"full", "data"}));
  // A returned status means the tool must stop now, e.g. after help or a bad option.
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;
  if (job.empty() && backup_arg.empty()) {
    std::cout << "give --job or --backup" << std::endl;
    return 2;
  }
  // The environment variable is used only when --password was not given and the variable is set
  // and non-empty.
  if (password.empty()) {
    const char* env = std::getenv("BRV_BACKUP_PASSWORD");
    if (env && *env) password = env;
  }
  const bool data_mode = mode == "data";

  // 1. The backup.
  if (!password.empty()) hand_over_password(password);
  // Exactly one of job or backup is passed: --backup wins when both are given, otherwise the job's
  // backup is looked up.
  fs::path backup_dir;
  try {
    backup_dir = exports::find_backup_dir(backup_arg.empty() ? std::optional<std::string>(job) : std::nullopt,
                                          backup_arg.empty() ? std::nullopt : std::optional<std::string>(backup_arg));
  } catch (const exports::ToolExit& e) {
    // find_backup_dir signals its own exit status through ToolExit; it is passed on unchanged.
    return e.status;
  }
  // A path such as "/x/J1/ABC/" keeps its trailing slash after normalising, so its filename is
  // empty and the next line steps up to "/x/J1/ABC". The job folder is then "/x/J1" and the source
  // UDID "ABC".
  backup_dir = fs::absolute(backup_dir).lexically_normal();
  if (backup_dir.filename().empty()) backup_dir = backup_dir.parent_path();
  const fs::path job_dir = backup_dir.parent_path();
  // The backup folder's name is taken as the source phone's UDID; it selects the backup for
  // --source and is compared with the target's UDID.
  const std::string source_udid = backup_dir.filename().string();

  // 2. Where it came from.
  backup::Plist info = backup::read_plist_file(backup_dir / "Info.plist");
  const std::string from_name = plist_text(info.get(), "Device Name");
  const std::string from_type = plist_text(info.get(), "Product Type");
  const std::string from_ios = plist_text(info.get(), "Product Version");
  std::cout << "\nBackup   : " << backup_dir.string() << "\n"
            << "  From   : " << or_question(from_name) << " (" << or_question(from_type) << "), iOS "
            << or_question(from_ios) << std::endl;

  // 3. Complete?
  backup::Plist status_plist = backup::read_plist_file(backup_dir / "Status.plist");
  // Anything but exactly "finished", including a missing Status.plist key, stops here before any
  // phone is read.
  std::string state = plist_text(status_plist.get(), "SnapshotState");
  if (state != "finished") {
    std::cout << "STOP: this backup is not complete (state: " << (state.empty() ? "unknown" : state)
              << "). Make a new backup first." << std::endl;
    return 1;
  }

  // 4. A data-only restore needs a data-only backup.
  if (data_mode && !data_only_backup(job_dir)) {
    // Without a job (a --backup run) the suggestion shows JOB as the job, and the password is
    // always shown as XXXX.
    std::cout << "STOP: --mode data needs a DATA-ONLY backup. Make one with:\n  "
              << shown_command(tool_command("backup_phone", {"--job", job.empty() ? std::string("JOB") : job,
                                                              "--password", "XXXX", "--data-only"}))
              << std::endl;
    return 1;
  }

  // 5.-6. The mode, and the password proof.
  std::cout << "  Mode   : " << (data_mode ? "DATA ONLY (new phone keeps its own Apple ID)" : "FULL (incl. Apple account)")
            << std::endl;
  {
    // The backup is opened only to prove the password; the block ends the opened backup's lifetime
    // before the phone is read, and a failed open stops with 1.
    auto opened = exports::open_backup(backup_dir, password.empty() ? std::nullopt : std::optional<std::string>(password));
    if (!opened) return 1;
  }
  std::cout << "  Password verified ✔" << std::endl;
  // Size of the backup on disk, compared below with the target's total capacity.
  const std::uint64_t backup_size = folder_bytes(backup_dir);

  // 7.-8. The target.
  Readings readings = collect();
  // An empty or non-object info means no phone answered; nothing else is read.
  if (!readings.info.is_object() || readings.info.empty()) {
    std::cout << "\nNo iPhone found. Plug in the TARGET iPhone, unlock it, tap Trust, try again." << std::endl;
    return 1;
  }
  Json summary = summarise(readings);
  // Absent keys give empty strings. An empty target UDID skips the same-phone note.
  const std::string target_udid = nv_text(readings.info.value("UniqueDeviceID", Json())).value_or("");
  const std::string target_name = nv_text(readings.info.value("DeviceName", Json())).value_or("");
  const std::string target_ios = nv_text(readings.info.value("ProductVersion", Json())).value_or("");
  std::cout << "\nTarget   : " << target_name << " - " << summary_value(summary, "Model") << ", iOS " << target_ios << "\n"
            << "  Storage: " << summary_value(summary, "Storage") << " (" << summary_value(summary, "Storage used")
            << ")" << std::endl;

  // 9.-10. The checks, in their order; the first only informs.
  if (!target_udid.empty() && target_udid == source_udid)
    std::cout << "  NOTE: this is the SAME phone the backup came from." << std::endl;
  std::vector<std::string> problems;
  // Only a Find My text beginning with "ON" blocks; any other text, or an empty one, passes.
  if (summary_value(summary, "Find My").rfind("ON", 0) == 0)
    problems.emplace_back(
        "Find My is ON on the target. Turn it off in Settings > [name] > Find My (needs the Apple ID password), then "
        "try again.");
  // Blocks when compare_versions ranks the target's iOS below the backup's, e.g. target "17.1"
  // against backup "17.4".
  if (compare_versions(target_ios, from_ios) < 0)
    problems.push_back("Target iOS " + target_ios + " is OLDER than the backup (iOS " + from_ios +
                       "). Update the target iPhone first.");
  // Checked only when the phone reports TotalDataCapacity; this is the phone's total data
  // capacity, not its free space.
  if (auto capacity = json_bytes(readings.disk, "TotalDataCapacity"); capacity && *capacity < backup_size)
    problems.push_back("Backup is " + gb(static_cast<std::int64_t>(backup_size)) + " but the target only has " +
                       gb(static_cast<std::int64_t>(*capacity)) +
                       " of space. Use a bigger iPhone or remove data from the backup source.");
  // Every problem is gathered first, so the technician sees all reasons in one run.
  if (!problems.empty()) {
    std::cout << "\nSTOP:" << std::endl;
    for (const auto& p : problems) std::cout << "  - " << p << std::endl;
    return 1;
  }

  // 11.-12. The technician's word.
  std::cout << "\n!! Everything currently on '" << target_name << "' will be REPLACED by the backup. !!" << std::endl;
  // --yes skips the prompt. Declining returns 0 because the phone has not been changed.
  if (!yes && !typed_confirmation("WIPE")) {
    std::cout << "Cancelled - nothing was changed." << std::endl;
    return 0;
  }

  // 13.-14. The restore.
  std::cout << "\nRestoring... keep the iPhone unlocked and connected. Enter its passcode if asked." << std::endl;
  // On other systems the command starts directly with pmd_cmd().
  std::vector<std::string> cmd;
#ifdef __APPLE__
  // The computer must not fall asleep half-way through a restore.
  cmd = {"caffeinate", "-i"};
#endif
  std::vector<std::string> pmd = pmd_cmd();
  cmd.insert(cmd.end(), pmd.begin(), pmd.end());
  // The restore is given the job folder, the parent of the UDID folder, and --source picks the
  // UDID subfolder inside it.
  cmd.insert(cmd.end(), {"backup2", "restore", job_dir.string(), "--source", source_udid});
  // Data mode leaves out system files, settings and apps and keeps existing content (--no-remove);
  // full mode restores system files and settings too. Both reboot the phone.
  if (data_mode)
    cmd.insert(cmd.end(), {"--no-system", "--no-settings", "--skip-apps", "--no-remove", "--reboot"});
  else
    cmd.insert(cmd.end(), {"--system", "--settings", "--reboot"});
  // Names the phone that passed the checks, so no other connected phone is restored.
  cmd.insert(cmd.end(), {"--udid", target_udid});
  // The password text is not on the command line; -p gets PW_ARG, and the password was handed over
  // before the backup was opened.
  if (!password.empty()) cmd.insert(cmd.end(), {"-p", std::string(PW_ARG)});
  // started is wall-clock time, for the record's date and folder stamp. t0 uses the steady clock,
  // so the measured minutes are not affected by clock changes.
  const auto started = Clock::now();
  const auto t0 = std::chrono::steady_clock::now();
  // Only exit status 0 counts as success.
  const int status = run_passing_through(cmd);
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
  const bool success = status == 0;

  // 15. The record: beside the backup, or for a backup outside every data folder in a
  // folder of its own in the local data folder.
  const bool outside = !backup_arg.empty() && !inside_roots(backup_dir);
  fs::path record_dir = job_dir;
  if (outside) {
    // E.g. no job gives here()/backups/finder_<stamp>_finder_restore.
    record_dir = here() / "backups" / ((job.empty() ? std::string("finder") : job) + "_" + stamp_minute(started) +
                                       "_finder_restore");
  }
  Json source{{"udid", source_udid}, {"model", from_type}, {"ios", from_ios}};
  if (outside) source["finder_backup"] = backup_dir.string();
  Json record = Json::object();
  // Null for a --backup run without a job.
  record["job"] = job.empty() ? Json(nullptr) : Json(job);
  record["mode"] = mode;
  record["date"] = iso_local(started);
  record["source"] = source;
  record["target"] = {{"udid", target_udid},
                      {"model", summary_value(summary, "Model")},
                      {"serial", summary_value(summary, "Serial")},
                      {"ios", target_ios}};
  // Rounded to one decimal, e.g. 12.34 minutes is stored as 12.3.
  record["minutes"] = std::round(minutes * 10.0) / 10.0;
  record["success"] = success;
  // A failed write is caught so the result is still printed and the exit status still reflects the
  // restore.
  try {
    fs::create_directories(record_dir);
    write_json_file(record_dir / "restore.json", record);
  } catch (const std::exception& e) {
    // The phone has been restored (or not) whatever happens to the record; say so.
    std::cout << "\nThe restore record could not be saved in " << record_dir.string() << ": " << e.what() << std::endl;
  }

  // 16.-17. The result.
  std::cout << "\n" << (success ? "=== Restore complete ✔ ===" : "=== Restore NOT complete ✘ ===") << "\n"
            << "  Time taken : " << one_decimal(minutes) << " min" << std::endl;
  if (success && data_mode) {
    std::cout << "  The iPhone will now reboot. It keeps its own Apple ID and settings.\n"
              << "  Check Contacts, Messages and Photos. For WhatsApp: install it from the App Store\n"
              << "  and verify the same phone number - the restored chats should appear." << std::endl;
  } else if (success) {
    std::cout << "  The iPhone will now reboot and show 'Restore Completed'.\n"
              << "  Next: connect it to Wi-Fi and have the customer sign in with their Apple ID\n"
              << "  so apps re-download. Keep it on charge and Wi-Fi until apps finish.\n"
              << "  IMPORTANT: this phone now has the shop's backup password. Before handing it back,\n"
              << "  use 'Remove backup password' (or: "
              << shown_command(tool_command("backup_password", {"--off", "--password", "XXXX"})) << ")." << std::endl;
  }
  // The exit status follows the restore alone, not whether the record was saved.
  return success ? 0 : 1;
}

}  // namespace kelvarn::device

KELVARN_TOOL(restore_phone, kelvarn::device::run_restore_phone);
