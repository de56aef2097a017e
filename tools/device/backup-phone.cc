// backup_phone: a full (or data-only, or WhatsApp-only) backup of the connected iPhone
// into the job's folder through the device command line, checked afterwards: the four
// required files, the snapshot state, and whether the password opens it.
#include "launcher/tool-args.h"
#include "tools/device/backup-phone.h"

#include <CLI/CLI.hpp>
#include <signal.h>

#include <atomic>
#include <cctype>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>

#include "backupdata/backup-reader.h"
#include "backupdata/plist-util.h"
#include "core/json-io.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/child-commands.h"
#include "launcher/modes.h"
#include "launcher/save-locations.h"
#include "tools/device/device-services.h"
#include "launcher/tool-registry.h"
#include "tools/cloud/cloud-copy.h"
#include "tools/device/device-report.h"

namespace kelvarn::device {

namespace fs = std::filesystem;

namespace {

// Strips spaces, tabs and line ends from both ends of the device command line's answers.
std::string trim(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads a non-negative byte count: a missing key, a non-object or a non-number gives 0, and
// negative numbers clamp to 0. A capacity of 0 later makes used 0, which skips the space check.
std::uint64_t json_u64(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key)) return 0;
  const Json& v = map[key];
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.get<std::int64_t>()));
  if (v.is_number_float()) return static_cast<std::uint64_t>(std::max(0.0, v.get<double>()));
  return 0;
}

