// What the service knows about the connected iPhone, kept in memory so that the page can
// poll often without talking to the phone: the device record with its read time, the
// statistics of the camera roll and the apps, and the wallpaper and icon caches. Other
// routes (duplicates, Manage, support) refresh or read the record through here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/json-io.h"
#include "service/service.h"

namespace kelvarn::service {

// How the service reads the phone; tests may count or slow the reads.
struct DeviceReaders {
  std::function<Json()> read_device;               // the device record (one phone read)
  std::function<Json(const std::string&)> stats;   // "media" or "apps" of the connected phone
};

// The readers of the real program: collect/summarise, the recovery probe, the statistics.
[[nodiscard]] DeviceReaders default_device_readers();

// Reads the phone once: the connected shape, the no-phone shape (with the Recovery or DFU
// phone, or null), never throws for a missing phone.
[[nodiscard]] Json read_device_record();

class DeviceState {
 public:
  DeviceState(Service& service, DeviceReaders readers);

  // The device route's answer: from memory while a task runs (with `busy`), otherwise read
  // afresh when `refresh` or older than 8 seconds.
  Json device(bool refresh);
  // The cached record only; never reads the phone.
  [[nodiscard]] Json cached() const;
  // The statistics route's answer for `kind` ("media" or "apps").
  Json stats(const std::string& kind, bool refresh);

  // Wallpaper and icon bytes (empty: none); read once per phone and per bundle.
  std::string wallpaper();
  std::string icon(const std::string& bundle);

  [[nodiscard]] bool busy() const { return service_.tasks().current().has_value(); }

  static constexpr double MAX_AGE = 8.0;
  // The page polls every MAX_AGE seconds. A record is stamped when its read began and
  // counts as stale this much early, so the next poll always reads the phone afresh
  // (an unplugged phone shows within one poll) instead of meeting a record a few
  // milliseconds short of its age and waiting a second round.
  static constexpr double POLL_SLACK = 0.5;

 private:
  Service& service_;
  DeviceReaders readers_;

  std::mutex LOCK;                  // one device read at a time
  mutable std::mutex record_mutex_; // the record itself, so cached() never waits for a read
  Json device_;

  std::mutex STATS_LOCK;
  std::map<std::string, std::map<std::string, Json>> STATS;  // udid -> kind -> entry

  std::mutex _PIC_LOCK;
  std::map<std::string, std::string> _WALL;   // udid -> PNG bytes ("" = none)
  std::map<std::string, std::string> _ICONS;  // bundle id -> PNG bytes ("" = none)
};

// The state of `service` (made by its device routes).
[[nodiscard]] std::shared_ptr<DeviceState> device_state(Service& service);
// A fresh state for a new service (its device routes call this).
void register_device_state(Service& service);
// Replaces the readers of `service`'s state (tests: before the first request).
void set_device_readers(Service& service, DeviceReaders readers);

// The icon route's bundle rule: 1 to 200 letters, digits, ".", "_" or "-".
[[nodiscard]] bool icon_bundle_ok(std::string_view bundle);

}  // namespace kelvarn::service
