// Small phone folders for the device tests.
#include "tests/device/phone-fixture.h"

#include "core/files.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;

// Every file is written below <root>/<name>, and that folder is returned. The same udid goes into
// device.json and lockdown.json, so the two records always agree about which phone this is.
fs::path write_tiny_phone(const fs::path& root, const std::string& name, const std::string& udid) {
  fs::path p = root / name;
  // The identity record: a trusted phone in Normal mode with a fixed ecid and a marketing name.
  // These are the facts the header promises for this phone.
  write_json_file(p / "device.json", {{"udid", udid}, {"mode", "Normal"}, {"trusted", true}, {"ecid", 2839402}, {"display_name", "iPhone 13 Pro"}});
  write_json_file(p / "lockdown.json", {{"UniqueDeviceID", udid},
                                        {"ProductType", "iPhone14,2"},
                                        {"ProductVersion", "17.5.1"},
                                        {"SerialNumber", "F2LXQ0JK9D"},
                                        {"DeviceName", "Test iPhone"}});
  // Two lockdown domains. In the disk-usage domain, 40000000000 of the 118000000000 data bytes are
  // free, so 78000000000 bytes count as used. The amfi domain reports developer mode as on.
  write_json_file(p / "lockdown-domains.json",
                  {{"com.apple.disk_usage",
                    {{"TotalDiskCapacity", 128035676160}, {"TotalDataCapacity", 118000000000}, {"TotalDataAvailable", 40000000000}}},
                   {"com.apple.security.mac.amfi", {{"DeveloperModeStatus", true}}}});
  // The battery's nominal charge capacity is 2790 of a design capacity of 3095, which is about
  // 90.1 percent, next to a cycle count and a charge level.
  write_json_file(p / "battery.json", {{"CycleCount", 412}, {"CurrentCapacity", 81}, {"IsCharging", false},
                                       {"BatteryData", {{"DesignCapacity", 3095}, {"NominalChargeCapacity", 2790}}}});
  // There are three apps, two of type User and one of type System. WhatsApp and Safari carry
  // CFBundleDisplayName, while Filza has only CFBundleName, so both name keys get used. WhatsApp's
  // static and dynamic usage add up to 3260000000 bytes, far more than the other two.
  write_json_file(p / "apps.json",
                  {{"net.whatsapp.WhatsApp", {{"ApplicationType", "User"}, {"CFBundleDisplayName", "WhatsApp"},
                                              {"StaticDiskUsage", 260000000}, {"DynamicDiskUsage", 3000000000}}},
                   {"com.tigisoftware.Filza", {{"ApplicationType", "User"}, {"CFBundleName", "Filza"},
                                               {"StaticDiskUsage", 28000000}, {"DynamicDiskUsage", 1000000}}},
                   {"com.apple.mobilesafari", {{"ApplicationType", "System"}, {"CFBundleDisplayName", "Safari"},
                                               {"StaticDiskUsage", 20000000}, {"DynamicDiskUsage", 300000000}}}});
  // Only WhatsApp gets an icon file, so the other two apps are the case with no icon.
  write_text(p / "icons" / "net.whatsapp.WhatsApp.png", "\x89PNG whatsapp icon");
  // WhatsApp has both an app domain and an app-group domain; ChatStorage.sqlite sits in the group
  // one.
  write_text(p / "domains" / "AppDomain-net.whatsapp.WhatsApp" / "Documents" / "x.txt", "app data");
  write_text(p / "domains" / "AppDomainGroup-group.net.whatsapp.WhatsApp.shared" / "ChatStorage.sqlite", "chats");
  // The two wallpapers have different lengths, 3000 and 5000 bytes, so a copy of one cannot pass
  // for the other.
  write_text(p / "wallpaper" / "lockscreen.png", std::string(3000, 'L'));
  write_text(p / "wallpaper" / "wallpaper.png", std::string(5000, 'W'));

  // The camera roll covers several cases. IMG_0002.JPG is large and has an .AAE sidecar. There is
  // a dot-hidden movie and a .THMB thumbnail folder. IMG_0001.HEIC appears in both 100APPLE and
  // 101APPLE with different bytes, so copying into one flat folder would lose one of them.
  write_text(p / "media" / "DCIM" / "100APPLE" / "IMG_0001.HEIC", "heic one");
  write_text(p / "media" / "DCIM" / "100APPLE" / "IMG_0002.JPG", std::string(70000, 'j'));
  write_text(p / "media" / "DCIM" / "100APPLE" / "IMG_0002.AAE", "<plist/>");
  write_text(p / "media" / "DCIM" / "100APPLE" / ".IMG_0003.MOV", "hidden");
  write_text(p / "media" / "DCIM" / "100APPLE" / ".THMB" / "IMG_0001.JPG", "thumb");
  write_text(p / "media" / "DCIM" / "101APPLE" / "IMG_0001.HEIC", "same name, other folder");
  // Photos.sqlite holds plain text, not a database.
  write_text(p / "media" / "PhotoData" / "Photos.sqlite", "not really sqlite");

  // The panic log is two JSON lines, a header object followed by a body object.
  write_text(p / "crash" / "panic-full-2024-05-01-101010.000.ips", "{\"bug_type\":\"210\"}\n{\"panicString\":\"x\"}\n");
  write_text(p / "crash" / "JetsamEvent-2024-05-02-081512.ips", std::string(1000, 'j'));
  // One crash log sits in the Retired subfolder instead of directly under crash.
  write_text(p / "crash" / "Retired" / "WhatsApp-2024-04-01-101010.ips", std::string(500, 'w'));

  // There are two sync records. Record "2" is a phone number whose "contact" list points back to
  // record "1", the person Ann.
  write_json_file(p / "sync" / "com.apple.Contacts.json",
                  {{"1", {{"com.apple.syncservices.RecordEntityName", "com.apple.contacts.Contact"}, {"first name", "Ann"}}},
                   {"2", {{"com.apple.syncservices.RecordEntityName", "com.apple.contacts.Phone Number"},
                          {"value", "+44 7700 900123"}, {"contact", {"1"}}}}});
  return p;
}

// The first argv entry is the kelvarn-sim binary in the build folder, and `args` follow it in the
// same order. run_capture runs it and returns its status and output.
RunResult run_sim(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(build_dir() / "kelvarn-sim").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture(argv);
}

// Keys are paths relative to `dir` in generic form, so they always use '/', and values hold each
// file's whole contents. Directories appear only through the files inside them. The std::map keeps
// keys sorted, so two trees can be compared with ==.
std::map<std::string, std::string> file_tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
  }
  return out;
}

}  // namespace kelvarn::testing
