// The simulated back-end: lockdown, apps, profiles, sync, home screen, diagnostics and
// the recovery-mode client, each read from and written back to the phone folder.
#include "phonesim/sim-device-services.h"

#include <algorithm>
#include <cctype>

#include "core/files.h"

#include "phonesim/phone-folder.h"
#include "phonesim/sim-file-service.h"

namespace kelvarn::device::sim {
namespace fs = std::filesystem;

namespace {

// Only "Normal" counts as attached: list_devices, open_phone and still_there all use it, so a
// phone in "Off" is seen by neither this test nor is_recovery.
bool is_normal(const std::string& mode) { return mode == "Normal"; }
// These three modes are the ones open_recovery and SimRecovery accept; "Normal" and "Off" match
// neither, so an "Off" phone is found by no lookup.
bool is_recovery(const std::string& mode) { return mode == "Recovery" || mode == "DFU" || mode == "WTF"; }

// Bundle ids and data-class names become file names: only a safe alphabet, never "..".
bool safe_name(std::string_view s) {
  // Rejects empty names, names over 200 characters and any "..", even inside a name. Example:
  // "com.example.App" passes, "a..b" fails here, and ".hidden" fails on its first character in the
  // next check.
  if (s.empty() || s.size() > 200 || s.find("..") != std::string_view::npos) return false;
  if (!std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// A missing picture, or a path that is no regular file, gives not_found; a picture that exists but
// cannot be read gives failed. Callers can then tell "no wallpaper" from a broken one.
std::string read_picture(const fs::path& p, const std::string& what) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) throw DeviceError(ErrorKind::not_found, "The iPhone has no " + what);
  try {
    return kelvarn::read_file(p);
  } catch (const std::exception& e) {
    throw DeviceError(ErrorKind::failed, "Reading the " + what + " failed: " + e.what());
  }
}

// A damaged phone folder is the simulated phone answering garbage: a device failure.
Json read_folder_json(const PhoneFolder& phone, const std::string& name, const Json& fallback = Json::object()) {
  // Any exception from read_json becomes a failed DeviceError that keeps its message. battery and
  // all_values pass nullptr as the fallback and then reject anything that is not an object.
  try {
    return phone.read_json(name, fallback);
  } catch (const std::exception& e) {
    throw DeviceError(ErrorKind::failed, e.what());
  }
}

// App records come from apps.json, an object keyed by bundle id.
class SimApps final : public AppService {
 public:
  explicit SimApps(PhoneFolder phone) : phone_(std::move(phone)) {}

  // Non-object entries are skipped, and a record without ApplicationType counts as "User". The key
  // is copied into CFBundleIdentifier. The two disk-usage fields are dropped unless sizes are
  // asked for. Only the user and system types filter; any other type keeps every app.
  Json browse(AppType type, bool with_sizes) override {
    Json all = read_folder_json(phone_, "apps.json");
    Json out = Json::object();
    for (auto& [bundle, app] : all.items()) {
      if (!app.is_object()) continue;
      std::string kind = app.value("ApplicationType", "User");
      if (type == AppType::user && kind != "User") continue;
      if (type == AppType::system && kind != "System") continue;
      Json v = app;
      v["CFBundleIdentifier"] = bundle;
      if (!with_sizes) {
        v.erase("StaticDiskUsage");
        v.erase("DynamicDiskUsage");
      }
      out[bundle] = std::move(v);
    }
    return out;
  }

  void uninstall(const std::string& bundle_id) override {
    // The bundle id goes into the icon and AppDomain paths below, so it must pass safe_name before
    // anything is touched.
    if (!safe_name(bundle_id)) throw DeviceError(ErrorKind::not_found, "Not an app id: " + bundle_id);
    std::int64_t bytes = 0;
    // The read of apps.json, the checks, the erase, the write and the removal of the icon and the
    // app's domain folder all run inside one phone_.locked call. Errors from the two removals are
    // ignored through ec.
    phone_.locked([&] {
      Json all = read_folder_json(phone_, "apps.json");
      if (!all.contains(bundle_id)) throw DeviceError(ErrorKind::not_found, "App not installed: " + bundle_id);
      const Json& app = all[bundle_id];
      if (app.value("ApplicationType", "User") == "System")
        throw DeviceError(ErrorKind::failed, bundle_id + " is a system app and cannot be removed");
      // Example: StaticDiskUsage 1000 and DynamicDiskUsage 500 give 1500 bytes, which are returned
      // to free space once the lock is left. Missing fields count as 0.
      bytes = app.value("StaticDiskUsage", std::int64_t{0}) + app.value("DynamicDiskUsage", std::int64_t{0});
      all.erase(bundle_id);
      phone_.write_json("apps.json", all);
      std::error_code ec;
      fs::remove(phone_.dir() / "icons" / (bundle_id + ".png"), ec);
      fs::remove_all(phone_.domains_dir() / ("AppDomain-" + bundle_id), ec);
    });
    if (bytes > 0) phone_.adjust_free_space(bytes);
    phone_.log_event("uninstall " + bundle_id);
  }

