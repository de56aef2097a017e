/*
 * Caches, per Service, one DeviceState holding the phone record and the data read alongside it.
 * device() uses busy() and the read stamp tasks().device_at to decide whether to read the phone
 * again; it serialises reads on LOCK, while cached() copies the record under its own mutex and so
 * never waits for a read. stats(), wallpaper() and icon() all start from the cached record and key
 * their caches by udid or bundle id. stats() runs the slow read on a detached thread and answers
 * "running" until that thread stores its entry. States live in a process-wide map keyed by the
 * Service's address.
 */
#include "service/device-state.h"

#include <chrono>
#include <thread>
#include <typeinfo>

#include "tools/device/device-report.h"
#include "tools/device/device-services.h"
#include "tools/device/phone-stats.h"

namespace kelvarn::service {
namespace {

std::mutex registry_mutex;
// A function-local static, so the map exists on first use; registry_mutex guards every access, and
// entries are replaced but never erased.
std::map<const Service*, std::shared_ptr<DeviceState>>& registry() {
  static std::map<const Service*, std::shared_ptr<DeviceState>> states;
  return states;
}

// The short USB probe for a phone in Recovery or DFU mode: its record, or null.
Json recovery_info() {
  try {
    // The 300 ms limit keeps the probe short; any failure, including no phone in Recovery or DFU,
    // becomes null.
    auto client = device::make_device_services()->open_recovery(std::chrono::milliseconds(300));
    device::RecoveryInfo info = client->info();
    return Json{{"mode", info.mode_name},
                {"product_type", info.product_type},
                {"model", info.display_name},
                {"ecid", info.ecid}};
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Attached phones on USB; a phone that reports no type counts as USB. Null on failure.
Json usb_count() {
  try {
    int n = 0;
    for (const auto& d : device::make_device_services()->list_devices())
      if (d.connection.empty() || d.connection == "USB") ++n;
    return n;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::uint64_t disk_value(const Json& disk, const char* key) {
  // A missing, non-numeric or non-positive value reads as 0; for example -5 gives 0, and 12.7
  // truncates to 12.
  if (!disk.is_object() || !disk.contains(key) || !disk[key].is_number()) return 0;
  double v = disk[key].get<double>();
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

std::string error_text(const std::exception& e) {
  // A DeviceError is prefixed with its kind name, as "kind: message"; any other exception gets
  // "Error: message".
  if (auto* d = dynamic_cast<const device::DeviceError*>(&e)) return std::string(d->kind_name()) + ": " + d->what();
  return std::string("Error: ") + e.what();
}

bool has_identity(const Json& info) {
  return info.is_object() && (info.contains("UniqueDeviceID") || info.contains("SerialNumber"));
}

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

}  // namespace

Json read_device_record() {
  device::Readings r = device::collect();
  // Without a UniqueDeviceID or SerialNumber the recovery probe runs instead, and the record
  // carries no udid, so stats, wallpaper and icons all answer "none".
  if (!has_identity(r.info)) return Json{{"connected", false}, {"recovery", recovery_info()}};
  Json summary = device::summarise(r);
  Json rec;
  rec["connected"] = true;
  rec["name"] = device::nv_text(r.info.value("DeviceName", Json())).value_or("");
  rec["usb_count"] = usb_count();
  rec["udid"] = device::nv_text(r.info.value("UniqueDeviceID", Json())).value_or("");
  rec["summary"] = summary;
  rec["disk"] = Json{{"total", disk_value(r.disk, "TotalDiskCapacity")},
                     {"data_capacity", disk_value(r.disk, "TotalDataCapacity")},
                     {"free", disk_value(r.disk, "TotalDataAvailable")}};
  return rec;
}

DeviceReaders default_device_readers() {
  DeviceReaders r;
  r.read_device = read_device_record;
  r.stats = [](const std::string& kind) { return kind == "media" ? device::media_stats() : device::app_stats(); };
  return r;
}

DeviceState::DeviceState(Service& service, DeviceReaders readers) : service_(service), readers_(std::move(readers)) {}

Json DeviceState::cached() const {
  std::lock_guard lock(record_mutex_);
  return device_;
}

Json DeviceState::device(bool refresh) {
  auto& tasks = service_.tasks();
  // No phone read happens while a task runs. With nothing cached the answer is {"busy": true,
  // "connected": null}; otherwise it is the cached copy with "busy" added, leaving device_ itself
  // unchanged.
  if (busy()) {
    Json rec = cached();
    if (rec.is_null()) return Json{{"busy", true}, {"connected", nullptr}};
    rec["busy"] = true;
    return rec;
  }
  // The age is checked again under LOCK. Example: MAX_AGE 8 minus POLL_SLACK 0.5 gives 7.5, so a
  // record whose read began 7.6 seconds ago is read again.
  if (refresh || now() - tasks.device_at.load() > MAX_AGE - POLL_SLACK) {
    std::lock_guard lock(LOCK);
    // A poll that waited for another's read takes that fresh record instead of reading again.
    if (refresh || now() - tasks.device_at.load() > MAX_AGE - POLL_SLACK) {
      Json rec;
      // The stamp is the read's start, so a slow read does not make its record look newer than it
      // is.
      const double started = now();
      try {
        rec = readers_.read_device();
      } catch (const std::exception& e) {
        // A failed read is stored and stamped like a good one, so the phone is tried again only
        // once that record is stale.
        rec = Json{{"connected", false}, {"error", error_text(e)}};
      }
      {
        std::lock_guard r(record_mutex_);
        device_ = rec;
      }
      // The stamp is written after the record, so a poll that sees the new stamp also finds the
      // new record.
      tasks.device_at = started;
    }
  }
  return cached();
}

Json DeviceState::stats(const std::string& kind, bool refresh) {
  // stats() never reads the phone record itself; it needs a cached connected record with a
  // non-empty udid.
  Json rec = cached();
  if (!rec.is_object() || rec.value("connected", Json(false)) != Json(true) || !rec.contains("udid") ||
      !rec["udid"].is_string() || rec["udid"].get<std::string>().empty())
    return Json{{"status", "nodevice"}};
  const std::string udid = rec["udid"].get<std::string>();
  {
    std::lock_guard lock(STATS_LOCK);
    auto& per_kind = STATS[udid];
    auto it = per_kind.find(kind);
    // Order matters: a running entry is returned even on refresh, so each udid and kind has at
    // most one read at a time. A finished entry is returned unless refresh is set. While a task
    // runs, the old entry or "busy" is returned.
    if (it != per_kind.end() && it->second.value("status", "") == "running") return it->second;
    if (it != per_kind.end() && !refresh) return it->second;
    if (busy()) return it != per_kind.end() ? it->second : Json{{"status", "busy"}};
    // "running" is stored under the lock before the thread starts, so a concurrent request sees it
    // and starts no second read.
    per_kind[kind] = Json{{"status", "running"}};
  }
  // The shared_ptr keeps this state alive for the detached thread; if the registry replaces the
  // state meanwhile, the result lands in the replaced one.
  auto self = device_state(service_);
  auto reader = readers_.stats;
  std::thread([self, reader, udid, kind] {
    Json entry;
    try {
      Json data = reader(kind);
      entry = Json{{"status", "ready"}, {"data", std::move(data)}, {"at", now()}};
    } catch (const device::DeviceError& e) {
      entry = Json{{"status", "error"}, {"error", e.describe()}};
    } catch (const std::exception& e) {
      entry = Json{{"status", "error"}, {"error", std::string("Error: ") + e.what()}};
    }
    std::lock_guard lock(self->STATS_LOCK);
    self->STATS[udid][kind] = std::move(entry);
  }).detach();
  return Json{{"status", "running"}};
}

std::string DeviceState::wallpaper() {
  Json rec = cached();
  if (!rec.is_object() || rec.value("connected", Json(false)) != Json(true)) return {};
  Json id = rec.value("udid", Json(""));
  std::string udid = id.is_string() ? id.get<std::string>() : std::string();
  if (udid.empty()) return {};
  std::lock_guard lock(_PIC_LOCK);
  auto it = _WALL.find(udid);
  if (it == _WALL.end()) {
    std::string bytes;
    try {
      // A failed or absent wallpaper is cached as "", so that phone is not asked again. _PIC_LOCK
      // is held across the phone read, so wallpaper and icon requests wait for each other.
      bytes = device::wallpaper().value_or("");
    } catch (const std::exception&) {
    }
    it = _WALL.emplace(udid, std::move(bytes)).first;
  }
  return it->second;
}

std::string DeviceState::icon(const std::string& bundle) {
  if (!icon_bundle_ok(bundle)) return {};
  Json rec = cached();
  if (!rec.is_object() || rec.value("connected", Json(false)) != Json(true)) return {};
  std::lock_guard lock(_PIC_LOCK);
  auto it = _ICONS.find(bundle);
  if (it == _ICONS.end()) {
    try {
      // Every id the read returns is stored, not only the requested bundle.
      for (auto& [id, png] : device::app_icons({bundle})) _ICONS.emplace(id, std::move(png));
    } catch (const std::exception&) {
    }
    it = _ICONS.find(bundle);
    // A bundle the phone returned nothing for is cached as "", so it is not asked again.
    if (it == _ICONS.end()) it = _ICONS.emplace(bundle, std::string()).first;
  }
  return it->second;
}

bool icon_bundle_ok(std::string_view bundle) {
  // Example: "com.example.app" passes; "a b", "" and a 201-character id fail.
  if (bundle.empty() || bundle.size() > 200) return false;
  for (char c : bundle) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<DeviceState> device_state(Service& service) {
  std::lock_guard lock(registry_mutex);
  auto& slot = registry()[&service];
  // Created lazily with the real readers when no route has registered one.
  if (!slot) slot = std::make_shared<DeviceState>(service, default_device_readers());
  return slot;
}

void register_device_state(Service& service) {
  std::lock_guard lock(registry_mutex);
  // A new service may sit where an ended one was: it starts with nothing read.
  registry()[&service] = std::make_shared<DeviceState>(service, default_device_readers());
}

void set_device_readers(Service& service, DeviceReaders readers) {
  std::lock_guard lock(registry_mutex);
  // Replaces the whole state, so the cached record, statistics and picture caches start empty.
  registry()[&service] = std::make_shared<DeviceState>(service, std::move(readers));
}

}  // namespace kelvarn::service
