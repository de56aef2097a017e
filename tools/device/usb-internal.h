// Shared pieces of the libimobiledevice back-end: owning handles, the conversion between
// property lists and the interface's JSON values, turning library error codes into the
// interface's error kinds with the technician's wording, and starting a service on the
// phone's lockdown connection.
#pragma once

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/property_list_service.h>
#include <plist/plist.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/json-io.h"
#include "tools/device/device-services.h"

namespace kelvarn::device::usb {

struct PlistDeleter {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Property list → JSON as the interface describes it: dictionaries objects, dates ISO
// text, data {"$hex": ...}, UIDs numbers.
[[nodiscard]] Json plist_to_json(plist_t node);
// JSON → property list: {"$hex": ...} becomes data; with `iso_dates` a text of exactly
// the form the other direction writes ("2024-05-01T10:10:10Z") becomes a date again.
[[nodiscard]] plist_t json_to_plist(const Json& value, bool iso_dates = false);

// The messages the technician reads. Kept in one place so every operation says the same.
inline constexpr std::string_view NO_PHONE_TEXT =
    "No iPhone connected. Plug the iPhone in with a good cable (no hub) and unlock it";
inline constexpr std::string_view LOCKED_TEXT = "The iPhone is locked. Unlock it with its passcode and tap Trust";
inline constexpr std::string_view TRUST_TEXT =
    "The iPhone has not trusted this computer. Unlock it and tap Trust on the phone";
inline constexpr std::string_view DENIED_TEXT =
    "The iPhone refused to trust this computer. Unplug it, plug it in again, unlock it and tap Trust";
inline constexpr std::string_view GONE_TEXT = "The iPhone was disconnected";

// The error for a failed lockdown call; `what` names the operation ("reading the device values").
[[nodiscard]] DeviceError lockdown_error(lockdownd_error_t err, const std::string& what);

// A lockdown connection with its device. Services are started on it; it stays open for
// the life of the Phone.
class Link {
 public:
  Link(idevice_t device, lockdownd_client_t client, std::string udid)
      : device_(device), client_(client), udid_(std::move(udid)) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  [[nodiscard]] idevice_t device() const { return device_; }
  [[nodiscard]] lockdownd_client_t client() const { return client_; }
  [[nodiscard]] const std::string& udid() const { return udid_; }

  // Starts `name` (the first of `names` the phone knows); the descriptor is the caller's
  // to free. Throws service_refused, not_trusted (locked) or no_phone.
  [[nodiscard]] lockdownd_service_descriptor_t start(std::initializer_list<const char*> names, bool escrow = false);

 private:
  idevice_t device_;
  lockdownd_client_t client_;
  std::string udid_;
};

// A plist service (BE32 length + property list) started on the link.
class PlistChannel {
 public:
  PlistChannel(Link& link, std::initializer_list<const char*> names);
  ~PlistChannel();
  PlistChannel(const PlistChannel&) = delete;
  PlistChannel& operator=(const PlistChannel&) = delete;

  void send(plist_t message, bool binary = false);
  // Throws failed (time-out) or no_phone (the link broke).
  [[nodiscard]] PlistPtr receive(unsigned timeout_ms = 30000);
  [[nodiscard]] const std::string& service() const { return service_; }

 private:
  property_list_service_client_t client_ = nullptr;
  std::string service_;
};

// The string value of a dictionary's key, or empty.
[[nodiscard]] std::string dict_string(plist_t dict, const char* key);

// The library writes to sockets without MSG_NOSIGNAL: a write to a phone that has gone
// would end the whole process instead of failing the call. Called before any connection.
void keep_sigpipe_away();

// Opens the first USB phone (or `udid`) and does the lockdown handshake.
[[nodiscard]] std::unique_ptr<Link> open_link(const std::string& udid);

// The services of a phone, each in its own file. A service may outlive the Phone it came
// from (callers keep `phone()->sync()` and drop the phone), and some start further
// services later, so they share the lockdown connection rather than borrow it.
using LinkPtr = std::shared_ptr<Link>;
[[nodiscard]] std::unique_ptr<FileService> make_afc(const LinkPtr& link);
[[nodiscard]] std::unique_ptr<CrashReportService> make_crash_reports(const LinkPtr& link);
[[nodiscard]] std::unique_ptr<AppService> make_apps(const LinkPtr& link);
[[nodiscard]] std::unique_ptr<ProfileService> make_profiles(const LinkPtr& link);
[[nodiscard]] std::unique_ptr<SyncService> make_sync(const LinkPtr& link);
[[nodiscard]] std::unique_ptr<HomeScreenService> make_home_screen(const LinkPtr& link);
[[nodiscard]] std::unique_ptr<DiagnosticsService> make_diagnostics(const LinkPtr& link);

}  // namespace kelvarn::device::usb