 private:
  PhoneFolder phone_;
};

class SimProfiles final : public ProfileService {
 public:
  explicit SimProfiles(PhoneFolder phone) : phone_(std::move(phone)) {}
  // The fallback has the shape of a phone with no profiles: empty identifiers, manifest and
  // metadata, and Status "Acknowledged".
  Json profile_list() override {
    Json empty = {{"OrderedIdentifiers", Json::array()},
                  {"ProfileManifest", Json::object()},
                  {"ProfileMetadata", Json::object()},
                  {"Status", "Acknowledged"}};
    return read_folder_json(phone_, "profiles.json", empty);
  }
  Json cloud_configuration() override { return read_folder_json(phone_, "cloud-configuration.json"); }

 private:
  PhoneFolder phone_;
};

class SimSync final : public SyncService {
 public:
  explicit SimSync(PhoneFolder phone) : phone_(std::move(phone)) {}

  Json all_records(std::string_view data_class) override {
    return read_folder_json(phone_, file_of(data_class));
  }

  // file_of runs first, so an unknown data class or a refused contacts sync fails before any
  // record is looked at. Every record is then checked before the lock is taken, so one bad record
  // rejects the whole batch and nothing is written.
  void push_changes(std::string_view data_class, const Json& changes) override {
    std::string file = file_of(data_class);
    if (!changes.is_object()) throw DeviceError(ErrorKind::failed, "Sync changes must map record ids to records");
    for (auto& [id, record] : changes.items()) {
      if (!record.is_null() && !record.is_object())
        throw DeviceError(ErrorKind::failed, "The iPhone rejected record " + id + ": not a record");
    }
    phone_.locked([&] {
      Json all = read_folder_json(phone_, file);
      // A null record deletes that id and an object replaces the whole record. Example: {"a":
      // null, "b": {...}} erases a, sets b, and is logged as "2 change(s)".
      for (auto& [id, record] : changes.items()) {
        if (record.is_null())
          all.erase(id);
        else
          all[id] = record;
      }
      phone_.write_json(file, all);
    });
    phone_.log_event("sync " + std::string(data_class) + " " + std::to_string(changes.size()) + " change(s)");
  }

 private:
  std::string file_of(std::string_view data_class) {
    // safe_name keeps the data class from leaving sync/. device.json is read again on every call,
    // so switching icloud_contacts takes effect at once.
    if (!safe_name(data_class)) throw DeviceError(ErrorKind::service_refused, "Unknown data class: " + std::string(data_class));
    Json device = read_folder_json(phone_, "device.json");
    if (data_class == CONTACTS_DATA_CLASS && device.value("icloud_contacts", false))
      throw DeviceError(ErrorKind::service_refused,
                        "The iPhone refused to sync com.apple.Contacts (iCloud Contacts is on)");
    return "sync/" + std::string(data_class) + ".json";
  }

  PhoneFolder phone_;
};

class SimHomeScreen final : public HomeScreenService {
 public:
  explicit SimHomeScreen(PhoneFolder phone) : phone_(std::move(phone)) {}
  std::string wallpaper_preview(std::string_view name) override {
    // Only these two names are accepted, because the name becomes part of the file path.
    if (name != "lockscreen" && name != "homescreen")
      throw DeviceError(ErrorKind::not_found, "No wallpaper preview named " + std::string(name));
    return read_picture(phone_.dir() / "wallpaper" / (std::string(name) + ".png"), std::string(name) + " preview");
  }
  std::string wallpaper() override { return read_picture(phone_.dir() / "wallpaper" / "wallpaper.png", "wallpaper"); }
  std::string icon(const std::string& bundle_id) override {
    if (!safe_name(bundle_id)) throw DeviceError(ErrorKind::not_found, "Not an app id: " + bundle_id);
    return read_picture(phone_.dir() / "icons" / (bundle_id + ".png"), "icon for " + bundle_id);
  }

