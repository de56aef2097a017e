// The phone maker's identity part: which iPhone it is, its lockdown values, storage,
// battery, profiles and supervision, and the order in which the parts are written.
#include "phonesim/phone-maker.h"

#include <cstdio>
#include <stdexcept>

#include "core/files.h"
#include "phonesim/maker-parts.h"

namespace kelvarn::device::sim {
namespace fs = std::filesystem;

namespace {

// Scrambles a 64-bit value with shifts, xors and multiplies. The generator's constructor and
// next() both pass their state through it, so nearby inputs such as seed 1 and seed 2 give
// unrelated results.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Each row is one model the maker can produce. Row 0 is the demo phone, taken whenever the seed is
// 1, so reordering rows changes the demo and which model every other seed gets.
const std::vector<Model>& models() {
  static const std::vector<Model> table = {
      {"iPhone14,2", "D63AP", "iPhone 13 Pro", "MLVA3", 0x8110, 3095, 128035676160},
      {"iPhone15,2", "D73AP", "iPhone 14 Pro", "MQ0G3", 0x8120, 3200, 256060514304},
      {"iPhone12,1", "N104AP", "iPhone 11", "MWLT2", 0x8030, 3110, 64000000000},
      {"iPhone16,1", "D83AP", "iPhone 15 Pro", "MTUV3", 0x8130, 3274, 128035676160},
      {"iPhone14,7", "D27AP", "iPhone 14", "MPUF3", 0x8110, 3279, 128035676160},
      {"iPhone13,2", "D53gAP", "iPhone 12", "MGJ93", 0x8101, 2815, 64000000000},
  };
  return table;
}

struct Release {
  const char* version;
  const char* build;
};
// Version and build belong together by row, because choose_phone uses one index for both, so each
// row must keep a matching pair. Row 0 is the seed-1 release.
const std::vector<Release>& releases() {
  static const std::vector<Release> table = {
      {"17.5.1", "21F90"}, {"18.3.1", "22D72"}, {"17.6.1", "21G93"}, {"18.1", "22B83"}, {"16.7.10", "20H350"}};
  return table;
}

// Pool for the owner's first name. It becomes part of DeviceName and, on Find My phones, the first
// letter of the masked account.
const std::vector<std::string>& owner_names() {
  static const std::vector<std::string> names = {"Sam", "Priya", "Tom", "Aisha", "Luca", "Hannah", "Marek", "Chloe"};
  return names;
}

// Each byte becomes two lowercase hex digits, high half first, so "true" gives "74727565". An
// empty input gives an empty string.
std::string hex_text(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    out.push_back(d[ch >> 4]);
    out.push_back(d[ch & 15]);
  }
  return out;
}

// Used for HardwarePlatform: chip id 0x8110 gives "8110", and the caller puts "t" in front.
std::string hex_lower(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// Wraps raw bytes in the {"$hex": ...} form that lockdown.json uses for data values, including
// every NonVolatileRAM entry.
Json bytes_value(std::string_view bytes) { return Json{{"$hex", hex_text(bytes)}}; }

// 14 digits and the Luhn check digit, as IMEIs are made.
std::string imei(MakerRng& r) {
  // Worked example: draws of 123456 and 654321 give "35123456654321". Doubling the digits at odd
  // indexes (1, 3, ...) and taking 9 from any result above 9 gives a sum of 49. The check digit is
  // then (10 - 9) % 10 = 1, and the IMEI is "351234566543211".
  std::string digits = "35" + std::to_string(r.between(100000, 999999)) + std::to_string(r.between(100000, 999999));
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int v = digits[i] - '0';
    if (i % 2 == 1) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  return digits + std::to_string((10 - sum % 10) % 10);
}

// Ten characters from a 28-symbol alphabet that has no A, B, E, I, O, S, U or Z.
std::string serial(MakerRng& r) {
  static const std::string alphabet = "CDFGHJKLMNPQRTVWXY0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s.push_back(alphabet[r.below(alphabet.size())]);
  return s;
}

// The first octet is always a4. The other five each come from a separate r.below(256) call, so
// every call moves the stream on.
std::string mac(MakerRng& r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", 0xa4, static_cast<unsigned>(r.below(256)),
                static_cast<unsigned>(r.below(256)), static_cast<unsigned>(r.below(256)),
                static_cast<unsigned>(r.below(256)), static_cast<unsigned>(r.below(256)));
  return buf;
}

// Fixes the phone's identity (model, release, ECID, UDID, month and day) from the context's
// "identity" stream. Every later writer reads the MakerContext returned here.
MakerContext choose_phone(const fs::path& dir, const PhoneSize& size) {
  MakerContext c;
  c.dir = dir;
  c.size = size;
  MakerRng r = c.rng("identity");
  // Seed 1 (the demo) is an iPhone 13 Pro on iOS 17.5.1; other seeds vary.
  size_t mi = size.seed == 1 ? 0 : r.below(models().size());
  size_t ri = size.seed == 1 ? 0 : r.below(releases().size());
  c.model = models()[mi];
  c.product_version = releases()[ri].version;
  c.build_version = releases()[ri].build;
  // Keeps the low 52 bits and sets bit 48, so the ECID lies between 2^48 and 2^52 - 1 and is never
  // zero.
  c.ecid = (r.next() & 0x000FFFFFFFFFFFFFULL) | 0x0001000000000000ULL;
  char udid[64];
  // The chip id becomes 8 hex digits and the ECID 16. For example, 0x8110 with ECID
  // 0x0001234567890ABC gives "00008110-0001234567890ABC", the same ECID that device.json and the
  // lockdown values carry.
  std::snprintf(udid, sizeof udid, "%08X-%016llX", c.model.chip_id, static_cast<unsigned long long>(c.ecid));
  c.udid = udid;
  // The day stops at 28, so the month/day pair exists in every month.
  c.month = static_cast<int>(r.between(1, 12));
  c.day = static_cast<int>(r.between(1, 28));
  return c;
}

// Writes device.json (every simulator flag at its normal value, plus a boot_count) and
// lockdown.json from the "lockdown" stream. Odd seeds get an activation-locked phone with a masked
// account in NVRAM.
void write_identity(const MakerContext& c) {
  MakerRng r = c.rng("lockdown");
  // Odd seeds (1, 3, 5, ...) are Find My phones. write_profiles uses the same parity test to make
  // a phone managed, so the two always go together.
  const bool find_my = c.size.seed % 2 == 1;
  // Draw order matters: the owner, both IMEIs and the serial are drawn first, and then the braced
  // lists below draw the rest in the order they are written. Adding or moving a draw shifts every
  // later value of this stream.
  const std::string owner = r.pick(owner_names());
  const std::string imei1 = imei(r), imei2 = imei(r), sn = serial(r);

  Json device = {{"udid", c.udid},
                 {"connection", "USB"},
                 {"mode", "Normal"},
                 {"trusted", true},
                 {"locked", false},
                 {"ecid", c.ecid},
                 {"display_name", c.model.display_name},
                 {"icloud_contacts", false},
                 {"boot_count", r.between(3, 40)}};
  write_json_file(c.dir / "device.json", device);

  Json nvram = {{"auto-boot", bytes_value("true")},
                {"backlight-level", bytes_value("1024")},
                {"boot-args", bytes_value("")},
                {"fm-activation-locked", bytes_value(find_my ? "YES" : "NO")},
                {"fm-spkeys", bytes_value("")},
                {"fm-spstatus", bytes_value("YES")},
                {"obliteration", bytes_value("")},
                {"usbcfwflasherResult", bytes_value("No errors")}};
  if (find_my) {
    // The account hint keeps only the owner's first letter, lowercased, and follows it with bullet
    // characters. For example, "Priya" gives "p••••@i•••••.com".
    std::string masked = std::string(1, static_cast<char>(std::tolower(owner[0]))) + "\u2022\u2022\u2022\u2022@i\u2022\u2022\u2022\u2022\u2022.com";
    nvram["fm-account-masked"] = bytes_value(masked);
  }
  // Holds the lockdown values a device check reads. The identity fields come from the context, so
  // UniqueDeviceID matches device.json's udid, and ChipID and UniqueChipID match the two halves of
  // the UDID.
  Json lockdown = {
      {"ActivationState", "Activated"},
      {"ActivationStateAcknowledged", true},
      {"BasebandActivationTicketVersion", "V2"},
      {"BasebandCertId", r.between(100000000, 999999999)},
      {"BasebandSerialNumber", bytes_value(std::string("\x1a\x2b\x3c\x4d", 4))},
      {"BasebandStatus", "BBInfoAvailable"},
      {"BasebandVersion", "3.50.04"},
      {"BluetoothAddress", mac(r)},
      {"BoardId", 12},
      {"BrickState", false},
      {"BuildVersion", c.build_version},
      {"CPUArchitecture", "arm64e"},
      {"CarrierBundleInfoArray", Json::array({{{"CFBundleIdentifier", "com.apple.EE_uk"}, {"CFBundleVersion", "56.0"}}})},
      {"ChipID", c.model.chip_id},
      {"DeviceClass", "iPhone"},
      {"DeviceColor", "1"},
      {"DeviceName", owner + "\u2019s iPhone"},
      {"DieID", c.ecid},
      {"EthernetAddress", mac(r)},
      {"FirmwareVersion", "iBoot-10151.122.1"},
      {"HardwareModel", c.model.hardware_model},
      {"HardwarePlatform", "t" + hex_lower(c.model.chip_id)},
      {"HasSiDP", true},
      {"HostAttached", true},
      {"IntegratedCircuitCardIdentity", "894411" + std::to_string(r.between(1000000000, 9999999999)) + "0"},
      {"InternationalMobileEquipmentIdentity", imei1},
      {"InternationalMobileEquipmentIdentity2", imei2},
      {"InternationalMobileSubscriberIdentity", "23430" + std::to_string(r.between(1000000000, 9999999999))},
      {"MLBSerialNumber", "F" + serial(r) + "1JK"},
      {"MobileEquipmentIdentifier", imei1.substr(0, 14)},
      {"MobileSubscriberCountryCode", "234"},
      {"MobileSubscriberNetworkCode", "30"},
      {"ModelNumber", c.model.model_number},
      {"NonVolatileRAM", nvram},
      {"PartitionType", "GUID_partition_scheme"},
      {"PasswordProtected", true},
      {"PhoneNumber", "+44 7700 900" + std::to_string(r.between(100, 999))},
      {"PkHash", bytes_value(std::string(32, '\x5a'))},
      {"ProductName", "iPhone OS"},
      {"ProductType", c.model.product_type},
      {"ProductVersion", c.product_version},
      {"ProductionSOC", true},
      {"ProtocolVersion", "2"},
      {"RegionInfo", "B/A"},
      {"SIMStatus", "kCTSIMSupportSIMStatusReady"},
      {"SIMTrayStatus", "kCTSIMSupportSIMTrayInsertedSIM"},
      {"SerialNumber", sn},
      {"SoftwareBehavior", bytes_value(std::string(16, '\0'))},
      {"TelephonyCapability", true},
      {"TimeIntervalSince1970", 1700000000.0 + static_cast<double>(r.between(0, 40000000))},
      {"TimeZone", "Europe/London"},
      {"TimeZoneOffsetFromUTC", 0.0},
      {"TrustedHostAttached", true},
      {"UniqueChipID", c.ecid},
      {"UniqueDeviceID", c.udid},
      {"UseRaptorCerts", false},
      {"Uses24HourClock", true},
      {"WiFiAddress", mac(r)},
      {"WirelessBoardSerialNumber", serial(r)},
  };
  write_json_file(c.dir / "lockdown.json", lockdown);
}

// Splits the model's disk into system and data parts, then writes the lockdown domains and the
// battery registry. For example, a 128035676160-byte disk with a 10,000,000,000-byte system share
// leaves TotalDataCapacity at 118035676160. At 50% used, that leaves 59017838080 free.
void write_storage_and_battery(const MakerContext& c) {
  MakerRng r = c.rng("storage");
  const std::int64_t disk = c.model.capacity_bytes;
  const std::int64_t system = 9'000'000'000 + r.between(0, 3'000'000'000);
  const std::int64_t data_cap = disk - system;
  // The multiply happens before the divide by 100, in 64 bits, so the percentage loses only the
  // final remainder.
  const std::int64_t used = data_cap * r.between(45, 88) / 100;
  const std::int64_t free = data_cap - used;
  // TotalDataAvailable and AmountDataAvailable start out equal. write_reported_usage later resets
  // both together from TotalDataCapacity.
  Json disk_usage = {{"AmountDataAvailable", free},
                     {"AmountDataReserved", 1'073'741'824},
                     {"AmountRestoreAvailable", disk - 5'000'000'000},
                     {"CalculateDiskUsage", "OkilyDokily"},
                     {"NANDInfo", bytes_value(std::string(8, '\x01'))},
                     {"TotalDataAvailable", free},
                     {"TotalDataCapacity", data_cap},
                     {"TotalDiskCapacity", disk},
                     {"TotalSystemAvailable", r.between(400'000'000, 2'000'000'000)},
                     {"TotalSystemCapacity", system}};

  // Battery figures come from their own "battery" stream. Health is a percentage of the model's
  // design capacity: 3095 mAh at 90% gives a nominal 2785 mAh, and the raw maximum shifts that by
  // up to 40 either way.
  MakerRng b = c.rng("battery");
  const int design = c.model.design_mah;
  const int health_pct = static_cast<int>(b.between(76, 99));
  const int nominal = design * health_pct / 100;
  const int raw_max = nominal + static_cast<int>(b.between(-40, 40));
  const int cycles = static_cast<int>(b.between(180, 1100));
  const int charge = static_cast<int>(b.between(18, 96));
  const bool charging = b.chance(0.5);
  Json battery_domain = {{"BatteryCurrentCapacity", charge}, {"BatteryIsCharging", charging},
                         {"ExternalChargeCapable", true},    {"ExternalConnected", true},
                         {"FullyCharged", false},            {"GasGaugeCapability", true},
                         {"HasBattery", true}};
  // Seeds that leave remainder 1 when divided by 3 (1, 4, 7, ...) report developer mode on.
  const bool developer = c.size.seed % 3 == 1;
  Json domains = {{"com.apple.disk_usage", disk_usage},
                  {"com.apple.mobile.battery", battery_domain},
                  {"com.apple.security.mac.amfi", {{"DeveloperModeStatus", developer}}},
                  {"com.apple.mobile.tethered_sync", {{"Contacts", {{"DisableTethered", false}}}}},
                  {"com.apple.mobile.wireless_lockdown", {{"EnableWifiConnections", false}}},
                  {"com.apple.international", {{"Language", "en-GB"}, {"Locale", "en_GB"}}}};
  write_json_file(c.dir / "lockdown-domains.json", domains);

  Json battery_data = {{"AlgoChemID", 24804},
                       {"AppleRawMaxCapacity", raw_max},
                       {"CycleCount", cycles},
                       {"DesignCapacity", design},
                       {"MaximumCapacityPercent", health_pct},
                       {"NominalChargeCapacity", nominal},
                       {"QmaxCell0", nominal + 55},
                       {"StateOfCharge", charge}};
  // Values scaled by charge use integer division. For example, nominal 2785 at 50% charge gives
  // AbsoluteCapacity 1392. AtWarnLevel is true only below 20%.
  Json battery = {{"AbsoluteCapacity", nominal * charge / 100},
                  {"AppleRawCurrentCapacity", raw_max * charge / 100},
                  {"AppleRawMaxCapacity", raw_max},
                  {"AtCriticalLevel", false},
                  {"AtWarnLevel", charge < 20},
                  {"BatteryData", battery_data},
                  {"BatteryInstalled", true},
                  {"BootVoltage", 3960},
                  {"CurrentCapacity", charge},
                  {"CycleCount", cycles},
                  {"DesignCapacity", design},
                  {"ExternalChargeCapable", true},
                  {"ExternalConnected", true},
                  {"FullyCharged", false},
                  {"InstantAmperage", charging ? 1180 : -240},
                  {"IsCharging", charging},
                  {"MaxCapacity", 100},
                  {"NominalChargeCapacity", nominal},
                  {"Serial", "F8Y" + b.hex_upper(13)},
                  {"Temperature", 2900 + b.between(0, 600)},
                  {"UpdateTime", 1700000000 + b.between(0, 40000000)},
                  {"Voltage", 3800 + b.between(0, 450)}};
  write_json_file(c.dir / "battery.json", battery);
}

// Builds one payload entry. Each call takes a fresh UUID from r, so the order of the calls decides
// which UUID each payload gets.
Json payload(MakerRng& r, const std::string& type, const std::string& name, const std::string& id) {
  return {{"PayloadDisplayName", name},
          {"PayloadIdentifier", id},
          {"PayloadType", type},
          {"PayloadUUID", r.uuid()},
          {"PayloadVersion", 1}};
}

// Builds the profile list for the seed and writes it in the profile service's answer shape, then
// writes the cloud configuration. Seed 1 gets four profiles (management, hotspot certificate, VPN,
// restrictions); seed 2 gets only the hotspot and restrictions profiles.
void write_profiles(const MakerContext& c) {
  MakerRng r = c.rng("profiles");
  const bool managed = c.size.seed % 2 == 1;
  struct Profile {
    std::string id, name, org, description;
    bool removal_disallowed;
    Json payloads;
  };
  std::vector<Profile> list;
  // A managed (odd-seed) phone gets an enrollment profile that cannot be removed, and the cloud
  // configuration below marks the phone supervised with the same flag.
  if (managed) {
    list.push_back({"com.northwind.mdm.enrollment", "Northwind Device Management", "Northwind Logistics Ltd",
                    "Enrols this iPhone in Northwind's device management.", true,
                    Json::array({payload(r, "com.apple.mdm", "MDM", "com.northwind.mdm"),
                                 payload(r, "com.apple.security.scep", "Device Identity", "com.northwind.scep"),
                                 payload(r, "com.apple.security.root", "Northwind Root CA", "com.northwind.rootca")})});
  }
  list.push_back({"uk.hotspotconnect.certificate", "HotSpot Connect Secure Wi-Fi", "HotSpot Connect",
                  "Certificate for secure hotspot sign-in.", false,
                  Json::array({payload(r, "com.apple.security.root", "HotSpot Connect CA", "uk.hotspotconnect.ca")})});
  // The VPN profile is left out only when seed % 3 is 2 (seeds 2, 5, 8, ...).
  if (c.size.seed % 3 != 2) {
    list.push_back({"com.swiftvpn.profile", "SwiftVPN", "SwiftVPN Ltd", "Routes traffic through SwiftVPN.", false,
                    Json::array({payload(r, "com.apple.vpn.managed", "VPN", "com.swiftvpn.vpn"),
                                 payload(r, "com.apple.dnsSettings.managed", "DNS", "com.swiftvpn.dns")})});
  }
  list.push_back({"com.example.family.restrictions", "Screen Time Restrictions", "", "Content restrictions.", false,
                  Json::array({payload(r, "com.apple.applicationaccess", "Restrictions", "com.example.restrict")})});

  Json ordered = Json::array(), manifest = Json::object(), metadata = Json::object();
  // The push order above becomes OrderedIdentifiers. The manifest and metadata are keyed by the
  // same ids, and each metadata entry draws one more UUID after all the payload UUIDs.
  for (auto& p : list) {
    ordered.push_back(p.id);
    manifest[p.id] = {{"Description", p.description}, {"IsActive", true}};
    Json m = {{"PayloadDescription", p.description},
              {"PayloadDisplayName", p.name},
              {"PayloadRemovalDisallowed", p.removal_disallowed},
              {"PayloadUUID", r.uuid()},
              {"PayloadVersion", 1},
              {"PayloadContent", p.payloads}};
    // An empty organisation is left out instead of being written as an empty string.
    if (!p.org.empty()) m["PayloadOrganization"] = p.org;
    metadata[p.id] = m;
  }
  write_json_file(c.dir / "profiles.json", {{"OrderedIdentifiers", ordered},
                                            {"ProfileManifest", manifest},
                                            {"ProfileMetadata", metadata},
                                            {"Status", "Acknowledged"}});
  Json cloud = {{"AllowPairing", true},
                {"CloudConfigurationUIComplete", true},
                {"ConfigurationSource", managed ? 2 : 0},
                {"ConfigurationWasApplied", managed},
                {"IsMandatory", managed},
                {"IsMDMUnremovable", managed},
                {"IsMultiUser", false},
                {"IsSupervised", managed},
                {"PostSetupProfileWasInstalled", managed},
                {"SkipSetup", Json::array()}};
  if (managed) cloud["OrganizationName"] = "Northwind Logistics Ltd";
  write_json_file(c.dir / "cloud-configuration.json", cloud);
}

// Our own parts of a phone folder, removed before a new phone is written.
const std::vector<std::string>& own_entries() {
  // These are the names prepare_folder removes. Anything else in the folder survives a remake.
  static const std::vector<std::string> names = {
      "device.json",  "lockdown.json", "lockdown-domains.json", "battery.json", "apps.json",
      "icons",        "wallpaper",     "profiles.json",         "cloud-configuration.json",
      "sync",         "crash",         "backup-password.json",  "log",          "media",
      "domains",      ".lock"};
  return names;
}

// Accepts a missing folder, an empty folder, or one that already holds device.json. Any other
// non-empty folder is refused, so the removals below only run in what is already a phone folder.
// Removal errors are swallowed through ec, but the final create_directories throws if it fails.
void prepare_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) throw std::runtime_error(dir.string() + " is not a folder");
    bool empty = fs::is_empty(dir, ec);
    if (!empty && !fs::exists(dir / "device.json", ec))
      throw std::runtime_error(dir.string() + " holds files but is not a phone folder; pick an empty or new folder");
    for (const auto& name : own_entries()) fs::remove_all(dir / name, ec);
  }
  fs::create_directories(dir);
}

}  // namespace

