// com.apple.mobile.diagnostics_relay: the battery's registry entry, MobileGestalt values,
// restart and shut down.
#include "phonesim/wire/service-util.h"
#include "phonesim/wire/services.h"

namespace kelvarn::device::sim::wire {

// Answers one request per loop pass. Goodbye, Restart, Shutdown and any unknown request end the
// connection, while Sleep answers and keeps serving.
void run_diagnostics_relay(WireStream& s, const PhoneFolder& folder) {
  auto phone = sim_phone(folder);
  for (;;) {
    Plist req = read_request(s);
    std::string request = dict_string(req.get(), "Request");
    Plist r = new_dict();
    if (request == "IORegistry") {
      std::string name = dict_string(req.get(), "EntryName");
      std::string cls = dict_string(req.get(), "EntryClass");
      // The battery is served when the name is AppleSmartBattery or the class is IOPMPowerSource
      // or AppleSmartBattery. Any other entry gets a Failure status without ending the loop.
      if (name != "AppleSmartBattery" && cls != "IOPMPowerSource" && cls != "AppleSmartBattery") {
        set_string(r.get(), "Status", "Failure");
      } else {
        plist_t diag = plist_new_dict();
        plist_dict_set_item(diag, "IORegistry", json_to_plist(phone->diagnostics()->battery()));
        plist_dict_set_item(r.get(), "Diagnostics", diag);
        set_string(r.get(), "Status", "Success");
      }
    } else if (request == "MobileGestalt") {
      // Only the requested keys that exist in the lockdown values are returned; unknown keys are
      // left out silently.
      Json values = folder.lockdown();
      Json out = Json::object();
      plist_t keys = plist_dict_get_item(req.get(), "MobileGestaltKeys");
      // If the keys are missing or are not an array, the reply carries an empty MobileGestalt dict
      // but still reports Success.
      if (keys && plist_get_node_type(keys) == PLIST_ARRAY)
        for (uint32_t i = 0; i < plist_array_get_size(keys); ++i) {
          plist_t k = plist_array_get_item(keys, i);
          if (plist_get_node_type(k) != PLIST_STRING) continue;
          char* key = nullptr;
          plist_get_string_val(k, &key);
          std::string name = key ? key : "";
          free(key);
          // PasswordConfigured comes from the device's locked flag, which is false when absent,
          // and not from the lockdown values.
          if (name == "PasswordConfigured")
            out[name] = folder.device().value("locked", false);
          else if (values.contains(name))
            out[name] = values[name];
        }
      plist_t diag = plist_new_dict();
      plist_dict_set_item(diag, "MobileGestalt", json_to_plist(out));
      plist_dict_set_item(r.get(), "Diagnostics", diag);
      set_string(r.get(), "Status", "Success");
    } else if (request == "Restart" || request == "Shutdown") {
      // The phone has begun to go down when it answers, so the host that reads the
      // answer already finds it restarting or off.
      if (request == "Restart")
        phone->diagnostics()->restart();
      else
        phone->diagnostics()->shutdown();
      set_string(r.get(), "Status", "Success");
      // This branch writes and returns here, so it never reaches the shared write at the end of
      // the loop.
      s.write_plist(r.get());
      return;  // the phone goes away
    } else if (request == "Sleep" || request == "Goodbye") {
      set_string(r.get(), "Status", "Success");
      s.write_plist(r.get());
      if (request == "Goodbye") return;
      // continue skips the shared write below, which would otherwise send the Sleep reply a second
      // time.
      continue;
    } else {
      // The reply goes out before the throw, so the host sees UnknownRequest before the stream
      // closes.
      set_string(r.get(), "Status", "UnknownRequest");
      s.write_plist(r.get());
      throw WireError("diagnostics_relay: unknown request " + request.substr(0, 80));
    }
    // This is the shared write for the IORegistry and MobileGestalt replies.
    s.write_plist(r.get());
  }
}

}  // namespace kelvarn::device::sim::wire
