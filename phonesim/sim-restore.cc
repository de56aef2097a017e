// Restores onto a simulated phone, as its backup agent does them. The phone checks the
// backup before it touches anything (Find My, the snapshot, the password, the iOS it came
// from), copies the files it takes into a staging folder of its own, and only then puts
// them in place in one step under the folder's lock. A phone unplugged while the files
// come over is therefore left exactly as it was, never half-restored.
//
// What a restore takes follows the host's options:
//   personal data (contacts, messages, call history, bookmarks, WhatsApp, photos): always;
//   settings (preferences, accounts, keychain, Wi-Fi; the phone's name and its backup
//   password): with --settings;
//   everything else (apps' data and the other system domains): with --system.
// With --remove the phone's own files of those kinds that the backup lacks go.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <thread>

#include "backupdata/backup-reader.h"
#include "backupdata/plist-util.h"
#include "core/regex.h"
#include "core/text.h"
#include "phonesim/sim-backup.h"
#include "tools/device/device-services.h"
#include "tools/device/ios-version.h"

namespace kelvarn::device::sim {

namespace fs = std::filesystem;

namespace {

enum class Kind { personal, settings, system };

Kind kind_of(const std::string& domain, const std::string& rel) {
  static const std::vector<Regex> personal = [] {
    std::vector<Regex> r;
    for (const auto& p : backup_presets()) r.emplace_back(p.pattern);
    r.emplace_back("^CameraRollDomain-Media/(DCIM|PhotoData)/");
    return r;
  }();
  std::string key = domain + "-" + rel;
  if (std::any_of(personal.begin(), personal.end(), [&](const Regex& r) { return r.search(key); }))
    return Kind::personal;
  static const std::set<std::string> settings_domains = {"SystemPreferencesDomain", "ManagedPreferencesDomain",
                                                         "WirelessDomain", "KeychainDomain"};
  if (settings_domains.count(domain) || rel.rfind("Library/Preferences/", 0) == 0 ||
      rel.rfind("Library/Accounts/", 0) == 0)
    return Kind::settings;
  return Kind::system;
}

bool taken(Kind k, const RestoreRequest& r) {
  return k == Kind::personal || (k == Kind::settings && r.settings) || (k == Kind::system && r.system);
}

bool same_udid(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string nvram_text(const Json& lockdown, const char* key) {
  const Json& nv = lockdown.contains("NonVolatileRAM") ? lockdown["NonVolatileRAM"] : Json();
  if (!nv.is_object() || !nv.contains(key)) return {};
  const Json& v = nv[key];
  if (v.is_object() && v.contains("$hex") && v["$hex"].is_string()) return kelvarn::from_hex(v["$hex"].get<std::string>());
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Every file the phone holds now, as a backup names it: (domain, relative path) -> path.
std::vector<std::pair<std::pair<std::string, std::string>, fs::path>> phone_files(const PhoneFolder& phone) {
  std::vector<std::pair<std::pair<std::string, std::string>, fs::path>> out;
  std::error_code ec;
  auto walk = [&](const fs::path& root, const std::string& domain, const std::string& prefix) {
    if (!fs::is_directory(root, ec)) return;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec))
        out.push_back({{domain, prefix + it->path().lexically_relative(root).generic_string()}, it->path()});
  };
  walk(phone.media_dir(), "CameraRollDomain", "Media/");
  if (fs::is_directory(phone.domains_dir(), ec))
    for (const auto& d : fs::directory_iterator(phone.domains_dir(), ec))
      if (d.is_directory()) walk(d.path(), d.path().filename().string(), "");
  return out;
}

// Removes the folders a removal left empty, up to (not including) `stop`.
void prune_empty(fs::path dir, const fs::path& stop) {
  std::error_code ec;
  while (!dir.empty() && dir != stop && dir.string().size() > stop.string().size() && fs::is_empty(dir, ec)) {
    fs::remove(dir, ec);
    dir = dir.parent_path();
  }
}

std::string percent_line(std::size_t done, std::size_t total) {
  std::size_t percent = total ? done * 100 / total : 100;
  return "Restoring files: " + std::to_string(percent) + "% (" + std::to_string(done) + " of " +
         std::to_string(total) + ")";
}

// Removes the staging folder however the restore ends.
struct Staging {
  explicit Staging(fs::path p) : path(std::move(p)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path);
  }
  ~Staging() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  fs::path path;
};

// device.json "hold_restore": true keeps a restore waiting with everything staged and
// the phone not yet changed, until the flag is cleared (a minute at most), so that a host
// can be stopped while its restore runs.
void hold_if_asked(const PhoneFolder& phone) {
  if (!phone.device().value("hold_restore", false)) return;
  phone.log_event("restore-held");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (phone.device().value("hold_restore", false) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

std::optional<fs::path> restore_target(const PhoneFolder& phone, const std::string& domain, const std::string& rel) {
  if (domain.empty() || domain.size() > 200 || rel.empty() || rel.size() > 1024 || rel[0] == '/') return std::nullopt;
  if (domain.find('/') != std::string::npos || domain.find('\\') != std::string::npos || domain == "." ||
      domain == "..")
    return std::nullopt;
  for (const auto& part : fs::path(rel))
    if (part == ".." || part == ".") return std::nullopt;
  if (domain == "CameraRollDomain") {
    if (rel.rfind("Media/", 0) != 0 || rel.size() == 6) return std::nullopt;
    return phone.media_dir() / rel.substr(6);
  }
  return phone.domains_dir() / domain / rel;
}

void SimBackupService::restore(const RestoreRequest& request, const BackupOutput& out) {
  if (!request.target_udid.empty() && !same_udid(request.target_udid, phone_.udid()))
    throw DeviceError(ErrorKind::no_phone, "The iPhone " + request.target_udid + " is not connected");
  const fs::path folder = request.dir / request.source;
  Json ld = phone_.lockdown();

  // The phone's own checks, before anything is touched.
  if (nvram_text(ld, "fm-activation-locked") == "YES")
    throw DeviceError(ErrorKind::failed, "The iPhone refused the restore: Find My is on. Turn it off in Settings first");
  backup::Plist status = backup::read_plist_file(folder / "Status.plist");
  std::string state = backup::as_string(backup::dict_item(status.get(), "SnapshotState")).value_or("");
  if (state != "finished")
    throw DeviceError(ErrorKind::failed, "The iPhone refused the restore: the backup is not complete (state: " +
                                             (state.empty() ? std::string("unknown") : state) + ")");
  std::shared_ptr<backup::Backup> b;
  try {
    b = backup::Backup::open(folder, request.password);
  } catch (const backup::WrongPassword&) {
    throw DeviceError(ErrorKind::failed, "The iPhone refused the restore: the backup password is not correct");
  } catch (const backup::PasswordRequired&) {
    throw DeviceError(ErrorKind::failed, "The iPhone refused the restore: the backup is encrypted and no password was given");
  } catch (const std::exception& e) {
    throw DeviceError(ErrorKind::failed, std::string("The iPhone cannot read the backup: ") + e.what());
  }
  const std::string phone_ios = ld.value("ProductVersion", "");
  if (compare_versions(b->info().product_version, phone_ios) > 0)
    throw DeviceError(ErrorKind::failed, "The iPhone refused the restore: the backup is from iOS " +
                                             b->info().product_version + ", newer than the iOS on the phone (" +
                                             (phone_ios.empty() ? std::string("unknown") : phone_ios) + ")");

  // What comes over.
  struct Item {
    backup::Entry entry;
    fs::path target;
  };
  std::vector<Item> items;
  std::set<std::pair<std::string, std::string>> in_backup;
  std::size_t refused = 0;
  for (auto& e : b->entries({}, true)) {
    if (!taken(kind_of(e.domain, e.relative_path), request)) continue;
    auto target = restore_target(phone_, e.domain, e.relative_path);
    if (!target) {
      ++refused;
      continue;
    }
    in_backup.insert({e.domain, e.relative_path});
    items.push_back({std::move(e), *target});
  }
  if (refused) out("Left out " + std::to_string(refused) + " backup entries whose paths lie outside the phone.");

  const bool unplug = phone_.device().value("unplug_during_restore", false);
  Staging staging(phone_.dir() / "restore-staging");
  out(percent_line(0, items.size()));
  std::size_t last_tenth = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (unplug && items.size() > 1 && i * 2 >= items.size()) {
      phone_.log_event("restore-interrupted");
      throw DeviceError(ErrorKind::no_phone, "The iPhone was disconnected during the restore");
    }
    const Item& it = items[i];
    try {
      b->extract(it.entry, staging.path / std::to_string(i));
    } catch (const backup::EntryMissing&) {
      continue;  // listed without a stored copy (a limited backup): nothing to put back
    }
    std::size_t tenth = (i + 1) * 10 / items.size();
    if (tenth != last_tenth) {
      out(percent_line(i + 1, items.size()));
      last_tenth = tenth;
    }
  }

  hold_if_asked(phone_);

  // The one step that changes the phone. Once it has begun, a failure leaves some of the
  // phone's files gone and only some of the backup's in place: such a phone is marked,
  // never taken for one that was restored or one left as it was.
  std::size_t restored = 0, removed = 0;
  const auto put_in_place = [&] {
    if (request.remove) {
      for (const auto& [key, path] : phone_files(phone_)) {
        if (in_backup.count(key) || !taken(kind_of(key.first, key.second), request)) continue;
        std::error_code ec;
        if (fs::remove(path, ec)) ++removed;
        prune_empty(path.parent_path(), phone_.dir());
      }
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      fs::path staged = staging.path / std::to_string(i);
      std::error_code ec;
      if (!fs::exists(staged, ec)) continue;
      fs::create_directories(items[i].target.parent_path());
      fs::rename(staged, items[i].target);
      ++restored;
      // A database put back without its journal must not meet the phone's old journal:
      // SQLite would replay the old phone's changes onto the restored file.
      const backup::Entry& e = items[i].entry;
      for (const char* companion : {"-wal", "-shm"}) {
        if (in_backup.count({e.domain, e.relative_path + companion})) continue;
        fs::remove(items[i].target.string() + companion, ec);
      }
    }
  };
  try {
    phone_.locked(put_in_place);
  } catch (const std::exception& e) {
    phone_.update_json("device.json", [](Json& d) { d["restore_damaged"] = true; });
    phone_.log_event("restore-damaged");
    throw DeviceError(ErrorKind::failed,
                      std::string("The restore stopped part-way and left the iPhone half-restored: ") + e.what());
  }

  if (request.settings) {
    // The phone takes the old phone's name, and an encrypted backup's password becomes
    // its own backup password (a restored phone keeps encrypting with it).
    const std::string name = b->info().device_name;
    if (!name.empty()) phone_.update_json("lockdown.json", [&](Json& values) { values["DeviceName"] = name; });
    if (b->encrypted() && !request.password.empty()) phone_.set_backup_password(request.password);
  }
  phone_.log_event("restore " + std::string(request.system ? "full" : "data") + " " + std::to_string(restored) +
                   " files, " + std::to_string(removed) + " removed");
  out(percent_line(items.size(), items.size()));
  if (request.reboot) {
    phone_.update_json("device.json", [](Json& d) { d["boot_count"] = d.value("boot_count", 0) + 1; });
    phone_.log_event("reboot");
    out("The iPhone is restarting.");
  }
}

}  // namespace kelvarn::device::sim