// Starts the state from the seed, then folds in each byte of the stream name. The same seed gives
// different sequences for "identity" and "lockdown", and the same seed/stream pair always gives
// the same sequence.
MakerRng::MakerRng(std::uint64_t seed, std::string_view stream) : state_(mix(seed + 0x9e3779b97f4a7c15ULL)) {
  for (unsigned char ch : stream) state_ = mix(state_ ^ ch);
}

// Advances the state by a fixed odd step and returns the mixed state, so the raw state is never
// handed out.
std::uint64_t MakerRng::next() {
  state_ += 0x9e3779b97f4a7c15ULL;
  return mix(state_);
}

// Each digit costs one below(16) call, so a uuid() uses 32 of them.
std::string MakerRng::hex_upper(int digits) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < digits; ++i) s.push_back(d[below(16)]);
  return s;
}

std::string MakerRng::uuid() {
  return hex_upper(8) + "-" + hex_upper(4) + "-" + hex_upper(4) + "-" + hex_upper(4) + "-" + hex_upper(12);
}

void write_bytes(const fs::path& path, std::string_view bytes) { write_file_atomic(path, bytes); }

// Clears the folder's own parts first, then fills the context. Every writer after it reads that
// context. write_reported_usage relies on the lockdown-domains.json written here, and media/ and
// domains/ exist afterwards even when nothing was put in them.
void write_phone_values(const fs::path& dir, const PhoneSize& size, const std::vector<ContactPerson>* people) {
  prepare_folder(dir);
  MakerContext c = choose_phone(dir, size);
  write_identity(c);
  write_storage_and_battery(c);
  write_profiles(c);
  write_apps_and_icons(c);
  write_wallpapers(c);
  write_crash_logs(c);
  write_contact_records(c, people);
  fs::create_directories(dir / "media");
  fs::create_directories(dir / "domains");
}

