/*
 * Opens the simulated back-end's phone for a phone folder, and reads and builds the plist dicts
 * that the services exchange.
 */
#include "phonesim/wire/service-util.h"

#include "phonesim/sim-device-services.h"

namespace kelvarn::device::sim::wire {

std::unique_ptr<Phone> sim_phone(const PhoneFolder& phone) {
  // The phones folder is the parent of this phone's folder, and the phone is opened there by its
  // UDID.
  return SimDeviceServices(phone.dir().parent_path()).open_phone(phone.udid());
}

Plist read_request(WireStream& s) {
  // read_plist refuses any request over 1 MiB (1 << 20 bytes).
  Plist p = s.read_plist(1u << 20);
  if (plist_get_node_type(p.get()) != PLIST_DICT) throw WireError("a request that is not a dict");
  return p;
}

Plist new_dict() { return Plist(plist_new_dict()); }

void set_string(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

}  // namespace kelvarn::device::sim::wire
