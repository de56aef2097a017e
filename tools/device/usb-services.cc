// The other services of a real phone: installation proxy (apps), MCInstall (profiles,
// spoken by hand: libimobiledevice has no client for it), mobilesync (contacts, spoken by
// hand because Debian's client still offers DeviceLink 300, which iOS 14 and newer refuse),
// SpringBoard (icons and wallpapers) and the diagnostics relay (battery, restart).
#include <libimobiledevice/diagnostics_relay.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/sbservices.h>

#include <cstdlib>

#include "tools/device/usb-internal.h"

namespace kelvarn::device::usb {
namespace {

// Copies a library-allocated string and releases it with free. A null pointer gives empty text.
std::string take_string(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// ---- apps -------------------------------------------------------------------------------

struct InstproxyOptions {
  // Owns the options dictionary for one browse call and frees it when the call's scope ends, even
  // on a throw.
  plist_t p = instproxy_client_options_new();
  ~InstproxyOptions() { instproxy_client_options_free(p); }
};

class UsbApps final : public AppService {
 public:
  // The descriptor is freed right after the client is made, whether or not that worked. The client
  // keeps its own connection, and the shared link keeps the lockdown session alive for it.
  explicit UsbApps(LinkPtr link) : link_(std::move(link)) {
    lockdownd_service_descriptor_t svc = link_->start({"com.apple.mobile.installation_proxy"});
    instproxy_error_t e = instproxy_client_new(link_->device(), svc, &client_);
    lockdownd_service_descriptor_free(svc);
    if (e != INSTPROXY_E_SUCCESS) throw DeviceError(ErrorKind::failed, "Could not reach the app service on the iPhone");
  }
  ~UsbApps() override { instproxy_client_free(client_); }

  // Two browses are merged by bundle id. Sizes are copied only onto apps found by the first
  // browse; ids that appear only in the size list are dropped. An empty first list skips the
  // second call.
  Json browse(AppType type, bool with_sizes) override {
    const char* kind = type == AppType::user ? "User" : type == AppType::system ? "System" : "Any";
    Json apps = run_browse(kind, {});
    if (with_sizes && !apps.empty()) {
      // Sizes are costly for the phone, so it only gives them when asked by name.
      Json sizes = run_browse(kind, {"CFBundleIdentifier", "StaticDiskUsage", "DynamicDiskUsage"});
      for (auto it = sizes.begin(); it != sizes.end(); ++it) {
        if (!apps.contains(it.key())) continue;
        for (const char* k : {"StaticDiskUsage", "DynamicDiskUsage"})
          if (it->contains(k)) apps[it.key()][k] = (*it)[k];
      }
    }
    return apps;
  }

  // The existence and type check comes first, so an unknown id gives not_found and a system app
  // gives failed without any request reaching the phone.
  void uninstall(const std::string& bundle_id) override {
    Json all = run_browse("Any", {"CFBundleIdentifier", "ApplicationType"});
    if (!all.contains(bundle_id)) throw DeviceError(ErrorKind::not_found, "App not installed: " + bundle_id);
    if (all[bundle_id].value("ApplicationType", "") == "System")
      throw DeviceError(ErrorKind::failed, bundle_id + " is a system app and cannot be removed");
    // The library's uninstall call runs on a thread of its own and returns at once, before
    // the phone has removed anything; waiting on its callback would then race that thread
    // for the next command. So the request goes by hand on a connection of its own, and
    // the answer is read until the phone says it is complete or names its error.
    PlistChannel channel(*link_, {"com.apple.mobile.installation_proxy"});
    PlistPtr request(plist_new_dict());
    plist_dict_set_item(request.get(), "Command", plist_new_string("Uninstall"));
    plist_dict_set_item(request.get(), "ApplicationIdentifier", plist_new_string(bundle_id.c_str()));
    plist_dict_set_item(request.get(), "ClientOptions", plist_new_dict());
    channel.send(request.get());
    // Leaves only on "Complete" or an error. Every other status is a progress step and is read
    // past. A gap longer than 120 s between two messages throws from receive.
    for (;;) {
      // Each step of a removal is reported; a big app's data may take a while between two.
      PlistPtr status = channel.receive(120000);
      std::string error = dict_string(status.get(), "Error");
      if (!error.empty()) {
        std::string why = dict_string(status.get(), "ErrorDescription");
        throw DeviceError(ErrorKind::failed,
                          "The iPhone could not remove " + bundle_id + " (" + error + (why.empty() ? "" : ": " + why) + ")");
      }
      if (dict_string(status.get(), "Status") == "Complete") return;
    }
  }

 private:
  // Returns an object keyed by CFBundleIdentifier. Non-object entries and entries without an id
  // are skipped, and a repeated id keeps the later entry. The result is held before the error
  // check so it is freed on every path. A broken connection or time-out maps to no_phone; any
  // other error maps to failed.
  Json run_browse(const char* kind, std::initializer_list<const char*> attributes) {
    InstproxyOptions opts;
    instproxy_client_options_add(opts.p, "ApplicationType", kind, nullptr);
    if (attributes.size()) {
      plist_t attrs = plist_new_array();
      for (const char* a : attributes) plist_array_append_item(attrs, plist_new_string(a));
      plist_dict_set_item(opts.p, "ReturnAttributes", attrs);
    }
    plist_t result = nullptr;
    instproxy_error_t e = instproxy_browse(client_, opts.p, &result);
    PlistPtr hold(result);
    if (e != INSTPROXY_E_SUCCESS) {
      ErrorKind k = e == INSTPROXY_E_CONN_FAILED || e == INSTPROXY_E_RECEIVE_TIMEOUT ? ErrorKind::no_phone : ErrorKind::failed;
      throw DeviceError(k, "The iPhone could not list its apps (error " + std::to_string(e) + ")");
    }
    Json out = Json::object();
    Json list = plist_to_json(result);
    if (!list.is_array()) throw DeviceError(ErrorKind::failed, "The iPhone sent an app list that is not a list");
    for (auto& app : list) {
      if (!app.is_object()) continue;
      std::string id = app.value("CFBundleIdentifier", "");
      if (!id.empty()) out[id] = std::move(app);
    }
    return out;
  }

  LinkPtr link_;
  instproxy_client_t client_ = nullptr;
};

// ---- profiles (MCInstall) -------------------------------------------------------------

class UsbProfiles final : public ProfileService {
 public:
  // One MCInstall channel is opened at construction and used for every request, so requests go one
  // after another on it.
  explicit UsbProfiles(const LinkPtr& link) : channel_(*link, {"com.apple.mobile.MCInstall"}) {}

  // Missing keys default to an empty array or object, so callers always get all three fields.
  Json profile_list() override {
    Json reply = request("GetProfileList");
    Json out = Json::object();
    out["OrderedIdentifiers"] = reply.value("OrderedIdentifiers", Json::array());
    out["ProfileManifest"] = reply.value("ProfileManifest", Json::object());
    out["ProfileMetadata"] = reply.value("ProfileMetadata", Json::object());
    return out;
  }

  // A configuration that is not an object, or is missing, comes back as an empty object.
  Json cloud_configuration() override {
    Json reply = request("GetCloudConfiguration");
    Json cfg = reply.value("CloudConfiguration", Json::object());
    return cfg.is_object() ? cfg : Json::object();
  }

 private:
  // Sends one request and reads one reply. Only Status "Acknowledged" passes. Otherwise the
  // message carries the dumped ErrorChain if present, else the Status text, else "no status".
  Json request(const char* type) {
    PlistPtr msg(plist_new_dict());
    plist_dict_set_item(msg.get(), "RequestType", plist_new_string(type));
    channel_.send(msg.get());
    PlistPtr reply = channel_.receive();
    Json r = plist_to_json(reply.get());
    if (!r.is_object()) throw DeviceError(ErrorKind::failed, "The iPhone's profile service sent an unreadable answer");
    if (r.value("Status", "") != "Acknowledged") {
      std::string why = r.contains("ErrorChain") ? dump_json(r["ErrorChain"]) : r.value("Status", "no status");
      throw DeviceError(ErrorKind::service_refused, std::string("The iPhone refused ") + type + ": " + why);
    }
    return r;
  }

  PlistChannel channel_;
};

// ---- contacts sync (mobilesync over DeviceLink) ---------------------------------------

constexpr const char* EMPTY_PARAMETER = "___EmptyParameterString___";
// The version of the Contacts data class this host speaks (as iTunes does).
constexpr uint64_t CONTACTS_CLASS_VERSION = 106;

// The array takes ownership of each item, so callers build items inline and free only the returned
// array.
plist_t dl_message(std::initializer_list<plist_t> items) {
  plist_t arr = plist_new_array();
  for (plist_t i : items) plist_array_append_item(arr, i);
  return arr;
}

// Gives empty text for a null, non-array, short or non-string input. Callers compare the result
// against an expected message name, so empty means unreadable.
std::string array_string(plist_t arr, uint32_t i) {
  if (!arr || plist_get_node_type(arr) != PLIST_ARRAY || i >= plist_array_get_size(arr)) return {};
  plist_t n = plist_array_get_item(arr, i);
  if (!n || plist_get_node_type(n) != PLIST_STRING) return {};
  char* s = nullptr;
  plist_get_string_val(n, &s);
  return take_string(s);
}

// One DeviceLink session for one data class. The constructor does the handshake, then comes
// all_records, then push, then finish. open_ stays true until the phone confirms the end, so the
// destructor cancels any session left half done; disconnected_ makes the goodbye go at most once.
class SyncSession {
 public:
  SyncSession(Link& link, std::string data_class) : channel_(link, {"com.apple.mobilesync"}), class_(std::move(data_class)) {
    // DeviceLink: the phone names its version, we accept it (whatever Debian's client
    // would have insisted on), and it says it is ready.
    PlistPtr hello = channel_.receive();
    if (array_string(hello.get(), 0) != "DLMessageVersionExchange")
      throw DeviceError(ErrorKind::failed, "The iPhone's sync service did not start as expected");
    // A phone that names no version is answered with 400, and otherwise its own number is echoed
    // back.
    uint64_t major = 400;
    if (plist_array_get_size(hello.get()) > 1) plist_get_uint_val(plist_array_get_item(hello.get(), 1), &major);
    PlistPtr ok(dl_message({plist_new_string("DLMessageVersionExchange"), plist_new_string("DLVersionsOk"), plist_new_uint(major)}));
    channel_.send(ok.get(), true);
    PlistPtr ready = channel_.receive();
    if (array_string(ready.get(), 0) != "DLMessageDeviceReady")
      throw DeviceError(ErrorKind::failed, "The iPhone's sync service did not become ready");

    PlistPtr start(dl_message({plist_new_string("SDMessageSyncDataClassWithDevice"), plist_new_string(class_.c_str()),
                               plist_new_string("---"), plist_new_string(computer_anchor().c_str()),
                               plist_new_uint(CONTACTS_CLASS_VERSION), plist_new_string(EMPTY_PARAMETER)}));
    channel_.send(start.get(), true);
    PlistPtr answer = channel_.receive();
    std::string kind = array_string(answer.get(), 0);
    // A destructor does not run when the constructor throws, so the refusal path clears open_ and
    // sends the goodbye itself before throwing.
    if (kind == "SDMessageRefuseToSyncDataClassWithComputer" || kind == "SDMessageCancelSession") {
      std::string reason = array_string(answer.get(), 2);
      open_ = false;
      disconnect();
      throw DeviceError(ErrorKind::service_refused,
                        "The iPhone refused to share its contacts" + (reason.empty() ? std::string() : ": " + reason) +
                            ". If iCloud Contacts is on, the phone keeps its contacts in iCloud");
    }
    if (kind != "SDMessageSyncDataClassWithComputer")
      throw DeviceError(ErrorKind::failed, "The iPhone's sync service answered " + (kind.empty() ? "nothing readable" : kind));
  }

  // Both messages are sent on a best-effort basis. Send errors are swallowed, because the phone
  // may already be gone and a destructor must not throw.
  ~SyncSession() {
    if (open_) {
      try {
        PlistPtr cancel(dl_message({plist_new_string("SDMessageCancelSession"), plist_new_string(class_.c_str()),
                                    plist_new_string("Kelvarn stopped the sync")}));
        channel_.send(cancel.get(), true);
      } catch (const DeviceError&) {
      }
    }
    disconnect();
  }

  // Batches are merged into one object, and a record id seen again keeps the later batch's value.
  // Each batch is acknowledged before the loop checks whether more follow. A missing or
  // non-boolean fourth item counts as "no more", so the loop ends.
  Json all_records() {
    PlistPtr req(dl_message({plist_new_string("SDMessageGetAllRecordsFromDevice"), plist_new_string(class_.c_str())}));
    channel_.send(req.get(), true);
    Json records = Json::object();
    for (;;) {
      PlistPtr batch = channel_.receive();
      std::string kind = array_string(batch.get(), 0);
      if (kind == "SDMessageCancelSession") {
        open_ = false;
        throw DeviceError(ErrorKind::service_refused, "The iPhone cancelled the contacts sync");
      }
      if (kind != "SDMessageProcessChanges")
        throw DeviceError(ErrorKind::failed, "The iPhone's sync service sent " + (kind.empty() ? "an unreadable message" : kind));
      Json entities = plist_to_json(plist_array_get_item(batch.get(), 2));
      if (entities.is_object())
        for (auto it = entities.begin(); it != entities.end(); ++it) records[it.key()] = *it;
      // The fourth item says whether more batches follow.
      uint8_t more = 0;
      plist_t more_node = plist_array_get_size(batch.get()) > 3 ? plist_array_get_item(batch.get(), 3) : nullptr;
      if (more_node && plist_get_node_type(more_node) == PLIST_BOOLEAN) plist_get_bool_val(more_node, &more);
      PlistPtr ack(dl_message({plist_new_string("SDMessageAcknowledgeChangesFromDevice"), plist_new_string(class_.c_str())}));
      channel_.send(ack.get(), true);
      if (!more) break;
    }
    return records;
  }

  // Null values become deletions and object values become records. Entity names are collected
  // without repeats, so two records of one entity list that entity once. Dates go through
  // json_to_plist with iso_dates, so text written by plist_to_json returns as dates.
  void push(const Json& changes) {
    // The phone says it is ready once, after the host acknowledged its last batch; only
    // then does the host ping to say its changes are coming (a phone still getting ready
    // refuses a ping).
    PlistPtr ready = channel_.receive();
    if (array_string(ready.get(), 0) != "SDMessageDeviceReadyToReceiveChanges")
      throw DeviceError(ErrorKind::failed, "The iPhone was not ready to take the contact changes");
    PlistPtr ping(dl_message({plist_new_string("DLMessagePing"), plist_new_string("Preparing to get changes for device")}));
    channel_.send(ping.get(), true);
    plist_t entities = plist_new_dict();
    Json names = Json::array();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it->is_null()) {
        // A deletion is the record id mapped to the empty parameter.
        plist_dict_set_item(entities, it.key().c_str(), plist_new_string(EMPTY_PARAMETER));
        continue;
      }
      if (!it->is_object()) {
        // Nothing owns the dictionary yet, so it is freed here before the throw.
        plist_free(entities);
        throw DeviceError(ErrorKind::failed, "The change for record " + it.key() + " is not a record");
      }
      std::string entity = it->value(std::string(RECORD_ENTITY_KEY), "");
      if (!entity.empty() && std::find(names.begin(), names.end(), entity) == names.end()) names.push_back(entity);
      plist_dict_set_item(entities, it.key().c_str(), json_to_plist(*it, true));
    }
    plist_t actions = plist_new_dict();
    plist_dict_set_item(actions, "SyncDeviceLinkEntityNamesKey", json_to_plist(names));
    plist_dict_set_item(actions, "SyncDeviceLinkAllRecordsOfPulledEntityTypeSentKey", plist_new_bool(0));
    // One batch: "no more changes follow".
    PlistPtr send(dl_message({plist_new_string("SDMessageProcessChanges"), plist_new_string(class_.c_str()), entities,
                              plist_new_bool(0), actions}));
    channel_.send(send.get(), true);
    // The phone answers a change batch with a remap of record ids, and that answer is the only one
    // accepted as success.
    PlistPtr remap = channel_.receive();
    std::string kind = array_string(remap.get(), 0);
    if (kind == "SDMessageCancelSession") {
      open_ = false;
      throw DeviceError(ErrorKind::failed, "The iPhone rejected the contact changes: " + array_string(remap.get(), 2));
    }
    if (kind != "SDMessageRemapRecordIdentifiers")
      throw DeviceError(ErrorKind::failed, "The iPhone did not confirm the contact changes (" + kind + ")");
  }

