// The device services: everything Brevane asks of an iPhone on USB, as one abstract
// interface. Tools and the service talk only to these classes and never learn which
// back-end answers: the simulated phones of KELVARN_SIM_PHONES, or real phones.
//
// The shape follows the phone's own services so that a libimobiledevice back-end maps
// onto it one library call (or one hand-sent request) per operation:
//   DeviceServices::list_devices      idevice_get_device_list_extended
//   DeviceServices::open_phone        idevice_new_with_options + lockdownd_client_new_with_handshake
//   DeviceServices::open_recovery     irecv_open_with_ecid_and_attempts
//   Phone::all_values / domain_value  lockdownd_get_value(client, NULL|domain, NULL)
//   Phone::developer_mode             lockdownd_get_value("com.apple.security.mac.amfi", "DeveloperModeStatus")
//   Phone::enter_recovery             lockdownd_enter_recovery
//   Phone::files                      afc_client_start_service (com.apple.afc)
//   Phone::crash_reports              com.apple.crashreportmover + com.apple.crashreportcopymobile
//   Phone::apps                       instproxy_client_start_service
//   Phone::profiles                   com.apple.mobile.MCInstall (plist requests)
//   Phone::sync                       com.apple.mobilesync
//   Phone::home_screen                sbservices_client_start_service
//   Phone::diagnostics                diagnostics_relay_client_start_service
//
// Every failure is a DeviceError whose kind tells the caller what to tell the technician.
// Values are JSON (kelvarn::Json): property-list dictionaries become objects, arrays
// arrays, integers and reals numbers, booleans booleans, dates ISO text
// ("2024-05-01T10:10:10Z"), and data {"$hex": "<lower-case hex>"}.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"

namespace kelvarn::device {

enum class ErrorKind {
  no_phone,         // nothing answers on USB (or the phone is in Recovery/DFU, or off)
  not_trusted,      // plugged in, but it has not trusted this computer (pairing) or is locked
  service_refused,  // the phone refused to start or to serve a service (e.g. iCloud Contacts on)
  not_found,        // the path, app, value or picture asked for does not exist
  failed,           // anything else the phone or the link reported
};

// The name tools print before the message: "<kind name>: <message>".
[[nodiscard]] std::string_view kind_name(ErrorKind kind);

// True for what a phone's UDID may hold: 1 to 64 hexadecimal digits and dashes. A UDID
// names folders (a backup's), so an id from a phone that is anything else ("..", a slash)
// must never become part of a path.
[[nodiscard]] bool is_device_id(std::string_view id);

class DeviceError : public std::runtime_error {
 public:
  DeviceError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] std::string_view kind_name() const { return device::kind_name(kind_); }
  // "<kind name>: <message>"
  [[nodiscard]] std::string describe() const;

 private:
  ErrorKind kind_;
};

// ---------------------------------------------------------------------------------------
// File services (AFC): the media partition, and the crash-report copy area.

struct FileInfo {
  std::uint64_t st_size = 0;
  std::string st_ifmt;           // "S_IFREG", "S_IFDIR", "S_IFLNK", ...
  std::int64_t st_mtime_ns = 0;  // nanoseconds since the Unix epoch
  std::int64_t st_birthtime_ns = 0;
  [[nodiscard]] bool is_dir() const { return st_ifmt == "S_IFDIR"; }
  [[nodiscard]] bool is_file() const { return st_ifmt == "S_IFREG"; }
};

// Paths are absolute on the phone ("/DCIM/100APPLE/IMG_0001.HEIC"); "/" is the root of
// the service. A path with a ".." part is refused (not_found).
class FileService {
 public:
  virtual ~FileService() = default;

  // Names inside a folder, without "." and "..", in the phone's order.
  [[nodiscard]] virtual std::vector<std::string> list_directory(const std::string& path) = 0;
  // Every path below `path` at any depth (folders and files, not `path` itself), full
  // paths, each folder directly followed by its contents, in the phone's order.
  [[nodiscard]] virtual std::vector<std::string> list_tree(const std::string& path) = 0;
  [[nodiscard]] virtual FileInfo stat(const std::string& path) = 0;
  // A whole file in memory (small files: databases, one photo for a digest).
  [[nodiscard]] virtual std::string read_file(const std::string& path) = 0;
  // A file in blocks as it arrives; memory stays bounded whatever its size.
  virtual void read_file_chunks(const std::string& path,
                                const std::function<void(std::string_view)>& sink) = 0;
  // A file streamed to `local` (written beside it and renamed when complete), keeping
  // the phone's modification time.
  virtual void read_file_to(const std::string& path, const std::filesystem::path& local) = 0;
  // One file or empty folder.
  virtual void remove(const std::string& path) = 0;
};

// The copy step every back-end's `read_file_to` shares: the file's blocks from
// `read_file_chunks` written beside `local` and renamed into place only when complete, so
// an interrupted copy never leaves a file that looks whole. Time stamps are the caller's.
void stream_to_local_file(FileService& files, const std::string& path, const std::filesystem::path& local);

class CrashReportService : public FileService {
 public:
  // Asks the phone to move fresh crash logs into the copy area.
  virtual void flush() = 0;
  // Deletes everything below `path` ("/": every crash log on the phone); `path` stays.
  virtual void clear(const std::string& path) = 0;
};

// ---------------------------------------------------------------------------------------
// The other services of a trusted phone in normal mode.

enum class AppType { user, system, any };

class AppService {
 public:
  virtual ~AppService() = default;
  // Bundle id → app values (CFBundleIdentifier, CFBundleDisplayName, CFBundleName,
  // CFBundleShortVersionString, CFBundleVersion, ApplicationType "User"/"System",
  // SignerIdentity, ProfileValidated, ...); with sizes also StaticDiskUsage and
  // DynamicDiskUsage (bytes).
  [[nodiscard]] virtual Json browse(AppType type, bool with_sizes) = 0;
  // Removes the app and its data; not_found when it is not installed.
  virtual void uninstall(const std::string& bundle_id) = 0;
};

