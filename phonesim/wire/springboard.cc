// com.apple.springboardservices: icons, the home-screen wallpaper and wallpaper previews.
#include "phonesim/wire/service-util.h"
#include "phonesim/wire/services.h"

namespace kelvarn::device::sim::wire {

// Serves one connection until the host closes it; read_request then throws WireClosed, which
// leaves the loop and the function.
void run_springboard(WireStream& s, const PhoneFolder& folder) {
  auto phone = sim_phone(folder);
  for (;;) {
    Plist req = read_request(s);
    // A request with no string "command" gives an empty name, which falls through to the
    // unknown-command error.
    std::string command = dict_string(req.get(), "command");
    Plist r = new_dict();
    std::optional<std::string> png;
    try {
      if (command == "getIconPNGData") {
        png = phone->home_screen()->icon(dict_string(req.get(), "bundleId"));
      } else if (command == "getHomeScreenWallpaperPNGData") {
        png = phone->home_screen()->wallpaper();
      } else if (command == "getWallpaperPreviewImage") {
        png = phone->home_screen()->wallpaper_preview(dict_string(req.get(), "wallpaperName"));
      } else if (command == "getInterfaceOrientation") {
        // The orientation is always reported as 1, whatever the phone folder holds.
        plist_dict_set_item(r.get(), "interfaceOrientation", plist_new_uint(1));
      } else if (command == "getIconState") {
        // The reply to this command is a bare empty array rather than the reply dict, so continue
        // skips the dict write below.
        s.write_plist(Plist(plist_new_array()).get());
        continue;
      } else {
        // An unknown command ends the connection; at most 80 characters of it go into the message.
        throw WireError("springboardservices: unknown command " + command.substr(0, 80));
      }
    } catch (const DeviceError&) {
      // The phone answers a missing picture with an empty reply.
    }
    // A DeviceError leaves png empty, so the reply is an empty dict, or a dict holding only
    // interfaceOrientation.
    if (png) plist_dict_set_item(r.get(), "pngData", plist_new_data(png->data(), png->size()));
    s.write_plist(r.get());
  }
}

}  // namespace kelvarn::device::sim::wire