  // open_ is cleared only once the phone reports the session finished. A failure here leaves it
  // set, so the destructor still cancels.
  void finish() {
    PlistPtr fin(dl_message({plist_new_string("SDMessageFinishSessionOnDevice"), plist_new_string(class_.c_str())}));
    channel_.send(fin.get(), true);
    PlistPtr done = channel_.receive();
    // A phone that offered to take changes we did not send says so first.
    if (array_string(done.get(), 0) == "SDMessageDeviceReadyToReceiveChanges") done = channel_.receive();
    if (array_string(done.get(), 0) != "SDMessageDeviceFinishedSession")
      throw DeviceError(ErrorKind::failed, "The iPhone did not finish the contacts sync");
    open_ = false;
  }

 private:
  // The anchor is built from the current time in seconds.
  static std::string computer_anchor() {
    // Any text the phone can hand back next time; a fresh one each run asks for all records.
    return "kelvarn-" + std::to_string(std::time(nullptr));
  }
  // Sends the DeviceLink goodbye at most once and ignores send errors.
  void disconnect() {
    if (disconnected_) return;
    disconnected_ = true;
    try {
      PlistPtr bye(dl_message({plist_new_string("DLMessageDisconnect"), plist_new_string(EMPTY_PARAMETER)}));
      channel_.send(bye.get(), true);
    } catch (const DeviceError&) {
    }
  }

