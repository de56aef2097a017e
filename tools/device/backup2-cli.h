// `backup2`, the backup commands of the device command line: the backup-password state
// (encryption query, on, off) and backups into a folder, full or limited to presets or a
// pattern. The work is done by a BackupService of the chosen back-end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::device {

// What each data-only preset selects, as a pattern searched in "<domain>-<relative path>".
struct BackupPreset {
  std::string_view name;
  std::string_view pattern;
};
[[nodiscard]] const std::vector<BackupPreset>& backup_presets();

struct BackupRequest {
  std::filesystem::path dir;         // the backup goes to dir/<UDID>/
  bool full = false;
  std::vector<std::string> presets;  // names from backup_presets()
  std::vector<std::string> regexes;  // --only-regex patterns
  bool patch_manifest = false;       // the catalogue lists only what was stored
  std::string password;              // -p (the phone encrypts with its own password)
};

// `backup2 restore DIR --source UDID FLAGS --udid UDID [-p PW]`: the backup
// DIR/<source>/ put onto the phone `target_udid`.
struct RestoreRequest {
  std::filesystem::path dir;    // the folder holding the <source> backup folder
  std::string source;           // the backup folder's name (the UDID it came from)
  std::string target_udid;      // the phone to restore; empty = the connected one
  bool system = true;           // --system / --no-system: system domains (apps' data, accounts)
  bool settings = true;         // --settings / --no-settings: the phone's settings and identity
  bool reboot = true;           // --reboot / --no-reboot
  bool skip_apps = false;       // --skip-apps: apps are not reinstalled
  bool remove = true;           // --remove / --no-remove: what the backup lacks is removed
  std::string password;         // -p: the backup's password
};

// Lines the service hands out as they happen: progress, prompts, notes.
using BackupOutput = std::function<void(const std::string& line)>;

class BackupService {
 public:
  virtual ~BackupService() = default;
  [[nodiscard]] virtual bool encryption_on() = 0;
  // Throws DeviceError (failed) when the phone refuses; `out` gets the passcode prompt.
  virtual void encryption_enable(const std::string& password, const BackupOutput& out) = 0;
  // Returns false when the password is wrong.
  [[nodiscard]] virtual bool encryption_disable(const std::string& password, const BackupOutput& out) = 0;
  // Throws DeviceError on a failure; a space failure carries the device's wording.
  virtual void backup(const BackupRequest& request, const BackupOutput& out) = 0;
  // Throws DeviceError on a failure: a wrong password, a backup the phone refuses (newer
  // iOS, Find My on), a phone gone half-way. A connection that cannot restore yet says so
  // (failed) before anything on the phone is touched.
  virtual void restore(const RestoreRequest& request, const BackupOutput& out);
};

// The simulated phones of KELVARN_SIM_PHONES, or real phones on USB (mobilebackup2):
// the connected phone, or the one with `udid`.
[[nodiscard]] std::unique_ptr<BackupService> make_backup_service(const std::string& udid = {});

// The group's entry: arguments after "backup2".
int backup2_cmd(const std::vector<std::string>& args);

}  // namespace kelvarn::device
