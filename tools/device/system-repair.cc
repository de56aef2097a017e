// system_repair and the phone-finding it shares with the service's device status.
#include "tools/device/system-repair.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "core/json-io.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/data-folder.h"
#include "launcher/save-locations.h"
#include "launcher/tool-args.h"
#include "launcher/tool-registry.h"
#include "tools/device/device-report.h"
#include "tools/device/device-services.h"
#include "tools/device/firmware.h"
#include "tools/device/pass-through.h"

namespace kelvarn::device {

namespace fs = std::filesystem;

namespace {

// The recovery-mode probe timeout for these commands is 3 s, ten times the 300 ms default of
// recovery_info.
constexpr std::chrono::milliseconds TOOL_PROBE{3000};

// Returns the summary entry as text: strings as they are, any other JSON value as its dump (so 12
// gives "12"). Returns empty when the summary is not an object or lacks the label.
std::string summary_value(const Json& summary, const char* label) {
  if (!summary.is_object() || !summary.contains(label)) return {};
  const Json& v = summary[label];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string one_decimal(double v) {
  char buf[32];
  // Rounds to one decimal place, so 12.345 gives "12.3".
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A file name from the job number, the serial or the product type ("iPhone14,2").
std::string file_label(const std::string& text) {
  std::string out = text;
  for (auto& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return out.empty() ? std::string("iPhone") : out;
}

void say(const std::string& line) { std::cout << line << std::endl; }

// Tries normal mode first, then Recovery/DFU with the longer probe. The help text is printed only
// when both fail, so callers simply return 1 on nothing.
std::optional<PhoneRecord> find_phone() {
  if (auto p = normal_info()) return p;
  if (auto p = recovery_info(TOOL_PROBE)) return p;
  std::cout << "No iPhone found in normal, Recovery or DFU mode.\n"
            << "  - Use a good cable straight into the computer (no hub).\n"
            << "  - A working phone: unlock it and tap Trust.\n"
            << "  - A phone stuck on the 'connect to computer' screen should show up as Recovery mode." << std::endl;
  return std::nullopt;
}

// DFU and WTF are handled alike: neither can be exited with the restore command or repaired with
// the data kept.
bool dfu_like(const PhoneRecord& p) { return p.mode == "DFU" || p.mode == "WTF"; }

int status_cmd() {
  // Returns 0 whenever a phone is found, whatever its mode. The advice lines add guidance only.
  auto p = find_phone();
  if (!p) return 1;
  std::cout << "\nPhone : " << p->model << "\nMode  : " << p->mode << std::endl;
  if (p->ios) std::cout << "iOS   : " << *p->ios << std::endl;
  if (p->mode == "Recovery")
    std::cout << "\nIn Recovery mode. Try 'Get out of Recovery mode' first; if it comes back to this\n"
              << "screen, use 'Repair iOS (keep data)'." << std::endl;
  else if (dfu_like(*p))
    std::cout << "\nIn DFU mode (black screen). Only 'Erase & reinstall iOS' works from DFU." << std::endl;
  return 0;
}

int exit_recovery_cmd() {
  // Probes Recovery first. If no phone is there, a phone in normal mode counts as success (0)
  // because nothing needs doing; with no phone at all the result is 1.
  auto p = recovery_info(TOOL_PROBE);
  if (!p) {
    if (normal_info()) {
      say("The phone is not in Recovery mode - it is already working normally.");
      return 0;
    }
    say("The phone is not in Recovery mode.");
    return 1;
  }
  if (dfu_like(*p)) {
    std::cout << "The phone is in " << p->mode << " mode, which can't simply be exited.\n"
              << "Hold the buttons to force-restart it, or use 'Erase & reinstall iOS'." << std::endl;
    return 1;
  }
  say("Taking " + p->model + " out of Recovery mode...");
  // A non-zero status from the device command line gives 1 with no further message from this tool.
  if (run_device_cli_through({"restore", "exit"}) != 0) return 1;
  std::cout << "\nRestart sent ✔. Wait about a minute.\n"
            << "If it boots normally: fixed. If it comes back to Recovery mode, iOS itself is damaged -\n"
            << "use 'Repair iOS (keep data)'." << std::endl;
  return 0;
}

int enter_recovery_cmd() {
  // Needs a trusted phone in normal mode; Recovery is not probed here.
  auto p = normal_info();
  if (!p) {
    say("No working, trusted iPhone found (a phone already in Recovery mode doesn't need this).");
    return 1;
  }
  say("Putting " + p->model + " into Recovery mode...");
  if (run_device_cli_through({"restore", "enter"}) != 0) return 1;
  std::cout << "\nDone ✔ - the phone now shows the 'connect to computer' screen.\n"
            << "Use 'Get out of Recovery mode' to start it normally again." << std::endl;
  return 0;
}

int power_cmd(const std::string& action) {
  const bool restart = action == "restart";
  int status = 0;
  // Normal mode is checked first and uses diagnostics for either action. Recovery is probed only
  // for a restart, so a shutdown request for a phone in Recovery reports "No working iPhone
  // found."
  if (normal_info()) {
    status = run_device_cli_through({"diagnostics", restart ? "restart" : "shutdown"});
  } else if (restart && recovery_info(TOOL_PROBE)) {
    status = run_device_cli_through({"restore", "restart"});
  } else {
    say(restart ? "No iPhone found." : "No working iPhone found.");
    return 1;
  }
  if (status != 0) return 1;
  say(restart ? "Restarting ✔" : "Shutting down ✔");
  return 0;
}

int clean_cmd(const std::string& dest) {
  const fs::path folder = base_dir(dest, "firmware");
  std::vector<fs::path> files;
  std::error_code ec;
  // Collects the regular .ipsw and .part files in the firmware folder. A missing or unreadable
  // folder ends the loop at once and reads as nothing to delete.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    auto ext = it->path().extension().string();
    if (ext == ".ipsw" || ext == ".part") files.push_back(it->path());
  }
  // Files are deleted in sorted path order.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    say("No downloaded iOS files to delete.");
    return 0;
  }
  std::uint64_t freed = 0;
  for (const auto& f : files) {
    std::error_code ec2;
    std::uint64_t size = fs::file_size(f, ec2);
    say("  Deleting " + f.filename().string());
    // A failed deletion is reported for that file and the rest continue. The exit stays 0 either
    // way.
    if (fs::remove(f, ec2)) {
      freed += ec2 ? 0 : size;
    } else if (ec2) {
      say("  Could not delete " + f.filename().string() + ": " + ec2.message());
    }
  }
  std::cout << "\nFreed " << gb(static_cast<std::int64_t>(freed)) << " ✔" << std::endl;
  return 0;
}

int reinstall_cmd(bool erase, const std::string& job, const std::string& dest, bool yes) {
  // 1.-2. The phone.
  auto p = find_phone();
  if (!p) return 1;
  std::cout << "\nPhone : " << p->model << "  (" << p->mode << " mode" << (p->ios ? ", iOS " + *p->ios : "") << ")"
            << std::endl;
  // A keep-data repair is refused in DFU/WTF before any confirmation or download.
  if (!erase && dfu_like(*p)) {
    say("STOP: a phone in DFU mode can only be erased & reinstalled - its data can't be kept.");
    return 1;
  }

  // 3.-4. What it means, and the technician's word.
  if (erase) {
    std::cout << "\n!! EVERYTHING on this iPhone will be DELETED. !!" << std::endl;
    // The Activation Lock warning appears only when the normal-mode Find My text starts with "ON".
    // Recovery/DFU phones have no find_my value and get the generic line. A normal phone with Find
    // My off gets no warning.
    if (p->find_my && p->find_my->rfind("ON", 0) == 0)
      std::cout << "Find My is ON: after the erase the phone will ask for the OWNER's Apple ID and password\n"
                << "(Activation Lock). Make sure the customer knows it before you start." << std::endl;
    else if (p->mode != "Normal")
      say("If Find My was on, the phone will ask for the owner's Apple ID after the erase.");
  } else {
    std::cout << "\nReinstalls iOS and keeps photos, apps and data (like Finder's 'Update').\n"
              << "A backup first is still wise if the phone can be backed up." << std::endl;
  }
  // --yes skips the typed word. Cancelling returns 0 because nothing was changed.
  if (!yes && !typed_confirmation(erase ? "ERASE" : "REPAIR")) {
    say("Cancelled - nothing was changed.");
    return 0;
  }

  // 5. The build.
  const FirmwareSettings settings = firmware_settings();
  std::vector<FirmwareEntry> builds;
  try {
    builds = signed_builds(settings, p->product_type);
  } catch (const std::exception& e) {
    say("Could not fetch the list of iOS versions from the firmware catalogue (" + settings.catalogue + "): " +
        e.what() + ". Check the internet connection.");
    return 1;
  }
  if (builds.empty()) {
    say("Apple is not signing any iOS for " + p->product_type + " right now - it can't be reinstalled.");
    return 1;
  }
  std::string versions;
  for (const auto& b : builds) versions += (versions.empty() ? "" : ", ") + b.version;
  say("iOS versions Apple is signing for this phone: " + versions);
  // For an erase no current version is passed to choose_build. For a repair the phone's iOS is
  // passed, and getting no entry back is reported as that iOS being newer than every signed build.
  BuildChoice choice = choose_build(builds, erase ? std::nullopt : p->ios);
  if (!choice.entry) {
    std::cout << "\nSTOP: the phone has iOS " << p->ios.value_or("?") << ", newer than anything Apple signs now ("
              << choice.newest << "). It can't be reinstalled until Apple releases a newer version." << std::endl;
    return 1;
  }
  const FirmwareEntry& build = *choice.entry;
  std::cout << "Will install: iOS " << build.version << " (" << build.buildid << ")\n" << std::endl;

  // 6. The file.
  auto file = download_firmware(settings, build, base_dir(dest, "firmware"), say);
  if (!file) return 1;

  // 7.-8. The install.
  std::cout << "\n"
            << (erase ? "Erasing and reinstalling iOS - this takes 10-30 minutes."
                      : "Reinstalling iOS - this takes 10-30 minutes.")
            << "\nDo NOT unplug the phone. It will restart several times and may show an Apple logo or\n"
            << "a progress bar. If the phone is in normal mode it is put into Recovery mode first.\n"
            << std::endl;
  // --erase is added only for an erase. --ecid is added when the recovery probe supplied one;
  // normal-mode records have no ecid.
  std::vector<std::string> cmd{"restore", "update", "--ipsw", file->string()};
  if (erase) cmd.emplace_back("--erase");
  if (p->ecid) cmd.insert(cmd.end(), {"--ecid", std::to_string(*p->ecid)});
  // The wall clock sets the record's date and file stamp. The steady clock times the install and
  // does not move when the system clock changes.
  const auto started = Clock::now();
  const auto t0 = std::chrono::steady_clock::now();
  const bool success = run_device_cli_through(cmd) == 0;
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;

  // 9. The record, in the local data folder.
  std::string label = !job.empty() ? job
                      : (p->serial && !p->serial->empty() && *p->serial != "Unknown") ? *p->serial
                                                                                       : p->product_type;
  // The label is the job, else a usable serial (not empty or "Unknown"), else the product type.
  // The record is written whether or not the install succeeded.
  Json record = Json::object();
  record["job"] = job.empty() ? Json(nullptr) : Json(job);
  record["date"] = iso_local(started);
  record["mode"] = erase ? "erase" : "repair";
  record["model"] = p->model;
  record["from_mode"] = p->mode;
  record["ios_before"] = p->ios ? Json(*p->ios) : Json(nullptr);
  record["ios_installed"] = build.version;
  record["build"] = build.buildid;
  // Minutes are rounded to one decimal place, so 12.34 becomes 12.3.
  record["minutes"] = std::round(minutes * 10.0) / 10.0;
  record["success"] = success;
  const fs::path record_file = here() / "repairs" / (file_label(label) + "_" + stamp_minute(started) + ".json");
  try {
    // repairs/ is created when missing. A save failure is only printed and leaves the exit code
    // unchanged.
    fs::create_directories(record_file.parent_path());
    write_json_file(record_file, record);
  } catch (const std::exception& e) {
    say("\nThe repair record could not be saved in " + record_file.string() + ": " + e.what());
  }

  std::cout << "\n" << (success ? "=== iOS reinstalled ✔ ===" : "=== Reinstall NOT finished ✘ ===") << "\n"
            << "  iOS installed : " << build.version << "\n"
            << "  Time taken    : " << one_decimal(minutes) << " min" << std::endl;
  if (success) {
    std::cout << "  The phone restarts by itself. "
              << (erase ? "Set it up as new (or restore a backup)." : "It should open with the customer's data.")
              << std::endl;
  } else {
    std::cout << "  Leave it plugged in and run it again - it carries on from the downloaded file.\n"
              << "  If it keeps failing, try DFU mode (black screen) and 'Erase & reinstall iOS'." << std::endl;
  }
  // The exit code follows only the restore command's status.
  return success ? 0 : 1;
}

}  // namespace

// Any exception, including no phone within the timeout, gives nothing. The mode is DFU when the
// mode name contains "DFU", else WTF when it contains "WTF", else Recovery. ios, serial, find_my
// and name stay empty.
std::optional<PhoneRecord> recovery_info(std::chrono::milliseconds timeout) {
  try {
    auto client = make_device_services()->open_recovery(timeout);
    RecoveryInfo info = client->info();
    PhoneRecord r;
    r.mode = info.mode_name.find("DFU") != std::string::npos   ? "DFU"
             : info.mode_name.find("WTF") != std::string::npos ? "WTF"
                                                               : "Recovery";
    r.product_type = info.product_type;
    r.model = info.display_name;
    r.ecid = info.ecid;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<PhoneRecord> normal_info() {
  try {
    Readings readings = collect();
    // An info reading that is not an object, or is empty, is taken as no trusted phone in normal
    // mode.
    if (!readings.info.is_object() || readings.info.empty()) return std::nullopt;
    Json summary = summarise(readings);
    PhoneRecord r;
    r.mode = "Normal";
    r.product_type = nv_text(readings.info.value("ProductType", Json())).value_or("");
    r.model = summary_value(summary, "Model");
    r.ios = nv_text(readings.info.value("ProductVersion", Json()));
    // summary_value returns "" for a missing label, so serial and find_my are always set in normal
    // mode, possibly empty. reinstall_cmd checks for that.
    r.serial = summary_value(summary, "Serial");
    r.find_my = summary_value(summary, "Find My");
    r.name = nv_text(readings.info.value("DeviceName", Json()));
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int run_system_repair(const std::vector<std::string>& args) {
  CLI::App app{"Recovery mode, restarts and iOS reinstalls", "system_repair"};
  std::string command, job, dest, action = "restart";
  bool yes = false;
  // IsMember limits the command to the seven names, so anything reaching the final call is repair
  // or erase. The job is checked for every command, even those that never use it.
  app.add_option("command", command, "status, exit-recovery, enter-recovery, power, repair, erase or clean")
      ->required()
      ->check(CLI::IsMember({"status", "exit-recovery", "enter-recovery", "power", "repair", "erase", "clean"}));
  app.add_option("--job", job);
  app.add_option("--dest", dest, "Drive for the iOS download (default: this computer)");
  app.add_option("--action", action)->check(CLI::IsMember({"restart", "shutdown"}));
  app.add_flag("--yes", yes, "Skip the typed confirmation");
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;
  if (command == "status") return status_cmd();
  if (command == "exit-recovery") return exit_recovery_cmd();
  if (command == "enter-recovery") return enter_recovery_cmd();
  if (command == "power") return power_cmd(action);
  if (command == "clean") return clean_cmd(dest);
  return reinstall_cmd(command == "erase", job, dest, yes);
}

}  // namespace kelvarn::device

// Registers run_system_repair as the tool system_repair.
KELVARN_TOOL(system_repair, kelvarn::device::run_system_repair);
