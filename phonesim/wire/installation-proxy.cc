// com.apple.mobile.installation_proxy: Browse (answered in batches, as the phone does)
// and Uninstall with progress.
#include <set>

#include "phonesim/wire/service-util.h"
#include "phonesim/wire/services.h"

namespace kelvarn::device::sim::wire {

namespace {
// PercentComplete is only added when percent is 0 or more; the default of -1 leaves it out, as in
// the final Complete.
void send_status(WireStream& s, const char* status, int percent = -1) {
  Plist r = new_dict();
  set_string(r.get(), "Status", status);
  if (percent >= 0) plist_dict_set_item(r.get(), "PercentComplete", plist_new_uint(static_cast<uint64_t>(percent)));
  s.write_plist(r.get());
}
void send_error(WireStream& s, const char* error, const std::string& description) {
  Plist r = new_dict();
  set_string(r.get(), "Error", error);
  set_string(r.get(), "ErrorDescription", description);
  s.write_plist(r.get());
}
}  // namespace

// Browse and a successful Uninstall each end with a Complete status. A failed Uninstall sends an
// Error dict and keeps serving. An unknown command replies and then ends the connection.
void run_installation_proxy(WireStream& s, const PhoneFolder& folder) {
  auto phone = sim_phone(folder);
  for (;;) {
    Plist req = read_request(s);
    std::string command = dict_string(req.get(), "Command");
    plist_t options = plist_dict_get_item(req.get(), "ClientOptions");
    if (command == "Browse") {
      // ApplicationType defaults to Any, and any value other than User or System maps to
      // AppType::any.
      std::string type = dict_string(options, "ApplicationType", "Any");
      std::set<std::string> wanted;
      // The null check on options covers requests that carry no ClientOptions.
      plist_t attrs = options ? plist_dict_get_item(options, "ReturnAttributes") : nullptr;
      if (attrs && plist_get_node_type(attrs) == PLIST_ARRAY)
        for (uint32_t i = 0; i < plist_array_get_size(attrs); ++i) {
          char* v = nullptr;
          plist_t item = plist_array_get_item(attrs, i);
          if (plist_get_node_type(item) != PLIST_STRING) continue;
          plist_get_string_val(item, &v);
          // The set collapses duplicate attribute names.
          if (v) wanted.insert(v);
          free(v);
        }
      // Like a phone: the sizes are costly, so they come only when asked for by name, even
      // when the host asks for every other attribute by asking for none.
      bool sizes = wanted.count("StaticDiskUsage") || wanted.count("DynamicDiskUsage");
      // Disk usage is only computed when one of the two size attributes was named, which spares
      // the costly sizes otherwise.
      Json apps = phone->apps()->browse(type == "User" ? AppType::user : type == "System" ? AppType::system : AppType::any, sizes);
      Json list = Json::array();
      for (auto& [bundle, app] : apps.items()) {
        Json v = Json::object();
        for (auto& [k, val] : app.items())
          if (wanted.empty() || wanted.count(k) || k == "CFBundleIdentifier") v[k] = val;
        list.push_back(v);
      }
      constexpr std::size_t BATCH = 20;
      // The loop steps in batches of 20, and the i == 0 test forces one message even for an empty
      // list. With 45 apps the messages have CurrentIndex 0, 20 and 40, CurrentAmount 20, 20 and
      // 5, and Total 45 each time. With no apps a single message carries CurrentAmount 0 and Total
      // 0.
      for (std::size_t i = 0; i < list.size() || i == 0; i += BATCH) {
        Plist r = new_dict();
        set_string(r.get(), "Status", "BrowsingApplications");
        Json part = Json::array();
        for (std::size_t j = i; j < std::min(list.size(), i + BATCH); ++j) part.push_back(list[j]);
        plist_dict_set_item(r.get(), "CurrentAmount", plist_new_uint(part.size()));
        plist_dict_set_item(r.get(), "CurrentIndex", plist_new_uint(i));
        plist_dict_set_item(r.get(), "Total", plist_new_uint(list.size()));
        plist_dict_set_item(r.get(), "CurrentList", json_to_plist(part));
        s.write_plist(r.get());
        if (list.empty()) break;
      }
      send_status(s, "Complete");
    } else if (command == "Uninstall") {
      std::string bundle = dict_string(req.get(), "ApplicationIdentifier");
      // The 50 percent status goes out before the attempt, so a failure reaches the host after
      // that progress message.
      send_status(s, "RemovingApplication", 50);
      try {
        phone->apps()->uninstall(bundle);
      } catch (const DeviceError& e) {
        // A not_found error maps to APIInternalError and any other DeviceError kind maps to
        // UninstallProhibited; continue skips the 90 percent and Complete statuses.
        send_error(s, e.kind() == ErrorKind::not_found ? "APIInternalError" : "UninstallProhibited", e.what());
        continue;
      }
      send_status(s, "RemovingApplication", 90);
      send_status(s, "Complete");
    } else {
      send_error(s, "UnknownCommand", "Unknown command " + command.substr(0, 80));
      throw WireError("installation_proxy: unknown command " + command.substr(0, 80));
    }
  }
}

}  // namespace kelvarn::device::sim::wire