  PlistChannel channel_;
  std::string class_;
  bool open_ = true;
  bool disconnected_ = false;
};

// A phone syncs a data class with a computer only while its tethered sync is enabled
// (com.apple.mobile.tethered_sync, the class's DisableTethered false); switched off or
// never set, the host sets it, keeping the class's other settings.
void enable_tethered_sync(Link& link, std::string_view data_class) {
  // A leading "com.apple." (10 characters) is stripped, so "com.apple.Contacts" is looked up as
  // key "Contacts".
  std::string key(data_class.starts_with("com.apple.") ? data_class.substr(10) : data_class);
  constexpr const char* DOMAIN = "com.apple.mobile.tethered_sync";
  plist_t v = nullptr;
  lockdownd_error_t e = lockdownd_get_value(link.client(), DOMAIN, key.c_str(), &v);
  PlistPtr hold(v);
  if (e != LOCKDOWN_E_SUCCESS && e != LOCKDOWN_E_MISSING_KEY && e != LOCKDOWN_E_MISSING_VALUE)
    throw lockdown_error(e, "reading the sync settings");
  // The value is copied because hold frees the original. A missing or non-dictionary value starts
  // a new, empty dictionary.
  plist_t settings = v && plist_get_node_type(v) == PLIST_DICT ? plist_copy(v) : plist_new_dict();
  plist_t disabled = plist_dict_get_item(settings, "DisableTethered");
  // Starting at 1 means a missing or non-boolean DisableTethered counts as switched off and gets
  // written. Only an explicit false returns early without writing.
  uint8_t off = 1;
  if (disabled && plist_get_node_type(disabled) == PLIST_BOOLEAN) plist_get_bool_val(disabled, &off);
  if (!off) {
    plist_free(settings);
    return;
  }
  plist_dict_set_item(settings, "DisableTethered", plist_new_bool(0));
  e = lockdownd_set_value(link.client(), DOMAIN, key.c_str(), settings);  // takes the settings
  if (e != LOCKDOWN_E_SUCCESS) throw lockdown_error(e, "to enable syncing " + key);
}

class UsbSync final : public SyncService {
 public:
  explicit UsbSync(LinkPtr link) : link_(std::move(link)) {}