class ProfileService {
 public:
  virtual ~ProfileService() = default;
  // {"OrderedIdentifiers": [...], "ProfileManifest": {id: {...}}, "ProfileMetadata": {id: {...}}}
  [[nodiscard]] virtual Json profile_list() = 0;
  // The cloud configuration (IsSupervised, IsMDMUnremovable, OrganizationName,
  // ConfigurationWasApplied, ...).
  [[nodiscard]] virtual Json cloud_configuration() = 0;
};

inline constexpr std::string_view CONTACTS_DATA_CLASS = "com.apple.Contacts";
inline constexpr std::string_view RECORD_ENTITY_KEY = "com.apple.syncservices.RecordEntityName";

class SyncService {
 public:
  virtual ~SyncService() = default;
  // Record id → record (an object whose kind is under RECORD_ENTITY_KEY).
  [[nodiscard]] virtual Json all_records(std::string_view data_class) = 0;
  // `changes`: record id → record (added or replaced), or null (deleted).
  virtual void push_changes(std::string_view data_class, const Json& changes) = 0;
};

class HomeScreenService {
 public:
  virtual ~HomeScreenService() = default;
  // PNG bytes. `name`: "lockscreen" or "homescreen". not_found when there is none.
  [[nodiscard]] virtual std::string wallpaper_preview(std::string_view name) = 0;
  [[nodiscard]] virtual std::string wallpaper() = 0;
  [[nodiscard]] virtual std::string icon(const std::string& bundle_id) = 0;
};

class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  // The battery's registry values: CycleCount, CurrentCapacity (percent), IsCharging,
  // DesignCapacity, NominalChargeCapacity, AppleRawMaxCapacity, Temperature, Voltage,
  // and BatteryData {DesignCapacity, NominalChargeCapacity, AppleRawMaxCapacity, ...}.
  [[nodiscard]] virtual Json battery() = 0;
  virtual void restart() = 0;
  virtual void shutdown() = 0;
};

// One lockdown connection to a trusted phone in normal mode. Services are started on it.
class Phone {
 public:
  virtual ~Phone() = default;
  [[nodiscard]] virtual std::string udid() const = 0;

  [[nodiscard]] virtual Json all_values() = 0;
  // A whole domain as an object, e.g. "com.apple.disk_usage" (TotalDiskCapacity,
  // TotalDataCapacity, TotalDataAvailable in bytes) or "com.apple.mobile.backup"
  // (WillEncrypt). not_found for a domain the phone does not have.
  [[nodiscard]] virtual Json domain_value(std::string_view domain) = 0;
  [[nodiscard]] virtual bool developer_mode() = 0;
  // The phone restarts into Recovery mode; the connection is gone afterwards.
  virtual void enter_recovery() = 0;

  [[nodiscard]] virtual std::unique_ptr<FileService> files() = 0;
  [[nodiscard]] virtual std::unique_ptr<CrashReportService> crash_reports() = 0;
  [[nodiscard]] virtual std::unique_ptr<AppService> apps() = 0;
  [[nodiscard]] virtual std::unique_ptr<ProfileService> profiles() = 0;
  [[nodiscard]] virtual std::unique_ptr<SyncService> sync() = 0;
  [[nodiscard]] virtual std::unique_ptr<HomeScreenService> home_screen() = 0;
  [[nodiscard]] virtual std::unique_ptr<DiagnosticsService> diagnostics() = 0;
};

// ---------------------------------------------------------------------------------------
// A phone in Recovery, DFU or WTF mode, reached over raw USB.

struct RecoveryInfo {
  std::string mode_name;     // "Recovery", "DFU" or "WTF"
  std::string product_type;  // "iPhone14,2"
  std::string display_name;  // "iPhone 13 Pro"
  std::uint64_t ecid = 0;
};

class RecoveryClient {
 public:
  virtual ~RecoveryClient() = default;
  [[nodiscard]] virtual RecoveryInfo info() = 0;
  // auto-boot true, save, reboot: the phone starts iOS normally. Recovery mode only;
  // DFU and WTF cannot be left this way (failed).
  virtual void leave_recovery() = 0;
  // Reboot as it stands (a Recovery phone comes back in Recovery mode).
  virtual void reboot() = 0;
};

// ---------------------------------------------------------------------------------------

struct DeviceEntry {
  std::string udid;
  std::string connection;  // "USB" or "Network"
};

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;
  // Phones usbmuxd sees (normal mode, trusted or not).
  [[nodiscard]] virtual std::vector<DeviceEntry> list_devices() = 0;
  // A lockdown connection with pairing handshake to the first USB phone, or to `udid`.
  // no_phone when none is attached in normal mode; not_trusted when it has not trusted
  // this computer.
  [[nodiscard]] virtual std::unique_ptr<Phone> open_phone(const std::string& udid = {}) = 0;
  // The first phone in Recovery/DFU/WTF mode, waiting at most `timeout`; no_phone when
  // there is none.
  [[nodiscard]] virtual std::unique_ptr<RecoveryClient> open_recovery(std::chrono::milliseconds timeout) = 0;
};

// The environment variable whose folder holds one sub-folder per simulated USB phone.
inline constexpr const char* SIM_PHONES_ENV = "KELVARN_SIM_PHONES";

// The back-end chosen only by the explicit setting: KELVARN_SIM_PHONES set (even to an
// empty folder) gives the simulated phones; unset gives real phones on USB.
[[nodiscard]] std::unique_ptr<DeviceServices> make_device_services();

}  // namespace kelvarn::device