// A string label comes back as it is; any other JSON value comes back as its serialised text, so
// the number 64 gives "64". A missing label gives an empty string.
std::string text_of(const Json& summary, const char* label) {
  if (!summary.contains(label)) return {};
  const Json& v = summary[label];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Sums regular file sizes under dir. A path that is not a folder gives 0, and the first iteration
// error ends the walk with the total so far.
std::uint64_t folder_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// A cancel (terminate request) ends this tool; the backup it started must end with it,
// or the phone would go on writing into a job folder nobody watches.
std::atomic<pid_t> g_child{-1};

// Terminates the running backup child, then restores the default action and raises the signal
// again, so this tool still ends the way the signal asks.
void forward_and_end(int sig) {
  pid_t child = g_child.load();
  if (child > 0) ::kill(child, SIGTERM);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Flushes after every piece so the child's progress shows as it arrives rather than when the
// buffer fills.
void out_piece(std::string_view piece) {
  std::fwrite(piece.data(), 1, piece.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Runs the device command line with args appended, then replaces invalid UTF-8 and trims the
// combined output before returning it with the exit status.
CliAnswer run_device_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = pmd_cmd();
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_capture(argv);
  return {r.status, trim(utf8_replace_invalid(r.output))};
}

// The pattern is compiled once and the answer is lower-cased first: "Backup encryption: on"
// matches, while "Backup encryption: off" does not.
bool password_state_set(std::string_view answer) {
  static const Regex state{PASSWORD_STATE_PATTERN};
  return state.search(lower(std::string(answer)));
}

void hand_over_password(const std::string& password) { ::setenv("BRV_BACKUP_PASSWORD", password.c_str(), 1); }

// A job number is used unchanged. Otherwise a serial such as "F2L X/9" becomes "F2L_X_9", and an
// empty serial gives "iPhone".
std::string backup_label(const std::string& job, std::string_view serial) {
  if (!job.empty()) return job;
  std::string label(serial);
  for (auto& c : label)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return label.empty() ? std::string("iPhone") : label;
}

int run_backup_phone(const std::vector<std::string>& args) {
  CLI::App app{"Full backup of the connected iPhone", "backup_phone"};
  std::string job, password, dest, upload;
  bool remove_local = false, full = false, whatsapp_only = false, data_only = false;
  app.add_option("--job", job, "Job / ticket number");
  app.add_option("--password", password, "Backup password (encrypted backup)");
  app.add_option("--dest", dest, "External drive / folder (default: this computer)");
  app.add_option("--upload", upload, "Then copy to a connected cloud (e.g. gdrive)");
  app.add_flag("--remove-local", remove_local, "After a verified upload, free the space here");
  app.add_flag("--full", full, "Force a full (not incremental) backup");
  app.add_flag("--whatsapp-only", whatsapp_only,
               "Only WhatsApp & WhatsApp Business (used by the WhatsApp Transfer check)");
  app.add_flag("--data-only", data_only,
               "Only contacts, messages, call history, bookmarks, WhatsApp and photos (no Apple account, settings or "
               "apps) - for restore --mode data");
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;
  // Without --password, BRV_BACKUP_PASSWORD supplies it; either way it is put into the environment
  // for the device command line.
  if (password.empty()) {
    const char* env = std::getenv("BRV_BACKUP_PASSWORD");
    if (env && *env) password = env;
  }
  if (!password.empty()) hand_over_password(password);
  // Taken once: the early encryption query and the real job folder both build their path from this
  // stamp, so with a job number they name the same folder.
  const auto started = Clock::now();

  // With a job number the folder's name does not wait for the phone, and the encryption
  // query (which only reads the phone's setting) runs while the phone is read; its answer
  // is shown in its usual place below.
  auto job_folder = [&](const std::string& label) {
    return base_dir(dest, "backups") / (label + "_" + stamp_minute(started));
  };
  auto encryption_query = [](const fs::path& dir) {
    return run_device_cli({"backup2", "encryption", "-b", dir.string()});
  };
  std::future<CliAnswer> early_check;
  // The early query runs only when a job number fixes the folder name; without one the label needs
  // the serial read below.
  if (!job.empty())
    early_check = std::async(std::launch::async, [&] { return encryption_query(job_folder(job)); });

  // 1. The phone.
  Readings readings = collect();
  if (!readings.info.is_object() || readings.info.empty()) {
    std::cout << "No iPhone found. Plug it in, unlock it, tap Trust, and try again." << std::endl;
    return 1;
  }
  Json summary = summarise(readings);
  std::string udid = readings.info.value("UniqueDeviceID", "");
  std::string serial = text_of(summary, "Serial");
  // The id names the backup's folder inside the job folder; one from a confused or hostile
  // device must not point anywhere else.
  if (!udid.empty() && !device::is_device_id(udid)) {
    std::cout << "STOP: the iPhone reported a device id that is not one (" << udid.substr(0, 64)
              << "). Unplug it, plug it in again and try again." << std::endl;
    return 1;
  }

  // 2. The job folder.
  std::string label = backup_label(job, serial);
  fs::path job_dir = job_folder(label);
  fs::create_directories(job_dir);
  std::cout << "\nDevice : " << text_of(summary, "Model") << "  (" << text_of(summary, "Storage") << ", "
            << text_of(summary, "Storage used") << ")\n"
            << "Saving : " << job_dir.string() << std::endl;

  // 3. Space: iPhones ask for much more than their used storage.
  std::uint64_t capacity = json_u64(readings.disk, "TotalDataCapacity");
  std::uint64_t available = json_u64(readings.disk, "TotalDataAvailable");
  // Used storage is capacity minus available, clamped at 0. For example, 128 GB capacity with 28
  // GB available gives 100 GB used, so space_refusal wants at least 130 GB free.
  std::uint64_t used = capacity > available ? capacity - available : 0;
  if (auto refusal = space_refusal(used, disk_usage(job_dir))) {
    std::cout << "\n" << *refusal << std::endl;
    // The folder was made only to ask its drive for free space: a refused run leaves
    // no empty backup folder behind.
    std::error_code ec;
    fs::remove(job_dir, ec);  // removes only an empty folder
    return 1;
  }

  // 4.-7. The backup password.
  // Asked now when it was not asked early, or when the early one failed (the phone busy
  // with its Trust question while it was read, say).
  CliAnswer check = early_check.valid() ? early_check.get() : CliAnswer{1, {}};
  if (check.status != 0) check = encryption_query(job_dir);
  std::cout << "\nEncryption check: " << (check.output.empty() ? "(no output)" : check.output) << std::endl;
  bool phone_has_password = password_state_set(check.output);
  // Four cases follow. A phone password without ours stops the run; ours without a phone password
  // turns encryption on with it; neither gives an unencrypted backup; both go ahead with ours.
  if (phone_has_password && password.empty()) {
    std::cout << "\nThis phone ALREADY has a backup password set (by the owner).\n"
              << "Ask the customer for it, then re-run with --password THEIR_PASSWORD" << std::endl;
    return 1;
  }
  if (!phone_has_password && !password.empty()) {
    // The backup only starts after the phone has taken the password; a failure stops the run here.
    CliAnswer on = run_device_cli({"backup2", "encryption", "on", std::string(PW_ARG), "-b", job_dir.string()});
    std::cout << "Turning encryption on: " << (on.output.empty() ? "done" : on.output) << std::endl;
    if (on.status != 0) {
      std::cout << "Could not turn encryption on. Stopping." << std::endl;
      return 1;
    }
  }
  if (!phone_has_password && password.empty()) {
    std::cout << "\nNOTE: unencrypted backup. Saved passwords, Wi-Fi, Health and some app\n"
              << "data are NOT included. Use --password for a complete backup." << std::endl;
  }
  std::cout << "\nOn the iPhone: if asked, enter the passcode to allow the backup.\n"
            << "Keep the phone unlocked and connected. This can take a while.\n"
            << std::endl;

  // 9. The command.
  std::vector<std::string> cmd = pmd_cmd();
  // The arguments are backup2 backup DIR, then the options below; whatsapp-only wins over
  // data-only when both are given.
  for (const char* a : {"backup2", "backup"}) cmd.emplace_back(a);
  cmd.push_back(job_dir.string());
  if (full) cmd.emplace_back("--full");
  if (whatsapp_only) {
    cmd.insert(cmd.end(), {"--only-regex", std::string(WHATSAPP_ONLY_PATTERN), "--patch-manifest"});
    std::cout << "WhatsApp-only backup (for the transfer check)." << std::endl;
  } else if (data_only) {
    // Each preset goes in as its own --only pair. The photos regex is added on top, and
    // --patch-manifest goes with each regex selection.
    for (const char* p : DATA_ONLY_PRESETS) cmd.insert(cmd.end(), {"--only", p});
    cmd.insert(cmd.end(), {"--only-regex", std::string(PHOTOS_REGEX), "--patch-manifest"});
    std::cout << "Data-only backup: contacts, messages, call history, bookmarks, WhatsApp, photos." << std::endl;
  }
  // Only the placeholder is passed with -p; the password itself reaches the child through the
  // environment.
  if (!password.empty()) cmd.insert(cmd.end(), {"-p", std::string(PW_ARG)});

  // 10. Run it, passing its output through as it comes.
  static const Regex space{SPACE_PATTERN};
  // Holds the requested and available byte counts the child reported; a later match replaces an
  // earlier one.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> space_seen;
  int status = 1;
  {
    ChildProcess child(cmd);
    // The pid is published before the handlers go in, so a signal arriving from here on reaches
    // the child.
    g_child.store(child.pid());
    ::signal(SIGTERM, forward_and_end);
    ::signal(SIGINT, forward_and_end);
    ::signal(SIGHUP, forward_and_end);
    std::string raw_tail;
    while (auto piece = child.read_some()) {
      if (piece->empty()) continue;
      out_piece(*piece);
      raw_tail += *piece;
      // Only the last 16,000 bytes are kept, bounding the cost of the cleaning and search done on
      // every piece.
      if (raw_tail.size() > 16000) raw_tail.erase(0, raw_tail.size() - 16000);
      std::string tail = utf8_replace_invalid(raw_tail);
      // The last 4,000 characters (not bytes) of what came.
      std::size_t chars = 0, cut = tail.size();
      // Walks back from the end counting UTF-8 lead bytes (any byte not of the form 10xxxxxx).
      // Stopping at the 4,000th keeps whole characters, so a multi-byte character is never cut in
      // half.
      while (cut > 0 && chars < 4000) {
        --cut;
        if ((static_cast<unsigned char>(tail[cut]) & 0xC0) != 0x80) ++chars;
      }
      tail.erase(0, cut);
      // Searched across the tail rather than the piece alone, so a space message split over
      // several reads is still found.
      if (auto m = space.find(tail))
        space_seen = std::make_pair(std::stoull(m->group(1)), std::stoull(m->group(2)));
    }
    status = child.wait();
    // Cleared after wait so a later signal does not target a process that has already ended.
    g_child.store(-1);
  }

  // 11. Check the result.
  fs::path backup_dir = udid.empty() ? job_dir : job_dir / udid;
  // The backup is looked for in a folder named after the device id inside the job folder, or in
  // the job folder itself when the phone gave no id.
  backup::Plist status_plist = backup::read_plist_file(backup_dir / "Status.plist");
  backup::Plist manifest = backup::read_plist_file(backup_dir / "Manifest.plist");
  // A missing or unreadable Status.plist leaves the state as "unknown", which counts as not
  // finished.
  std::string state = backup::as_string(backup::dict_item(status_plist.get(), "SnapshotState")).value_or("unknown");
  std::optional<bool> encrypted = backup::as_bool(backup::dict_item(manifest.get(), "IsEncrypted"));
  std::vector<std::string> missing;
  for (const char* f : {"Info.plist", "Manifest.plist", "Manifest.db", "Status.plist"})
    if (!fs::exists(backup_dir / f)) missing.emplace_back(f);
  // The size walk and the password's key derivation both take a while; they overlap.
  auto size_walk = std::async(std::launch::async, [&] { return folder_size(backup_dir); });
  // Success needs all three: exit status 0, none of the four files missing, and the snapshot state
  // "finished".
  bool success = status == 0 && missing.empty() && state == "finished";

  // 12. Does the password open it?
  std::optional<bool> verified;
  // Checked only for a finished backup whose manifest says it is encrypted, and any exception from
  // open counts as the password not opening it. In every other case verified stays empty and is
  // recorded as null.
  if (state == "finished" && encrypted.value_or(false)) {
    try {
      (void)backup::Backup::open(backup_dir, password);
      verified = true;
    } catch (const std::exception&) {
      verified = false;
    }
  }
  std::uint64_t size = size_walk.get();

  // 13. The record.
  Json record = Json::object();
  // Unknown values are written as JSON null rather than as empty strings or false.
  record["job"] = job.empty() ? Json(nullptr) : Json(job);
  record["date"] = iso_local(started);
  record["device"] = {{"model", text_of(summary, "Model")},
                      {"serial", serial},
                      {"ios", text_of(summary, "iOS")},
                      {"udid", udid.empty() ? Json(nullptr) : Json(udid)}};
  record["encrypted"] = encrypted ? Json(*encrypted) : Json(nullptr);
  record["snapshot_state"] = state;
  record["size_bytes"] = size;
  record["missing_files"] = missing;
  record["success"] = success;
  record["data_only"] = data_only;
  record["whatsapp_only"] = whatsapp_only;
  record["password_verified"] = verified ? Json(*verified) : Json(nullptr);
  // backup.json is written whether or not the backup succeeded.
  write_json_file(job_dir / "backup.json", record);

  // 14.-16. The result.
  std::cout << "\n" << (success ? "=== Backup complete ✔ ===" : "=== Backup NOT complete ✘ ===") << "\n"
            << "  Encrypted : " << (encrypted ? (*encrypted ? "True" : "False") : "unknown") << "\n"
            << "  State     : " << state << "\n"
            << "  Size      : " << gb(static_cast<std::int64_t>(size)) << "\n";
  if (!missing.empty()) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    std::cout << "  Missing   : " << joined << "\n";
  }
  std::cout << "  Folder    : " << backup_dir.string() << std::endl;
  if (verified && !*verified) {
    std::cout << "\n  PASSWORD MISMATCH: the backup was saved, but the password you entered does NOT\n"
              << "  open it. This iPhone already had its OWN backup password (e.g. copied over by an\n"
              << "  earlier restore), and the phone always uses that one. Use that password, or remove\n"
              << "  it with 'Remove backup password' and back up again." << std::endl;
  } else if (verified) {
    std::cout << "\n  Password verified - it opens this backup ✔" << std::endl;
  }
  if (space_seen) {
    std::cout << "\n  NOT ENOUGH SPACE: the iPhone asked for " << gb(static_cast<std::int64_t>(space_seen->first))
              << " free, but this drive\n"
              << "  only has " << gb(static_cast<std::int64_t>(space_seen->second))
              << ". iPhones ask for much more than their 'used' storage.\n"
              << "  Fix: free up space, or pick an external drive in 'Save to' at the top." << std::endl;
    std::error_code ec;
    // Removes the whole job folder, backup.json included, once the phone has reported too little
    // space.
    fs::remove_all(job_dir, ec);
  } else if (!password.empty() && success) {
    std::cout << "\n  Record the backup password on the job ticket - it is needed to restore." << std::endl;
  }

  // 17. The cloud copy.
  if (success && !upload.empty()) return cloud::upload(job_dir, upload, remove_local) ? 0 : 1;
  return success ? 0 : 1;
}

}  // namespace kelvarn::device

KELVARN_TOOL(backup_phone, kelvarn::device::run_backup_phone);