  // Tethered sync is switched on first, because otherwise the phone refuses the session. The
  // session is finished before returning, so the destructor sends no cancel.
  Json all_records(std::string_view data_class) override {
    enable_tethered_sync(*link_, data_class);
    SyncSession s(*link_, std::string(data_class));
    Json records = s.all_records();
    s.finish();
    return records;
  }

  // All records are read first even though they are discarded. push waits for the ready message
  // the phone sends only after its last batch has been acknowledged.
  void push_changes(std::string_view data_class, const Json& changes) override {
    if (!changes.is_object()) throw DeviceError(ErrorKind::failed, "Sync changes must map record ids to records");
    enable_tethered_sync(*link_, data_class);
    SyncSession s(*link_, std::string(data_class));
    (void)s.all_records();
    s.push(changes);
    s.finish();
  }

 private:
  LinkPtr link_;
};

// ---- home screen ------------------------------------------------------------------------

std::string take_png(char* data, uint64_t size) {
  // The size is ignored when the pointer is null, and the buffer is freed either way.
  std::string out(data ? data : "", data ? size : 0);
  std::free(data);
  return out;
}

class UsbHomeScreen final : public HomeScreenService {
 public:
  // Same pattern as the app service: the descriptor is freed once the client exists, and the link
  // is kept for later hand-made channels.
  explicit UsbHomeScreen(LinkPtr link) : link_(std::move(link)) {
    lockdownd_service_descriptor_t svc = link_->start({"com.apple.springboardservices"});
    sbservices_error_t e = sbservices_client_new(link_->device(), svc, &client_);
    lockdownd_service_descriptor_free(svc);
    if (e != SBSERVICES_E_SUCCESS) throw DeviceError(ErrorKind::failed, "Could not reach the home screen service on the iPhone");
  }
  ~UsbHomeScreen() override { sbservices_client_free(client_); }

