// com.apple.mobile.notification_proxy: hosts observe and post sync notifications around
// a backup; the simulated phone has nothing to relay, but it ends the way a phone does.
#include "phonesim/wire/service-util.h"
#include "phonesim/wire/services.h"

namespace kelvarn::device::sim::wire {

void run_notification_proxy(WireStream& s, const PhoneFolder&) {
  for (;;) {
    Plist req = read_request(s);
    std::string command = dict_string(req.get(), "Command");
    if (command == "Shutdown") {
      Plist r = new_dict();
      set_string(r.get(), "Command", "ProxyDeath");
      s.write_plist(r.get());
      return;
    }
    if (command != "ObserveNotification" && command != "PostNotification")
      throw WireError("notification_proxy: unknown command " + command.substr(0, 80));
  }
}

}  // namespace kelvarn::device::sim::wire
