// What the plist services share: the simulated back-end's phone for a phone folder (so
// the wire answers exactly what the direct back-end answers) and small reply helpers.
#pragma once

#include <memory>

#include "phonesim/phone-folder.h"
#include "phonesim/wire/wire-stream.h"
#include "tools/device/device-services.h"

namespace kelvarn::device::sim::wire {

// The phone of this folder through the simulated back-end.
std::unique_ptr<Phone> sim_phone(const PhoneFolder& phone);

// A dict request (length-prefixed plist), or WireClosed at the end of the stream.
Plist read_request(WireStream& s);

Plist new_dict();
void set_string(plist_t dict, const char* key, const std::string& value);

}  // namespace kelvarn::device::sim::wire