  // Each call opens a new channel on the same service and sends a binary property list. A reply
  // without PNG data, or with empty data, gives not_found.
  std::string wallpaper_preview(std::string_view name) override {
    // The library has no call for this one: the same service, asked by hand.
    PlistChannel channel(*link_, {"com.apple.springboardservices"});
    PlistPtr msg(plist_new_dict());
    plist_dict_set_item(msg.get(), "command", plist_new_string("getWallpaperPreviewImage"));
    plist_dict_set_item(msg.get(), "wallpaperName", plist_new_string(std::string(name).c_str()));
    channel.send(msg.get(), true);
    PlistPtr reply = channel.receive();
    plist_t png = plist_get_node_type(reply.get()) == PLIST_DICT ? plist_dict_get_item(reply.get(), "pngData") : nullptr;
    if (!png || plist_get_node_type(png) != PLIST_DATA)
      throw DeviceError(ErrorKind::not_found, "No wallpaper preview named " + std::string(name));
    char* data = nullptr;
    uint64_t size = 0;
    plist_get_data_val(png, &data, &size);
    std::string out = take_png(data, size);
    if (out.empty()) throw DeviceError(ErrorKind::not_found, "No wallpaper preview named " + std::string(name));
    return out;
  }

  // The buffer is taken before check, so it is freed even when the call failed.
  std::string wallpaper() override {
    char* data = nullptr;
    uint64_t size = 0;
    sbservices_error_t e = sbservices_get_home_screen_wallpaper_pngdata(client_, &data, &size);
    std::string out = take_png(data, size);
    check(e, "the wallpaper");
    if (out.empty()) throw DeviceError(ErrorKind::not_found, "The iPhone has no wallpaper picture");
    return out;
  }

