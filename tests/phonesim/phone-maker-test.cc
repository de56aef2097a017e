// kelvarn-sim: reproducible phone folders whose values look like a real iPhone's, and
// the subcommands that put a phone into the states the tools must handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>
#include <set>
#include <sstream>

#include "core/files.h"
#include "core/json-io.h"
#include "tests/device/phone-fixture.h"
#include "tests/support/test-support.h"
#include "phonesim/phone-folder.h"
#include "phonesim/phone-maker.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using device::sim::PhoneFolder;

// Runs the make subcommand with --values-only and 25 contacts. A non-zero status throws with the
// tool's output, so the calling test stops at the first failed make.
fs::path make_values_phone(const TempDir& dir, const std::string& seed, const std::string& name = "phone") {
  fs::path p = dir / name;
  auto r = run_sim({"make", p.string(), "--seed", seed, "--values-only", "--contacts", "25"});
  if (r.status != 0) throw std::runtime_error(r.output);
  return p;
}

// Digits are counted from the right, and each one at an odd position is doubled, with 9 subtracted
// when the double exceeds 9; the sum must be a multiple of 10. For example, "18" gives 8, plus 1
// doubled to 2, for a sum of 10, so it passes. Non-digit characters are not rejected here; the
// caller checks with a regex first.
bool luhn_ok(const std::string& digits) {
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int v = digits[digits.size() - 1 - i] - '0';
    if (i % 2 == 1) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
    sum += v;
  }
  return sum % 10 == 0;
}

TEST(PhoneMaker, SameSeedGivesTheSameBytesAndAnotherSeedAnotherPhone) {
  TempDir dir("maker");
  auto make = [&](const std::string& name, const std::string& seed) {
    fs::path p = dir / name;
    auto r = run_sim({"make", p.string(), "--seed", seed, "--photos", "6", "--messages", "15", "--contacts", "8",
                      "--chats", "2"});
    EXPECT_EQ(r.status, 0) << r.output;
    return p;
  };
  auto a = make("a", "7"), b = make("b", "7"), c = make("c", "8");
  auto ta = file_tree(a);
  EXPECT_GT(ta.size(), 30u);
  auto tb = file_tree(b);
  std::vector<std::string> differ;
  // Any name that is missing from tb or has different bytes is added to differ. The size check
  // after the loop catches names that only tb has.
  for (auto& [name, bytes] : ta)
    if (!tb.count(name) || tb[name] != bytes) differ.push_back(name);
  EXPECT_TRUE(differ.empty()) << differ.size() << " files differ, first " << (differ.empty() ? "" : differ[0]);
  EXPECT_EQ(ta.size(), tb.size());
  // Another seed must give another UDID and another lockdown.json.
  EXPECT_NE(PhoneFolder(a).udid(), PhoneFolder(c).udid());
  EXPECT_NE(read_file(a / "lockdown.json"), read_file(c / "lockdown.json"));
}

