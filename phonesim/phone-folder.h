// A simulated iPhone is a folder. The simulated device services read it and write every
// change a tool makes back into it, so a test (or a technician trying the demo) can look
// at the phone afterwards; `kelvarn-sim make` writes a realistic one.
//
// KELVARN_SIM_PHONES names a folder; each sub-folder holding a device.json is one phone
// attached by USB (in name order; none = no phone; hidden folders, whose names begin
// with ".", are phones still being made and not attached). One phone folder:
//
//   device.json               the simulator's own state, not phone values:
//                               "udid"          the phone's UDID (also in lockdown.json)
//                               "connection"    "USB" (default) or "Network"
//                               "mode"          "Normal", "Recovery", "DFU", "WTF" or "Off"
//                               "trusted"       false: a pairing is refused (not trusted)
//                               "locked"        true: locked with a passcode, no pairing yet
//                               "ecid"          the chip id (number), shown in Recovery/DFU
//                               "display_name"  the name the recovery-mode client gives
//                               "icloud_contacts" true: the sync service is refused
//                               "pairing_denied" true: Pair is answered with the user's
//                                               refusal (UserDeniedPairing)
//                               "unplug_during_backup" true: the phone is pulled half-way
//                                               through a backup (on the wire, part-way
//                                               through sending a file)
//                               "unplug_after_reads" N: the phone is pulled once its file
//                                               service has handed out N files
//                               "upload_garbage_block" true: on the wire, a backup sends a
//                                               file block whose length no phone sends
//                               "unplug_during_restore" true: the phone is pulled half-way
//                                               through a restore (it is left as it was)
//                               "fail_update"   true: an iOS install stops half-way and the
//                                               phone stays in Recovery mode
//                               "hold_restore", "hold_update" true: a restore (with its
//                                               files staged) or an iOS install waits
//                                               half-way until the flag is cleared
//                               "restore_damaged" set by the phone: a restore failed while
//                                               it was putting files in place
//   lockdown.json             all lockdown values (UniqueDeviceID, SerialNumber, ProductType,
//                             ProductVersion, BuildVersion, DeviceName, IMEIs, NonVolatileRAM
//                             with {"$hex": ...} data values, ...)
//   lockdown-domains.json     domain name -> its values: com.apple.disk_usage,
//                             com.apple.mobile.battery, com.apple.security.mac.amfi
//                             (DeveloperModeStatus), ... ("com.apple.mobile.backup"
//                             WillEncrypt is not stored: it follows backup-password.json)
//   battery.json              the battery registry values diagnostics reports
//   apps.json                 bundle id -> installed app values, with StaticDiskUsage and
//                             DynamicDiskUsage; ApplicationType "User" or "System"
//   icons/<bundle id>.png     home-screen icons
//   wallpaper/lockscreen.png, wallpaper/homescreen.png   wallpaper previews
//   wallpaper/wallpaper.png   the home-screen wallpaper itself
//   profiles.json             the profile list as the profile service answers it
//   cloud-configuration.json  the cloud configuration
//   sync/<data class>.json    record id -> record, e.g. sync/com.apple.Contacts.json
//   crash/                    the crash-report copy area as the crash-report service sees it
//   media/                    the media partition as the file service sees it (DCIM/,
//                             PhotoData/Photos.sqlite, ...)
//   domains/<Domain>/<relative path>
//                             the files a backup copies, e.g. domains/HomeDomain/Library/
//                             SMS/sms.db; the camera roll is not repeated here: a backup
//                             takes it from media/ as CameraRollDomain "Media/<path>"
//   backup-password.json      {"salt", "iterations", "hash"}: PBKDF2-HMAC-SHA256 of the
//                             backup password (hex); absent = no backup password. The clear
//                             password is never stored.
//   log/file-reads.log        one line per file handed out by a file service:
//                             "<service> <path>" (service "afc" or "crash"), so a test can
//                             prove which files were downloaded; and "lockdown values" for
//                             every reading of all lockdown values (one device check)
//   wire/                     what the phone keeps for `kelvarn-sim serve` (made on first use):
//                             device-key.pem (its RSA key), hosts.json (the hosts it trusts,
//                             with the certificate each made for it and its escrow bag),
//                             pair-record.plist (the host's pair record, as a usbmux daemon
//                             keeps it), staging/ (a backup or restore in progress)
//   log/events.log            one line per action on the phone: "<ISO time> <event>"
//                             (restart, shutdown, enter-recovery, leave-recovery, reboot,
//                             uninstall <bundle>, clear-crash-logs, remove <path>, ...)
//
// Missing files mean "nothing there" (no apps, no profiles, ...), never an error. Changes
// are made under an exclusive lock on <phone>/.lock and written atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"

