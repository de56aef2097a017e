// Real iPhones on USB through libimobiledevice: the device list, the lockdown handshake
// with its trust states, the device values, and the services started on the lockdown
// connection (each service family lives in its own usb-*.cc file).
#include "tools/device/usb-device-services.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/property_list_service.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/text.h"
#include "tools/device/usb-internal.h"
#include "tools/device/usb-recovery.h"

namespace kelvarn::device {
namespace usb {

namespace {

// Label this program gives to the lockdown handshake in open_link.
constexpr const char* LABEL = "Kelvarn";
// Seconds between the Unix epoch and the Apple epoch (2001-01-01).
constexpr std::int64_t APPLE_EPOCH = 978307200;

// Copies a heap string handed back by libplist or libimobiledevice, then frees it, so each caller
// owns only the std::string; a null pointer yields an empty string.
std::string take_string(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// Formats Unix seconds as UTC in the form YYYY-MM-DDTHH:MM:SSZ; a plist date of 0 Apple seconds
// arrives here as 978307200.
std::string iso_utc(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Inverse of iso_utc, used by json_to_plist when iso_dates is set. Only the exact 20-character
// shape with its separators in fixed places is accepted, so a string with a fraction of a second
// or an offset stays a plain string.
std::optional<std::int64_t> parse_iso_utc(const std::string& s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  struct tm tm {};
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so the parsed calendar fields are shifted
  // before timegm, which reads them as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

// Turns a plist tree into Json recursively; a null node and any node type not listed become Json
// null.
Json plist_to_json(plist_t node) {
  if (!node) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Json out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // The iterator is advanced until it hands back no key; each key is freed after its value is
      // stored, and the iterator itself is freed after the loop.
      while (it) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (!key) break;
        out[key] = plist_to_json(value);
        std::free(key);
      }
      std::free(it);
      return out;
    }
    case PLIST_ARRAY: {
      Json out = Json::array();
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) out.push_back(plist_to_json(plist_array_get_item(node, i)));
      return out;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // libplist keeps negative integers as their 64-bit pattern.
      if (v > static_cast<uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
      return v;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return d;
    }
    // Dictionary keys met as nodes and ordinary strings both become JSON strings, each read with
    // its own getter.
    case PLIST_STRING:
    case PLIST_KEY: {
      char* s = nullptr;
      if (plist_get_node_type(node) == PLIST_KEY) plist_get_key_val(node, &s);
      else plist_get_string_val(node, &s);
      return utf8_replace_invalid(take_string(s));
    }
    // Raw bytes cannot be JSON text, so they become a one-key object {"$hex": ...}; json_to_plist
    // turns exactly that shape back into data.
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t n = 0;
      plist_get_data_val(node, &d, &n);
      std::string bytes(d ? d : "", d ? n : 0);
      std::free(d);
      return Json{{"$hex", to_hex(bytes)}};
    }
    // Only whole seconds are kept; the value is shifted from the Apple epoch to Unix time before
    // formatting.
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return iso_utc(APPLE_EPOCH + sec);
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return v;
    }
    default:
      return nullptr;
  }
}

// Builds a new plist tree from Json; the caller owns the returned node.
plist_t json_to_plist(const Json& value, bool iso_dates) {
  if (value.is_object()) {
    // An object whose only member is a string "$hex" is read back as data, so a real dictionary of
    // that shape cannot be sent as a dictionary.
    if (value.size() == 1 && value.contains("$hex") && value["$hex"].is_string()) {
      std::string bytes = from_hex(value["$hex"].get<std::string>());
      return plist_new_data(bytes.data(), bytes.size());
    }
    plist_t dict = plist_new_dict();
    for (auto it = value.begin(); it != value.end(); ++it) plist_dict_set_item(dict, it.key().c_str(), json_to_plist(*it, iso_dates));
    return dict;
  }
  if (value.is_array()) {
    plist_t arr = plist_new_array();
    for (const auto& v : value) plist_array_append_item(arr, json_to_plist(v, iso_dates));
    return arr;
  }
  if (value.is_boolean()) return plist_new_bool(value.get<bool>() ? 1 : 0);
  // Unsigned is tested before signed so values above the int64 range keep their full width; a
  // negative integer is stored as its 64-bit pattern, e.g. -1 becomes 0xFFFFFFFFFFFFFFFF, which
  // plist_to_json turns back into -1.
  if (value.is_number_unsigned()) return plist_new_uint(value.get<std::uint64_t>());
  if (value.is_number_integer()) return plist_new_uint(static_cast<uint64_t>(value.get<std::int64_t>()));
  if (value.is_number_float()) return plist_new_real(value.get<double>());
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // With iso_dates, any string in the exact iso_utc form becomes a date: a string holding
    // 978307200 in that form is sent as 0 Apple seconds.
    if (iso_dates) {
      if (auto t = parse_iso_utc(s)) return plist_new_date(static_cast<int32_t>(*t - APPLE_EPOCH), 0);
    }
    return plist_new_string(s.c_str());
  }
  // Null and any other Json type are sent as an empty string.
  return plist_new_string("");
}