 private:
  PhoneFolder phone_;
};

class SimDiagnostics final : public DiagnosticsService {
 public:
  explicit SimDiagnostics(PhoneFolder phone) : phone_(std::move(phone)) {}
  Json battery() override {
    // The nullptr fallback lets a missing or damaged battery.json be reported as "no battery
    // values" instead of an empty object.
    Json b = read_folder_json(phone_, "battery.json", nullptr);
    if (!b.is_object()) throw DeviceError(ErrorKind::failed, "The iPhone reported no battery values");
    return b;
  }
  void restart() override {
    // boot_count starts from 0 when it is absent, so the first restart writes 1. The mode is
    // unchanged, so the phone keeps answering.
    phone_.update_json("device.json", [](Json& d) { d["boot_count"] = d.value("boot_count", 0) + 1; });
    phone_.log_event("restart");
  }
  void shutdown() override {
    // Once the mode is "Off", still_there throws no_phone on every later call, and list_devices
    // and open_phone skip the phone.
    phone_.set_mode("Off");
    phone_.log_event("shutdown");
  }

 private:
  PhoneFolder phone_;
};

class SimPhone final : public Phone {
 public:
  explicit SimPhone(PhoneFolder phone) : phone_(std::move(phone)) {}

  std::string udid() const override { return phone_.udid(); }

  Json all_values() override {
    still_there();
    // Logged like a file read, so a test can count how often the phone was read.
    phone_.log_file_read("lockdown", "values");
    Json values = read_folder_json(phone_, "lockdown.json", nullptr);
    if (!values.is_object()) throw DeviceError(ErrorKind::failed, "The iPhone answered no lockdown values");
    return values;
  }

  // A domain missing from lockdown-domains.json is null and gives not_found. The backup domain is
  // the exception: it always answers, with WillEncrypt taken from the phone's backup-password
  // state. A non-object stored value for it is replaced by an empty object.
  Json domain_value(std::string_view domain) override {
    still_there();
    Json all = read_folder_json(phone_, "lockdown-domains.json");
    std::string key(domain);
    Json out = all.contains(key) ? all[key] : Json();
    if (domain == "com.apple.mobile.backup") {
      if (!out.is_object()) out = Json::object();
      out["WillEncrypt"] = phone_.backup_password_set();
    }
    if (out.is_null()) throw DeviceError(ErrorKind::not_found, "The iPhone has no values in domain " + key);
    return out;
  }

  // A phone without the amfi domain reports developer mode off. Errors other than not_found, such
  // as no_phone, still propagate.
  bool developer_mode() override {
    Json amfi = domain_value_or_empty("com.apple.security.mac.amfi");
    return amfi.value("DeveloperModeStatus", false);
  }

  void enter_recovery() override {
    still_there();
    phone_.set_mode("Recovery");
    phone_.log_event("enter-recovery");
  }

  // Each factory first checks that the phone is still there and gives the new service its own copy
  // of phone_. The files and crash services share one class, rooted at the media or crash folder,
  // and the service name labels their log entries.
  std::unique_ptr<FileService> files() override {
    still_there();
    return std::make_unique<SimFileService>(phone_, phone_.media_dir(), "afc");
  }
  std::unique_ptr<CrashReportService> crash_reports() override {
    still_there();
    return std::make_unique<SimFileService>(phone_, phone_.crash_dir(), "crash");
  }
  std::unique_ptr<AppService> apps() override {
    still_there();
    return std::make_unique<SimApps>(phone_);
  }
  std::unique_ptr<ProfileService> profiles() override {
    still_there();
    return std::make_unique<SimProfiles>(phone_);
  }
  std::unique_ptr<SyncService> sync() override {
    still_there();
    return std::make_unique<SimSync>(phone_);
  }
  std::unique_ptr<HomeScreenService> home_screen() override {
    still_there();
    return std::make_unique<SimHomeScreen>(phone_);
  }
  std::unique_ptr<DiagnosticsService> diagnostics() override {
    still_there();
    return std::make_unique<SimDiagnostics>(phone_);
  }

 private:
  // A phone that restarted into Recovery or was switched off no longer answers.
  void still_there() const {
    // Both failures are no_phone, so callers treat a removed folder and a phone that has left
    // Normal mode alike.
    std::error_code ec;
    if (!fs::exists(phone_.dir() / "device.json", ec))
      throw DeviceError(ErrorKind::no_phone, "The iPhone was disconnected");
    if (!is_normal(phone_.mode()))
      throw DeviceError(ErrorKind::no_phone, "The iPhone is no longer connected in normal mode");
  }
  Json domain_value_or_empty(std::string_view domain) {
    try {
      return domain_value(domain);
    } catch (const DeviceError& e) {
      // Only not_found is turned into an empty object; every other kind is rethrown.
      if (e.kind() == ErrorKind::not_found) return Json::object();
      throw;
    }
  }