namespace kelvarn::device::sim {

struct BackupPasswordRecord {
  std::string salt_hex;
  int iterations = 0;
  std::string hash_hex;  // PBKDF2-HMAC-SHA256(password, salt, iterations), 32 bytes
};

class PhoneFolder {
 public:
  explicit PhoneFolder(std::filesystem::path dir);

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path media_dir() const { return dir_ / "media"; }
  [[nodiscard]] std::filesystem::path domains_dir() const { return dir_ / "domains"; }
  [[nodiscard]] std::filesystem::path crash_dir() const { return dir_ / "crash"; }

  // A JSON file of the folder (name relative to dir()); `fallback` when it is missing.
  // Throws std::runtime_error when it exists but is not JSON.
  [[nodiscard]] Json read_json(const std::string& name, const Json& fallback = Json::object()) const;
  void write_json(const std::string& name, const Json& value) const;
  // Read-modify-write of one JSON file under the folder's lock.
  void update_json(const std::string& name, const std::function<void(Json&)>& change) const;
  // Runs `work` holding the folder's exclusive lock (between processes too).
  void locked(const std::function<void()>& work) const;

  [[nodiscard]] Json device() const { return read_json("device.json"); }
  [[nodiscard]] std::string udid() const;
  [[nodiscard]] std::string mode() const;  // "Normal" when not set
  void set_mode(const std::string& mode) const;
  [[nodiscard]] bool trusted() const;
  void set_trusted(bool trusted) const;

  [[nodiscard]] Json lockdown() const { return read_json("lockdown.json"); }

  // Adds `delta` bytes (negative: takes) to com.apple.disk_usage TotalDataAvailable,
  // kept between 0 and TotalDataCapacity.
  void adjust_free_space(std::int64_t delta) const;

  // The backup password: what the phone itself keeps (its backups are encrypted with it).
  [[nodiscard]] bool backup_password_set() const;
  [[nodiscard]] std::optional<BackupPasswordRecord> backup_password_record() const;
  // True when `password` is the phone's backup password (false when none is set).
  [[nodiscard]] bool check_backup_password(std::string_view password) const;
  // Sets (replaces) the password; an empty password is refused (std::invalid_argument).
  void set_backup_password(std::string_view password) const;
  void clear_backup_password() const;

  void log_file_read(std::string_view service, std::string_view path) const;
  // The lines of log/file-reads.log, in order.
  [[nodiscard]] std::vector<std::string> file_reads() const;
  void log_event(std::string_view event) const;
  [[nodiscard]] std::vector<std::string> events() const;  // without the time stamps

 private:
  std::filesystem::path dir_;
};

// The phone folders under `root`: sub-folders holding a device.json, in name order.
[[nodiscard]] std::vector<PhoneFolder> phone_folders(const std::filesystem::path& root);

// The folder KELVARN_SIM_PHONES names, or nothing when it is not set.
[[nodiscard]] std::optional<std::filesystem::path> sim_phones_root();

// The phone folder whose device.json carries `udid` (upper or lower case), or nothing.
[[nodiscard]] std::optional<PhoneFolder> find_phone_folder(const std::filesystem::path& root,
                                                           std::string_view udid);

}  // namespace kelvarn::device::sim