// Returns the empty string alike for a missing dictionary, a missing key, or a value that is not a
// string, so callers cannot tell these apart from an empty value.
std::string dict_string(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return {};
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* s = nullptr;
  plist_get_string_val(node, &s);
  return take_string(s);
}

// Maps a lockdownd error to an ErrorKind and a message; `what` completes the sentence, e.g. "to
// start X" gives "The iPhone refused to start X (...)".
DeviceError lockdown_error(lockdownd_error_t err, const std::string& what) {
  switch (err) {
    case LOCKDOWN_E_PASSWORD_PROTECTED:
    case LOCKDOWN_E_ESCROW_LOCKED:
      return DeviceError(ErrorKind::not_trusted, std::string(LOCKED_TEXT));
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_PAIRING_FAILED:
    case LOCKDOWN_E_MISSING_HOST_ID:
      return DeviceError(ErrorKind::not_trusted, std::string(TRUST_TEXT));
    case LOCKDOWN_E_USER_DENIED_PAIRING:
      return DeviceError(ErrorKind::not_trusted, std::string(DENIED_TEXT));
    case LOCKDOWN_E_MUX_ERROR:
    case LOCKDOWN_E_SSL_ERROR:
    case LOCKDOWN_E_RECEIVE_TIMEOUT:
      // The link broke or the phone stopped answering (unplugged, restarting).
      return DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " while " + what);
    case LOCKDOWN_E_INVALID_SERVICE:
    case LOCKDOWN_E_MISSING_SERVICE:
    case LOCKDOWN_E_SERVICE_PROHIBITED:
    case LOCKDOWN_E_SERVICE_LIMIT:
    case LOCKDOWN_E_MC_PROTECTED:
    case LOCKDOWN_E_FMIP_PROTECTED:
      return DeviceError(ErrorKind::service_refused, "The iPhone refused " + what + " (" +
                                                         lockdownd_strerror(err) + ")");
    case LOCKDOWN_E_MISSING_KEY:
    case LOCKDOWN_E_MISSING_VALUE:
    case LOCKDOWN_E_GET_PROHIBITED:
      return DeviceError(ErrorKind::not_found, "The iPhone has no answer for " + what);
    default:
      return DeviceError(ErrorKind::failed, "The iPhone failed " + what + " (" + lockdownd_strerror(err) + ")");
  }
}

// The client is freed before the device it talks through.
Link::~Link() {
  if (client_) lockdownd_client_free(client_);
  if (device_) idevice_free(device_);
}

// Tries each service name in order and returns the first descriptor started; the caller frees it.
// With names {a, b}, an unknown a moves on to b, but a prohibited b ends the loop and the error
// names a. An empty list throws as an invalid service.
lockdownd_service_descriptor_t Link::start(std::initializer_list<const char*> names, bool escrow) {
  lockdownd_error_t last = LOCKDOWN_E_INVALID_SERVICE;
  std::string first = names.size() ? *names.begin() : "";
  for (const char* name : names) {
    lockdownd_service_descriptor_t svc = nullptr;
    last = escrow ? lockdownd_start_service_with_escrow_bag(client_, name, &svc)
                  : lockdownd_start_service(client_, name, &svc);
    if (last == LOCKDOWN_E_SUCCESS && svc) return svc;
    if (svc) lockdownd_service_descriptor_free(svc);
    // Only an unknown service name is worth trying under its older name.
    if (last != LOCKDOWN_E_INVALID_SERVICE && last != LOCKDOWN_E_MISSING_SERVICE) break;
  }
  throw lockdown_error(last, "to start " + first);
}

// The descriptor is freed as soon as the client has been made from it, on success and on failure
// alike.
PlistChannel::PlistChannel(Link& link, std::initializer_list<const char*> names) {
  service_ = names.size() ? *names.begin() : "";
  lockdownd_service_descriptor_t svc = link.start(names);
  property_list_service_error_t e = property_list_service_client_new(link.device(), svc, &client_);
  lockdownd_service_descriptor_free(svc);
  if (e != PROPERTY_LIST_SERVICE_E_SUCCESS)
    throw DeviceError(e == PROPERTY_LIST_SERVICE_E_MUX_ERROR ? ErrorKind::no_phone : ErrorKind::failed,
                      "Could not connect to " + service_ + " on the iPhone (error " + std::to_string(e) + ")");
}

