// com.apple.mobile.MCInstall: the installed configuration profiles and the cloud
// configuration.
#include "phonesim/wire/service-util.h"
#include "phonesim/wire/services.h"

namespace kelvarn::device::sim::wire {

// Each handled request gets one reply dict with Status Acknowledged. The loop only ends through an
// error, including the throw for an unknown RequestType after an Error reply.
void run_mc_install(WireStream& s, const PhoneFolder& folder) {
  auto phone = sim_phone(folder);
  for (;;) {
    Plist req = read_request(s);
    std::string type = dict_string(req.get(), "RequestType");
    Plist r;
    if (type == "GetProfileList") {
      Json list = phone->profiles()->profile_list();
      // A profile list that is not an object is replaced by an empty dict, so the Status can still
      // be added to it.
      if (!list.is_object()) list = Json::object();
      r = Plist(json_to_plist(list));
    } else if (type == "GetCloudConfiguration") {
      r = new_dict();
      plist_dict_set_item(r.get(), "CloudConfiguration", json_to_plist(phone->profiles()->cloud_configuration()));
    } else if (type == "HelloHostIdentifier" || type == "Flush" || type == "EscalateUnsupervised") {
      r = new_dict();
    } else {
      r = new_dict();
      set_string(r.get(), "Status", "Error");
      s.write_plist(r.get());
      throw WireError("MCInstall: unknown request " + type.substr(0, 80));
    }
    set_string(r.get(), "Status", "Acknowledged");
    s.write_plist(r.get());
  }
}

}  // namespace kelvarn::device::sim::wire
