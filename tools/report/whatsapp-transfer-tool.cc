// whatsapp_transfer count: counts WhatsApp on the old iPhone before a move and on the new
// one after it, from a backup of each, and keeps both counts and the check in the job's
// transfer record for the WhatsApp transfer view and the customer report.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "backupdata/backup-discovery.h"
#include "core/job-number.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/data-folder.h"
#include "launcher/tool-args.h"
#include "launcher/tool-registry.h"
#include "tools/device/backup-phone.h"
#include "tools/device/device-report.h"
#include "tools/report/transfer-record.h"
#include "tools/report/whatsapp-count.h"

namespace kelvarn::transfer {
namespace {

namespace fs = std::filesystem;

// The unsigned char cast keeps toupper defined for bytes above 127.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Returns the fallback for a non-object, and for a key that is missing, not a string, or empty.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>() : fallback;
}

// A missing key or a non-numeric value counts as 0.
std::int64_t count_of(const Json& app, const char* key) {
  auto it = app.find(key);
  return it != app.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// Runs in this order: check the label, take the old phone's UDID from the stored before count, and
// for "after" make sure the plugged-in phone is not the old one. Then back up if needed, choose
// the backup and make sure it is not from the old phone. Finally count, save into a freshly loaded
// record and print the result.
int count(const std::string& job, bool after, const std::string& password, bool fresh) {
  // Example: job "123" gives "123-wa-new". This label must itself be a valid job number because
  // the backup is filed under it.
  const std::string label = job + (after ? "-wa-new" : "-wa-old");
  if (!valid_job(label)) {
    std::cout << "STOP: the job number is too long for the WhatsApp copies (at most 33 characters)." << std::endl;
    return 2;
  }
  Json record = load(job);
  std::optional<std::string> source_udid;
  // The old phone's UDID comes only from a saved before count, upper-cased to match both the live
  // UDID and backup_device.
  if (auto b = record.find("before"); b != record.end() && b->is_object()) {
    std::string u = text_or(b->value("device", Json::object()), "udid", "");
    if (!u.empty()) source_udid = upper(u);
  }

  if (after) {
    device::Readings live = device::collect();
    if (!live.info.is_object() || live.info.empty()) {
      std::cout << "No iPhone found. Plug in the NEW (target) iPhone, unlock it and tap Trust." << std::endl;
      return 1;
    }
    std::string live_udid = upper(text_or(live.info, "UniqueDeviceID", ""));
    // This guard applies only when a before count with a UDID exists; an "after" run without one
    // skips it.
    if (source_udid && *source_udid == live_udid) {
      std::cout << "\nSTOP: this is the OLD (source) phone - '" << text_or(live.info, "DeviceName", "") << "'.\n"
                << "Unplug it and plug in the NEW (target) iPhone, then press the button again." << std::endl;
      return 1;
    }
  }

  // The after stage always makes a new backup. The before stage reuses a finished backup of the
  // job unless --fresh is given.
  if (after || fresh || !newest_finished_backup({job})) {
    std::cout << "Quick WhatsApp-only backup of the " << (after ? "NEW" : "OLD")
              << " iPhone (keep it unlocked and plugged in)...\n"
              << std::endl;
    if (!password.empty()) device::hand_over_password(password);
    if (device::run_backup_phone({"--job", label, "--whatsapp-only"}) != 0) {
      std::cout << "\nThe WhatsApp backup didn't finish - see the messages above." << std::endl;
      return 1;
    }
  }

  // "Before" takes whichever finished last: a backup filed under the job or one under the
  // WhatsApp-only label. "After" looks only under -wa-new, so a backup of the old phone filed
  // under the job is never chosen.
  auto chosen = after ? newest_finished_backup({label}) : newest_finished_backup({job, label});
  if (!chosen) {
    std::cout << "No backup to count from." << std::endl;
    return 1;
  }
  Json dev = backup_device(*chosen);
  // The live check above tested the plugged-in phone; this one tests the phone the chosen backup
  // came from.
  if (after && source_udid && text_or(dev, "udid", "") == *source_udid) {
    std::cout << "\nSTOP: that copy is from the OLD phone - plug in the NEW iPhone and try again." << std::endl;
    return 1;
  }

  std::cout << "\nCounting WhatsApp on " << text_or(dev, "name", "the iPhone") << " (" << text_or(dev, "model", "?")
            << ") ..." << std::endl;
  // An empty password is passed as no password.
  auto opened = exports::open_backup(*chosen, password.empty() ? std::nullopt : std::optional<std::string>(password));
  if (!opened) return 1;
  auto files = exports::backup_files(opened);
  // count_apps removes this cache folder again once counting ends.
  Json apps = count_apps(*files, here() / "cache" / "wa_count");
  if (apps.empty()) std::cout << "\nNo WhatsApp found on this iPhone (not installed, or not signed in yet)." << std::endl;

  Json counted = Json::object();
  counted["date"] = iso_local();
  // Records the <label>_<stamp> folder name, which is the parent of the <UDID> folder.
  counted["backup"] = chosen->parent_path().filename().string();
  counted["apps"] = apps;
  counted["device"] = dev;

  // Read again: the service may have changed the record while this ran.
  record = load(job);
  // Only this stage's key, and for "after" the check, are replaced; every other key loaded from
  // the file is kept.
  record[after ? "after" : "before"] = counted;
  // The check is rebuilt against the stored before count on every after run; with no before count,
  // compare_counts reports not ok.
  if (after) record["check"] = compare_counts(record.value("before", Json()), counted, iso_local());
  save(job, record);

  std::cout << "\n=== WhatsApp on the " << (after ? "new" : "old") << " iPhone ===\n";
  for (const auto& [name, app] : apps.items()) {
    std::cout << "  " << name << ": " << group_thousands(count_of(app, "chats")) << " chats · "
              << group_thousands(count_of(app, "messages")) << " messages · " << group_thousands(count_of(app, "media"))
              << " photos/videos/voice notes\n";
    int shown = 0;
    for (const auto& chat : app.value("top", Json::array())) {
      // Prints at most five of the up to eight biggest chats stored in "top".
      if (shown++ >= 5) break;
      std::cout << "     - " << chat.value("title", "") << ": " << group_thousands(count_of(chat, "messages")) << "\n";
    }
  }
  std::cout.flush();
  // "After" exits 0 only when the check is ok. "Before" exits 0 once saved, even when no WhatsApp
  // was found.
  if (after) {
    if (record["check"].value("ok", false)) {
      std::cout << "\n  Transfer check: ALL MOVED ✔" << std::endl;
      return 0;
    }
    std::cout << "\n  Transfer check: SOME CHATS MISSING ✘ - see the app" << std::endl;
    return 1;
  }
  return 0;
}

int run_whatsapp_transfer(const std::vector<std::string>& args) {
  CLI::App app{"WhatsApp transfer counter", "whatsapp_transfer"};
  // Exactly one subcommand must be given, and "count" is the only one defined.
  app.require_subcommand(1);
  auto* cmd = app.add_subcommand("count", "Count WhatsApp on the old or the new iPhone");
  std::string job, stage, password;
  bool fresh = false;
  cmd->add_option("--job", job, "Job / ticket number")->required();
  cmd->add_option("--stage", stage, "before (old iPhone) or after (new iPhone)")
      ->required()
      ->check(CLI::IsMember({"before", "after"}));
  cmd->add_option("--password", password, "Backup password (encrypted backup)");
  cmd->add_flag("--fresh", fresh, "Make a quick WhatsApp-only backup first");
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;
  // The environment variable is read only when --password is absent or empty.
  if (password.empty()) {
    const char* env = std::getenv("BRV_BACKUP_PASSWORD");
    if (env && *env) password = env;
  }
  // Any exception from counting, backing up or saving ends the run with exit code 1 and a
  // described error.
  try {
    return count(job, stage == "after", password, fresh);
  } catch (const std::exception& e) {
    std::cout << "\nCould not count WhatsApp: " << device::describe_error(e) << std::endl;
    return 1;
  }
}

}  // namespace
}  // namespace kelvarn::transfer

KELVARN_TOOL(whatsapp_transfer, kelvarn::transfer::run_whatsapp_transfer);