  std::string icon(const std::string& bundle_id) override {
    char* data = nullptr;
    uint64_t size = 0;
    sbservices_error_t e = sbservices_get_icon_pngdata(client_, bundle_id.c_str(), &data, &size);
    std::string out = take_png(data, size);
    check(e, "the icon of " + bundle_id);
    if (out.empty()) throw DeviceError(ErrorKind::not_found, "No icon for " + bundle_id);
    return out;
  }

 private:
  // Only a failed connection means the phone is gone. Every other error is reported as the item
  // being absent.
  static void check(sbservices_error_t e, const std::string& what) {
    if (e == SBSERVICES_E_SUCCESS) return;
    if (e == SBSERVICES_E_CONN_FAILED) throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " while reading " + what);
    throw DeviceError(ErrorKind::not_found, "The iPhone has no " + what);
  }
  LinkPtr link_;
  sbservices_client_t client_ = nullptr;
};

// ---- diagnostics ------------------------------------------------------------------------

class UsbDiagnostics final : public DiagnosticsService {
 public:
  // start uses the first of the two names that the phone knows.
  explicit UsbDiagnostics(const LinkPtr& link) {
    // Older iOS names the relay differently.
    lockdownd_service_descriptor_t svc = link->start({"com.apple.mobile.diagnostics_relay", "com.apple.iosdiagnostics.relay"});
    diagnostics_relay_error_t e = diagnostics_relay_client_new(link->device(), svc, &client_);
    lockdownd_service_descriptor_free(svc);
    if (e != DIAGNOSTICS_RELAY_E_SUCCESS) throw DeviceError(ErrorKind::failed, "Could not reach the diagnostics service on the iPhone");
  }
  ~UsbDiagnostics() override {
    // A phone that was told to restart or shut down has dropped the relay already.
    if (!gone_) diagnostics_relay_goodbye(client_);
    diagnostics_relay_client_free(client_);
  }