PlistChannel::~PlistChannel() {
  if (client_) property_list_service_client_free(client_);
}

// Binary or XML plist per call; any send failure is reported as the phone being gone.
void PlistChannel::send(plist_t message, bool binary) {
  property_list_service_error_t e = binary ? property_list_service_send_binary_plist(client_, message)
                                           : property_list_service_send_xml_plist(client_, message);
  if (e != PROPERTY_LIST_SERVICE_E_SUCCESS)
    throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " (sending to " + service_ + ")");
}

// The message is put under PlistPtr first so it is freed when an error is thrown. A timeout or a
// malformed plist counts as a failure; any other error, or success with no message, counts as the
// phone being gone.
PlistPtr PlistChannel::receive(unsigned timeout_ms) {
  plist_t msg = nullptr;
  property_list_service_error_t e = property_list_service_receive_plist_with_timeout(client_, &msg, timeout_ms);
  PlistPtr out(msg);
  if (e == PROPERTY_LIST_SERVICE_E_SUCCESS && msg) return out;
  if (e == PROPERTY_LIST_SERVICE_E_RECEIVE_TIMEOUT)
    throw DeviceError(ErrorKind::failed, "The iPhone did not answer in time (" + service_ + ")");
  if (e == PROPERTY_LIST_SERVICE_E_PLIST_ERROR)
    throw DeviceError(ErrorKind::failed, "The iPhone sent an answer that is not a property list (" + service_ + ")");
  throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " (" + service_ + ")");
}