  PhoneFolder phone_;
};

class SimRecovery final : public RecoveryClient {
 public:
  explicit SimRecovery(PhoneFolder phone) : phone_(std::move(phone)) {}

  // mode() throws no_phone once the phone has left the recovery modes. display_name falls back to
  // the product type, and ecid falls back to 0.
  RecoveryInfo info() override {
    Json device = read_folder_json(phone_, "device.json");
    Json lockdown = read_folder_json(phone_, "lockdown.json");
    RecoveryInfo r;
    r.mode_name = mode();
    r.product_type = lockdown.value("ProductType", "");
    r.display_name = device.value("display_name", r.product_type);
    r.ecid = device.value("ecid", std::uint64_t{0});
    return r;
  }

  void leave_recovery() override {
    std::string m = mode();
    // Only "Recovery" can be left this way; a phone in DFU or WTF gets failed. After "Normal" is
    // set, list_devices and open_phone find the phone again.
    if (m != "Recovery")
      throw DeviceError(ErrorKind::failed, "A phone in " + m + " mode cannot be taken out of it this way");
    phone_.set_mode("Normal");
    phone_.log_event("leave-recovery");
  }

  void reboot() override {
    // Called only for its check that the phone is still in a recovery mode; the mode itself is not
    // changed.
    mode();
    phone_.log_event("reboot");
  }

 private:
  std::string mode() const {
    std::string m = phone_.mode();
    if (!is_recovery(m)) throw DeviceError(ErrorKind::no_phone, "The iPhone is no longer in Recovery or DFU mode");
    return m;
  }

  PhoneFolder phone_;
};

}  // namespace

std::vector<DeviceEntry> SimDeviceServices::list_devices() {
  std::vector<DeviceEntry> out;
  for (auto& phone : phone_folders(root_)) {
    // Phones in Recovery, DFU, WTF or Off are left out; a missing connection counts as "USB".
    if (!is_normal(phone.mode())) continue;
    Json device = read_folder_json(phone, "device.json");
    out.push_back({phone.udid(), device.value("connection", "USB")});
  }
  return out;
}

std::unique_ptr<Phone> SimDeviceServices::open_phone(const std::string& udid) {
  for (auto& phone : phone_folders(root_)) {
    if (!is_normal(phone.mode())) continue;
    Json device = read_folder_json(phone, "device.json");
    // With an empty udid, the first Normal phone whose connection is USB (the default) is taken;
    // otherwise the udid must match exactly. A matching phone that fails a check below throws at
    // once, and no later phone is tried.
    if (udid.empty() ? device.value("connection", "USB") != "USB" : phone.udid() != udid) continue;
    // Checks run in this order: locked first, even for a trusted phone, then a denied pairing,
    // then any other untrusted phone. Example: an untrusted phone with pairing_denied gets the
    // "refused" message.
    if (device.value("locked", false))
      throw DeviceError(ErrorKind::not_trusted, "The iPhone is locked. Unlock it with its passcode and tap Trust");
    if (!phone.trusted() && device.value("pairing_denied", false))
      throw DeviceError(ErrorKind::not_trusted,
                        "The iPhone refused to trust this computer. Unplug it, plug it in again, unlock it and tap Trust");
    if (!phone.trusted())
      throw DeviceError(ErrorKind::not_trusted,
                        "The iPhone has not trusted this computer. Unlock it and tap Trust on the phone");
    return std::make_unique<SimPhone>(phone);
  }
  throw DeviceError(ErrorKind::no_phone, udid.empty() ? "No iPhone found on USB" : "No iPhone with id " + udid);
}

// The timeout is ignored. The first phone in any recovery mode, in phone_folders order, is
// returned.
std::unique_ptr<RecoveryClient> SimDeviceServices::open_recovery(std::chrono::milliseconds) {
  for (auto& phone : phone_folders(root_)) {
    if (is_recovery(phone.mode())) return std::make_unique<SimRecovery>(phone);
  }
  throw DeviceError(ErrorKind::no_phone, "No iPhone in Recovery or DFU mode found");
}

}  // namespace kelvarn::device::sim