  // The battery is first asked for by entry name. When that fails or returns nothing, the first
  // result is freed and the power-source class is queried instead. The values sit under
  // "IORegistry", and an empty or missing set is an error.
  Json battery() override {
    plist_t result = nullptr;
    diagnostics_relay_error_t e = diagnostics_relay_query_ioregistry_entry(client_, "AppleSmartBattery", nullptr, &result);
    PlistPtr hold(result);
    if (e != DIAGNOSTICS_RELAY_E_SUCCESS || !result) {
      hold.reset();
      result = nullptr;
      e = diagnostics_relay_query_ioregistry_entry(client_, nullptr, "IOPMPowerSource", &result);
      hold.reset(result);
    }
    check(e, "reading the battery");
    Json j = plist_to_json(result);
    Json values = j.is_object() ? j.value("IORegistry", Json()) : Json();
    if (!values.is_object() || values.empty()) throw DeviceError(ErrorKind::failed, "The iPhone reported no battery values");
    return values;
  }

  // The phone answers and then goes away with every connection it had, this one too: a
  // caller that wants it again opens the phone anew once it is back.
  void restart() override {
    // gone_ is set only after success, so a failed request still lets the destructor say goodbye.
    check(diagnostics_relay_restart(client_, static_cast<diagnostics_relay_action_t>(0)), "to restart");
    gone_ = true;
  }
  void shutdown() override {
    check(diagnostics_relay_shutdown(client_, static_cast<diagnostics_relay_action_t>(0)), "to shut down");
    gone_ = true;
  }

 private:
  // A mux error means the USB link is gone and maps to no_phone. Every other code maps to failed,
  // with its number in the message.
  static void check(diagnostics_relay_error_t e, const std::string& what) {
    if (e == DIAGNOSTICS_RELAY_E_SUCCESS) return;
    if (e == DIAGNOSTICS_RELAY_E_MUX_ERROR) throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " while " + what);
    throw DeviceError(ErrorKind::failed, "The iPhone failed " + what + " (diagnostics error " + std::to_string(e) + ")");
  }
  diagnostics_relay_client_t client_ = nullptr;
  bool gone_ = false;
};

}  // namespace

// Each factory builds its service at once, so connecting to the phone's service happens here and
// its errors surface from these calls.
std::unique_ptr<AppService> make_apps(const LinkPtr& link) { return std::make_unique<UsbApps>(link); }
std::unique_ptr<ProfileService> make_profiles(const LinkPtr& link) { return std::make_unique<UsbProfiles>(link); }
std::unique_ptr<SyncService> make_sync(const LinkPtr& link) { return std::make_unique<UsbSync>(link); }
std::unique_ptr<HomeScreenService> make_home_screen(const LinkPtr& link) { return std::make_unique<UsbHomeScreen>(link); }
std::unique_ptr<DiagnosticsService> make_diagnostics(const LinkPtr& link) { return std::make_unique<UsbDiagnostics>(link); }

}  // namespace kelvarn::device::usb