// Sums the sizes of regular files under media/, domains/ and crash/. Symlinks are not counted, a
// missing folder adds 0, and an error while walking quietly ends that folder's count.
std::uint64_t phone_content_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const char* part : {"media", "domains", "crash"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir / part, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
    }
  }
  return total;
}

// Overrides the free-space figures after the folder is filled. "shop" keeps what
// write_storage_and_battery wrote, "folder" counts the content plus a drawn system share, and a
// plain digit string is taken as the number of bytes in use.
void write_reported_usage(const fs::path& dir, std::uint64_t seed, std::string_view used) {
  const fs::path file = dir / "lockdown-domains.json";
  Json domains = read_json_file(file);
  Json& disk = domains["com.apple.disk_usage"];
  const std::int64_t capacity = disk.value("TotalDataCapacity", std::int64_t{0});
  std::int64_t in_use = 0;
  if (used == "shop") {
    return;  // the storage values were written with a shop phone's figure
  } else if (used == "folder") {
    MakerRng r(seed, "system-share");
    in_use = static_cast<std::int64_t>(phone_content_bytes(dir)) + r.between(1'500'000'000, 3'000'000'000);
  } else if (!used.empty() && used.find_first_not_of("0123456789") == std::string_view::npos && used.size() < 19) {
    in_use = std::stoll(std::string(used));
  } else {
    throw std::invalid_argument("used storage must be folder, shop or a number of bytes, not " + std::string(used));
  }
  // A missing TotalDataCapacity reads as 0, so any non-zero usage is then refused. For example,
  // capacity 118035676160 with "5000000000" passes and leaves 113035676160 available.
  if (in_use > capacity)
    throw std::invalid_argument(std::to_string(in_use) + " bytes used is more than the phone's " +
                                std::to_string(capacity) + " bytes");
  // Both available figures get the same value, as they had when write_storage_and_battery first
  // wrote them.
  disk["TotalDataAvailable"] = capacity - in_use;
  disk["AmountDataAvailable"] = capacity - in_use;
  write_json_file(file, domains);
}

}  // namespace kelvarn::device::sim