TEST(PhoneMaker, LiveContactsAreThePeopleOfTheBackedUpAddressBook) {
  TempDir dir("maker");
  fs::path p = dir / "phone";
  auto r = run_sim({"make", p.string(), "--seed", "5", "--photos", "2", "--messages", "5", "--contacts", "12", "--chats", "1"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::set<std::string> book;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((p / "domains/HomeDomain/Library/AddressBook/AddressBook.sqlitedb").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // ifnull turns NULL names into empty text, so sqlite3_column_text never gives a null pointer to
  // the std::string build below. Names are joined as "first last".
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ifnull(First,''), ifnull(Last,'') FROM ABPerson", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW)
    book.insert(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  ASSERT_GE(book.size(), 6u);

  Json records = read_json_file(p / "sync" / "com.apple.Contacts.json");
  int checked = 0;
  // Only contact records are compared, and only the first 12 of them, matching --contacts 12. Each
  // must name someone in the address book, with a missing name part taken as empty.
  for (auto& [id, rec] : records.items()) {
    if (rec["com.apple.syncservices.RecordEntityName"] != "com.apple.contacts.Contact") continue;
    if (checked == 12) break;  // then come the duplicate cases of our own
    std::string name = rec.value("first name", "") + " " + rec.value("last name", "");
    EXPECT_TRUE(book.count(name)) << name;
    ++checked;
  }
  EXPECT_EQ(checked, 12);
}

TEST(PhoneMaker, RemakingAPhoneFolderStartsItAfreshButOtherFoldersAreNeverWiped) {
  TempDir dir("maker");
  fs::path p = make_values_phone(dir, "2");
  // A password, an event and a stray DCIM folder are added first, so the second make must remove
  // all three.
  PhoneFolder(p).set_backup_password("old");
  PhoneFolder(p).log_event("restart");
  write_text(p / "media" / "DCIM" / "999APPLE" / "stale.jpg", "x");
  make_values_phone(dir, "2");
  EXPECT_FALSE(PhoneFolder(p).backup_password_set());
  EXPECT_TRUE(PhoneFolder(p).events().empty());
  EXPECT_FALSE(fs::exists(p / "media" / "DCIM" / "999APPLE"));

  write_text(dir / "documents" / "thesis.txt", "precious");
  // The documents folder holds a file but is not a phone folder, so make must refuse with status 1
  // and leave the file untouched.
  auto r = run_sim({"make", (dir / "documents").string(), "--values-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("not a phone folder"));
  EXPECT_EQ(read_file(dir / "documents" / "thesis.txt"), "precious");
}

TEST(PhoneMaker, IdentityStorageAndBatteryLookLikeARealIphone) {
  TempDir dir("maker");
  fs::path p = make_values_phone(dir, "1");
  Json l = read_json_file(p / "lockdown.json");
  EXPECT_EQ(l["ProductType"], "iPhone14,2");
  for (const char* key : {"ModelNumber", "RegionInfo", "ProductVersion", "BuildVersion", "SerialNumber", "ActivationState",
                          "SIMStatus", "DeviceName", "UniqueDeviceID"})
    EXPECT_TRUE(l[key].is_string() && !l[key].get<std::string>().empty()) << key;
  EXPECT_TRUE(l["PasswordProtected"].is_boolean());
  for (const char* key : {"InternationalMobileEquipmentIdentity", "InternationalMobileEquipmentIdentity2"}) {
    std::string imei = l[key];
    // Each IMEI must be exactly 15 digits and pass the Luhn check.
    EXPECT_TRUE(std::regex_match(imei, std::regex("[0-9]{15}")) && luhn_ok(imei)) << imei;
  }
  // The UDID must be the fixed prefix followed by 16 upper-case hex digits.
  EXPECT_TRUE(std::regex_match(l["UniqueDeviceID"].get<std::string>(), std::regex("00008110-[0-9A-F]{16}")));
  // Byte values travel as {"$hex": ...}, as the device values' JSON form carries them.
  for (auto& [key, v] : l["NonVolatileRAM"].items()) EXPECT_TRUE(v.contains("$hex")) << key;
  for (const char* key : {"BasebandSerialNumber", "PkHash", "SoftwareBehavior"}) EXPECT_TRUE(l[key].contains("$hex")) << key;
  EXPECT_EQ(l["NonVolatileRAM"]["fm-activation-locked"]["$hex"], "594553");  // "YES": Find My is on
  std::string hex = l["NonVolatileRAM"]["fm-account-masked"]["$hex"], masked;
  // Each pair of hex digits is turned back into one byte. The masked account text must then
  // contain "@i".
  for (size_t i = 0; i + 1 < hex.size(); i += 2) masked.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_THAT(masked, HasSubstr("@i"));
  Json device = read_json_file(p / "device.json");
  EXPECT_EQ(device["udid"], l["UniqueDeviceID"]);
  EXPECT_EQ(device["ecid"], l["UniqueChipID"]);

  Json disk = read_json_file(p / "lockdown-domains.json")["com.apple.disk_usage"];
  // Sizes are read as 64-bit integers because they exceed the int range. The total must be exact,
  // the data capacity below it, and the free space between 0 and the data capacity.
  std::int64_t total = disk["TotalDiskCapacity"], cap = disk["TotalDataCapacity"], free = disk["TotalDataAvailable"];
  EXPECT_EQ(total, 128035676160);
  EXPECT_LT(cap, total);
  EXPECT_GT(free, 0);
  EXPECT_LT(free, cap);

  Json b = read_json_file(p / "battery.json");
  int design = b["BatteryData"]["DesignCapacity"], nominal = b["BatteryData"]["NominalChargeCapacity"];
  // The battery's nominal charge must lie above half its design capacity and at most at the design
  // capacity; CurrentCapacity must stay within 0 to 100.
  EXPECT_GT(nominal, design / 2);
  EXPECT_LE(nominal, design);
  EXPECT_GE(b["CurrentCapacity"].get<int>(), 0);
  EXPECT_LE(b["CurrentCapacity"].get<int>(), 100);
}

// What the phone reports as used, as the tools compute it.
std::int64_t reported_used(const fs::path& phone) {
  Json disk = read_json_file(phone / "lockdown-domains.json")["com.apple.disk_usage"];
  // Used space is data capacity minus available space. For example, a capacity of 100 with 30
  // available gives 70.
  return disk["TotalDataCapacity"].get<std::int64_t>() - disk["TotalDataAvailable"].get<std::int64_t>();
}

TEST(PhoneMaker, ReportedUsageFollowsTheFolderUnlessShopFiguresAreAsked) {
  TempDir dir("maker");
  // The demo phone: what it holds plus a system share, so a full backup fits on any computer.
  fs::path demo = dir / "demo";
  auto r = run_sim({"make", demo.string(), "--seed", "3", "--photos", "4", "--messages", "20", "--contacts", "5",
                    "--chats", "2"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The system share is the reported use minus the bytes the folder actually holds, and it must be
  // between 1.5 and 3 GB.
  const auto content = static_cast<std::int64_t>(device::sim::phone_content_bytes(demo));
  EXPECT_GT(content, 100'000);
  const std::int64_t system = reported_used(demo) - content;
  EXPECT_GE(system, 1'500'000'000);
  EXPECT_LE(system, 3'000'000'000);
  Json disk = read_json_file(demo / "lockdown-domains.json")["com.apple.disk_usage"];
  // AmountDataAvailable must be equal to TotalDataAvailable.
  EXPECT_EQ(disk["AmountDataAvailable"], disk["TotalDataAvailable"]);

  // A customer's phone, and an exact figure.
  fs::path shop = dir / "shop", exact = dir / "exact", bad = dir / "bad";
  ASSERT_EQ(run_sim({"make", shop.string(), "--values-only", "--used", "shop"}).status, 0);
  Json shop_disk = read_json_file(shop / "lockdown-domains.json")["com.apple.disk_usage"];
  // With --used shop, used space divided by data capacity must fall between 0.45 and 0.88. For
  // example, 50 GB used of 100 GB gives 0.5.
  const double share = static_cast<double>(reported_used(shop)) / shop_disk["TotalDataCapacity"].get<double>();
  EXPECT_GE(share, 0.45);
  EXPECT_LE(share, 0.88);
  // An exact byte figure must be reported exactly as given.
  ASSERT_EQ(run_sim({"make", exact.string(), "--values-only", "--used", "100000000000"}).status, 0);
  EXPECT_EQ(reported_used(exact), 100'000'000'000);
  // Both a non-numeric figure and 900000000000 must be refused; the latter is larger than the
  // 128035676160 total checked above. A refused make must leave no bad folder behind.
  EXPECT_NE(run_sim({"make", bad.string(), "--values-only", "--used", "lots"}).status, 0);
  EXPECT_NE(run_sim({"make", bad.string(), "--values-only", "--used", "900000000000"}).status, 0);
  EXPECT_FALSE(fs::exists(bad));
}

TEST(PhoneMaker, PanicLogsAreTwoPartIpsFilesOfSeveralKinds) {
  TempDir dir("maker");
  fs::path p = make_values_phone(dir, "1");
  // Names look like panic-full-YYYY-MM-DD-HHMMSS.000.ips. The capture groups hold the date, the
  // hour, the minute and the second, and the header timestamp is checked against them.
  const std::regex name_re("panic-full-(\\d{4}-\\d{2}-\\d{2})-(\\d{2})(\\d{2})(\\d{2})\\.000\\.ips");
  int panics = 0, mic_on_third_line = 0, other_ips = 0;
  std::set<std::string> faults;
  for (auto& e : fs::recursive_directory_iterator(p / "crash")) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, name_re)) {
      if (name.ends_with(".ips")) ++other_ips;
      continue;
    }
    ++panics;
    std::string text = read_file(e.path());
    auto nl = text.find('\n');
    // The first line of the file is a JSON header and everything after the first newline is the
    // JSON body; each part is parsed on its own.
    Json head = Json::parse(text.substr(0, nl));
    Json body = Json::parse(text.substr(nl + 1));
    EXPECT_EQ(head["bug_type"], "210");
    EXPECT_THAT(head["timestamp"].get<std::string>(), HasSubstr(m[1].str() + " " + m[2].str() + ":" + m[3].str()));
    EXPECT_EQ(body["product"], "iPhone14,2");
    std::string panic = body["panicString"];
    std::vector<std::string> lines;
    std::istringstream in(panic);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("panic(cpu ")) << lines[0];
    // The fault is the text after the first "): " on the first line. When lines[3] lists missing
    // sensors, it is appended, so panics with different sensor lists count as different faults.
    std::string fault = lines[0].substr(lines[0].find("): ") + 3);
    if (lines.size() > 3 && lines[3].starts_with("Missing sensor(s):")) fault += lines[3];
    faults.insert(fault);
    if (lines.size() > 3 && lines[3].starts_with("Missing sensor(s): mic1")) ++mic_on_third_line;
  }
  // Exactly 9 panic files are required, at least one with mic1 among its missing sensors, and at
  // least 4 other .ips files under crash.
  EXPECT_EQ(panics, 9);
  EXPECT_GE(mic_on_third_line, 1);
  EXPECT_GE(faults.size(), 5u);  // several different faults
  EXPECT_GE(other_ips, 4);
}

TEST(PhoneMaker, ContactRecordsHoldTheDuplicateCases) {
  TempDir dir("maker");
  fs::path p = make_values_phone(dir, "1");
  Json records = read_json_file(p / "sync" / "com.apple.Contacts.json");
  const std::string kind = "com.apple.syncservices.RecordEntityName";
  std::set<std::string> contacts, numbers;
  // Two passes are made: the first collects every contact id, and the second checks that each
  // other record is a phone number or an email address whose owners are all known contacts. This
  // way, record order does not matter.
  for (auto& [id, r] : records.items())
    if (r[kind] == "com.apple.contacts.Contact") contacts.insert(id);
  for (auto& [id, r] : records.items()) {
    if (r[kind] == "com.apple.contacts.Contact") continue;
    EXPECT_TRUE(r[kind] == "com.apple.contacts.Phone Number" || r[kind] == "com.apple.contacts.Email Address");
    for (auto& owner : r["contact"]) EXPECT_TRUE(contacts.count(owner.get<std::string>())) << id;
    if (r[kind] == "com.apple.contacts.Phone Number") numbers.insert(r["value"].get<std::string>());
  }
  EXPECT_GE(contacts.size(), 25u);
  // Each of these written forms must be present among the phone-number records.
  for (const char* n : {"+44 7700 900123", "0044 7700 900123", "07700 900123", "123456"})
    EXPECT_TRUE(numbers.count(n)) << n;
}

TEST(PhoneMaker, AppsProfilesAndPictures) {
  TempDir dir("maker");
  fs::path p = make_values_phone(dir, "1");
  Json apps = read_json_file(p / "apps.json");
  int system = 0, outside_store = 0;
  // System apps are counted, as are user apps signed with a development or distribution identity.
  // Each app needs an integer StaticDiskUsage and an icon named after its bundle id whose bytes
  // start like a PNG.
  for (auto& [bundle, app] : apps.items()) {
    if (app["ApplicationType"] == "System") ++system;
    std::string signer = app.value("SignerIdentity", "");
    if (app["ApplicationType"] == "User" && (signer.starts_with("iPhone Distribution") ||
                                             signer.starts_with("Apple Development") ||
                                             signer.starts_with("iPhone Developer")))
      ++outside_store;
    EXPECT_TRUE(app["StaticDiskUsage"].is_number_integer()) << bundle;
    std::string icon = read_file(p / "icons" / (bundle + ".png"));
    EXPECT_TRUE(icon.starts_with("\x89PNG")) << bundle;
  }
  EXPECT_GE(system, 10);
  EXPECT_GE(outside_store, 3);
  EXPECT_TRUE(apps.contains("net.whatsapp.WhatsApp"));
  bool jailbreak = false;
  // The check passes if at least one of these bundle ids is installed.
  for (const char* id : {"com.palera1n.palera1nLoader", "com.tigisoftware.Filza", "com.SideStore.SideStore",
                         "science.xnu.undecimus", "com.electrateam.chimera"})
    jailbreak = jailbreak || apps.contains(id);
  EXPECT_TRUE(jailbreak);

  std::set<std::string> payloads;
  Json profiles = read_json_file(p / "profiles.json");
  // The PayloadType of every payload in every profile is collected. The three required types may
  // come from different profiles.
  for (auto& [id, meta] : profiles["ProfileMetadata"].items())
    for (auto& pl : meta["PayloadContent"]) payloads.insert(pl["PayloadType"].get<std::string>());
  for (const char* t : {"com.apple.mdm", "com.apple.security.root", "com.apple.vpn.managed"})
    EXPECT_TRUE(payloads.count(t)) << t;
  EXPECT_EQ(read_json_file(p / "cloud-configuration.json")["IsSupervised"], true);

  for (const char* w : {"lockscreen.png", "homescreen.png", "wallpaper.png"}) {
    std::string png = read_file(p / "wallpaper" / w);
    EXPECT_TRUE(png.starts_with("\x89PNG")) << w;
    // Each wallpaper must be larger than 2000 bytes, so a bare header or a tiny image would not
    // pass.
    EXPECT_GT(png.size(), 2000u) << w;
  }
}

TEST(PhoneMaker, SubcommandsSetTheStatesToolsMustHandle) {
  TempDir dir("maker");
  fs::path p = make_values_phone(dir, "4");
  PhoneFolder f(p);
  // set-mode accepts dfu, and the folder then reports DFU. An unknown mode fails and leaves the
  // mode unchanged.
  EXPECT_EQ(run_sim({"set-mode", p.string(), "dfu"}).status, 0);
  EXPECT_EQ(f.mode(), "DFU");
  EXPECT_NE(run_sim({"set-mode", p.string(), "sideways"}).status, 0);
  EXPECT_EQ(f.mode(), "DFU");
  EXPECT_EQ(run_sim({"untrust", p.string()}).status, 0);
  EXPECT_FALSE(f.trusted());
  EXPECT_EQ(run_sim({"icloud-contacts", p.string(), "on"}).status, 0);
  EXPECT_EQ(f.device()["icloud_contacts"], true);

  // The password comes on standard input, never on the command line.
  ChildOptions options;
  // The password is written to the child's standard input, and the input is closed so the tool
  // sees the end of it. The loop drains the child's output until read_some reports no more, and
  // then the exit status is collected.
  options.stdin_pipe = true;
  ChildProcess child({(build_dir() / "kelvarn-sim").string(), "set-backup-password", p.string()}, options);
  child.write_input("owner pass 9\n");
  child.close_input();
  while (child.read_some()) {
  }
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(f.check_backup_password("owner pass 9"));
  EXPECT_EQ(run_sim({"clear-backup-password", p.string()}).status, 0);
  EXPECT_FALSE(f.backup_password_set());

  // trust on a folder that does not exist must fail with status 1.
  EXPECT_EQ(run_sim({"trust", (dir / "nothing").string()}).status, 1);
}

}  // namespace
}  // namespace kelvarn::testing