void keep_sigpipe_away() {
  // The static lambda runs once per process, so the repeated calls from the constructor and from
  // open_link cost nothing. With SIGPIPE ignored, a write to a socket closed by an unplugged phone
  // returns an error instead of ending the process.
  static const bool once = [] {
    struct sigaction old {};
    // A handler someone installed on purpose stays; only the default (ending the process) goes.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

std::unique_ptr<Link> open_link(const std::string& udid) {
  // Every connection to a phone starts here, the backup service's too, which is opened
  // without the device services.
  keep_sigpipe_away();
  idevice_t device = nullptr;
  // An empty udid means whichever phone usbmux offers first; lookup is limited to usbmux.
  idevice_error_t e = idevice_new_with_options(&device, udid.empty() ? nullptr : udid.c_str(), IDEVICE_LOOKUP_USBMUX);
  if (e != IDEVICE_E_SUCCESS || !device) {
    throw DeviceError(ErrorKind::no_phone, udid.empty() ? std::string(NO_PHONE_TEXT)
                                                        : "No iPhone with id " + udid + " connected");
  }
  // The real udid is read back so a link opened without an id still knows which phone it reached;
  // enter_recovery relies on it to reopen the same phone.
  char* id = nullptr;
  idevice_get_udid(device, &id);
  std::string real_udid = take_string(id);
  lockdownd_client_t client = nullptr;
  lockdownd_error_t le = lockdownd_client_new_with_handshake(device, &client, LABEL);
  // The client and device are not owned by a Link yet, so they are freed here before throwing.
  if (le != LOCKDOWN_E_SUCCESS) {
    if (client) lockdownd_client_free(client);
    idevice_free(device);
    // A phone that drops the link during the handshake is as good as not there.
    if (le == LOCKDOWN_E_MUX_ERROR || le == LOCKDOWN_E_RECEIVE_TIMEOUT)
      throw DeviceError(ErrorKind::no_phone, std::string(NO_PHONE_TEXT) + " (the phone did not answer)");
    // A handshake refused in some way we cannot name is, for a technician, a trust problem
    // when it concerns pairing, otherwise a plain failure.
    throw lockdown_error(le, "the connection");
  }
  // From here the Link owns the device and client and frees them in its destructor.
  return std::make_unique<Link>(device, client, real_udid);
}

namespace {

class UsbPhone final : public Phone {
 public:
  explicit UsbPhone(std::unique_ptr<Link> link) : link_(std::move(link)) {}

  [[nodiscard]] std::string udid() const override { return link_->udid(); }

  // A null domain and key ask lockdownd for its whole top-level dictionary; PlistPtr frees the
  // answer on every path.
  [[nodiscard]] Json all_values() override {
    plist_t v = nullptr;
    lockdownd_error_t e = lockdownd_get_value(link_->client(), nullptr, nullptr, &v);
    PlistPtr hold(v);
    if (e != LOCKDOWN_E_SUCCESS) throw lockdown_error(e, "reading the device values");
    if (!v || plist_get_node_type(v) != PLIST_DICT) throw DeviceError(ErrorKind::failed, "The iPhone answered no lockdown values");
    return plist_to_json(v);
  }

  [[nodiscard]] Json domain_value(std::string_view domain) override {
    std::string d(domain);
    plist_t v = nullptr;
    lockdownd_error_t e = lockdownd_get_value(link_->client(), d.c_str(), nullptr, &v);
    PlistPtr hold(v);
    if (e != LOCKDOWN_E_SUCCESS) {
      DeviceError err = lockdown_error(e, "the values of domain " + d);
      // Errors with no specific kind are reported as the domain having no values; trust, refusal
      // and disconnect errors pass through unchanged.
      if (err.kind() == ErrorKind::failed) throw DeviceError(ErrorKind::not_found, "The iPhone has no values in domain " + d);
      throw err;
    }
    if (!v || plist_get_node_type(v) != PLIST_DICT) throw DeviceError(ErrorKind::not_found, "The iPhone has no values in domain " + d);
    return plist_to_json(v);
  }

  // Only a broken link is thrown; a missing key, a refusal or a non-boolean answer all read as
  // Developer Mode off.
  [[nodiscard]] bool developer_mode() override {
    plist_t v = nullptr;
    lockdownd_error_t e = lockdownd_get_value(link_->client(), "com.apple.security.mac.amfi", "DeveloperModeStatus", &v);
    PlistPtr hold(v);
    if (e == LOCKDOWN_E_MUX_ERROR) throw lockdown_error(e, "reading Developer Mode");
    // Phones before iOS 16 have no such switch: it is off.
    if (e != LOCKDOWN_E_SUCCESS || !v || plist_get_node_type(v) != PLIST_BOOLEAN) return false;
    uint8_t b = 0;
    plist_get_bool_val(v, &b);
    return b != 0;
  }

  void enter_recovery() override {
    lockdownd_error_t e = lockdownd_enter_recovery(link_->client());
    if (e == LOCKDOWN_E_SESSION_INACTIVE) {
      // Newer iOS wants a paired session for this; make a fresh one and ask again.
      std::string id = link_->udid();
      // The old link is dropped before a new one is opened to the same udid; the request is then
      // sent once more, and any second failure is thrown.
      link_.reset();
      link_ = LinkPtr(open_link(id));
      e = lockdownd_enter_recovery(link_->client());
    }
    if (e != LOCKDOWN_E_SUCCESS) throw lockdown_error(e, "to enter Recovery mode");
  }

  // Each service is made from the current link_, so services made after enter_recovery has
  // reopened the link use the new one.
  [[nodiscard]] std::unique_ptr<FileService> files() override { return usb::make_afc(link_); }
  [[nodiscard]] std::unique_ptr<CrashReportService> crash_reports() override { return usb::make_crash_reports(link_); }
  [[nodiscard]] std::unique_ptr<AppService> apps() override { return usb::make_apps(link_); }
  [[nodiscard]] std::unique_ptr<ProfileService> profiles() override { return usb::make_profiles(link_); }
  [[nodiscard]] std::unique_ptr<SyncService> sync() override { return usb::make_sync(link_); }
  [[nodiscard]] std::unique_ptr<HomeScreenService> home_screen() override { return usb::make_home_screen(link_); }
  [[nodiscard]] std::unique_ptr<DiagnosticsService> diagnostics() override { return usb::make_diagnostics(link_); }

 private:
  LinkPtr link_;
};

}  // namespace
}  // namespace usb

// Also called by open_link, so SIGPIPE is set aside whether a phone is reached through this object
// or the backup service is opened directly.
UsbDeviceServices::UsbDeviceServices() { usb::keep_sigpipe_away(); }

std::vector<DeviceEntry> UsbDeviceServices::list_devices() {
  idevice_info_t* list = nullptr;
  int count = 0;
  // The library answers "no device" both for an empty list and for a missing usbmux
  // daemon; to the technician both mean the same thing.
  if (idevice_get_device_list_extended(&list, &count) != IDEVICE_E_SUCCESS) return {};
  std::vector<DeviceEntry> out;
  for (int i = 0; i < count; ++i) {
    // Entries with no udid are skipped; any connection type other than network is shown as USB.
    if (!list[i] || !list[i]->udid) continue;
    out.push_back({list[i]->udid, list[i]->conn_type == CONNECTION_NETWORK ? "Network" : "USB"});
  }
  // The library's list is freed only after every entry has been copied into out.
  idevice_device_list_extended_free(list);
  return out;
}

std::unique_ptr<Phone> UsbDeviceServices::open_phone(const std::string& udid) {
  return std::make_unique<usb::UsbPhone>(usb::open_link(udid));
}

std::unique_ptr<RecoveryClient> UsbDeviceServices::open_recovery(std::chrono::milliseconds timeout) {
  return usb::open_irecv(timeout);
}

}  // namespace kelvarn::device
