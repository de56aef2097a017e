// The device check: the summary's labels and rounding, and the tool against simulated
// phones (trusted, untrusted).
#include "tools/device/device-report.h"

#include <gtest/gtest.h>

#include "tests/livetools/phone-fixture.h"
#include "tools/device/device-services.h"

namespace kelvarn::device {
namespace {
using testing::SimPhones;

// Builds the Readings passed to summarise from the three sources; a nullptr argument stands for a
// source that gave nothing, which is how the tests reach the fallback texts.
Readings with(Json info, Json disk, Json battery) {
  Readings r;
  r.info = std::move(info);
  r.disk = std::move(disk);
  r.battery = std::move(battery);
  return r;
}

TEST(Summarise, StorageRoundsToTheMarketedSize) {
  struct Case {
    long long bytes;
    const char* shown;
  };
  // Each byte count is read in decimal gigabytes and shown as the size step it fits under, with 2%
  // slack: 16.32 GB is at most 16 x 1.02 and stays 16 GB, 16.33 GB passes it and goes up to 32 GB,
  // 63 GB becomes 64 GB and 1000.2 GB becomes 1024 GB, while 2200 GB is shown as its own figure
  // rather than moved to a step.
  const Case cases[] = {{128035676160LL, "128 GB"},
                        {1000204886016LL, "1024 GB"},
                        {2200000000000LL, "2200 GB"},
                        {63000000000LL, "64 GB"},
                        {16320000000LL, "16 GB"},    // exactly 16 x 1.02
                        {16330000000LL, "32 GB"}};
  for (const auto& c : cases) {
    // Info is an empty object and battery is nullptr, so the Storage row here depends on the disk
    // source alone.
    Json s = summarise(with(Json::object(), Json{{"TotalDiskCapacity", c.bytes}}, nullptr));
    EXPECT_EQ(s["Storage"], c.shown) << c.bytes;
    EXPECT_FALSE(s.contains("Storage used"));  // no data capacity given
  }
  // Used space is TotalDataCapacity minus TotalDataAvailable in decimal gigabytes with one
  // decimal: 110000000000 - 0 gives 110.0 used and 0.0 free, so a zero free figure still produces
  // the row.
  Json s = summarise(with(Json::object(),
                          Json{{"TotalDiskCapacity", 128035676160LL},
                               {"TotalDataCapacity", 110000000000LL},
                               {"TotalDataAvailable", 0}},
                          nullptr));
  EXPECT_EQ(s["Storage used"], "110.0 GB used, 0.0 GB free");
  // With no disk source at all the Storage row is still present and holds the fallback text.
  EXPECT_EQ(summarise(with(nullptr, nullptr, nullptr))["Storage"], "Not available");
}

TEST(Summarise, BatteryHealthCapsAtHundredAndRoundsHalvesToEven) {
  struct Case {
    Json data;
    const char* health;
    const char* capacity;  // nullptr: no row
  };
  // Health is NominalChargeCapacity / DesignCapacity x 100, rounded half to even: 1625/2000 =
  // 81.25 gives 81, 161/200 = 80.5 gives 80 and 163/200 = 81.5 gives 82. Above 100 the value is
  // capped and the raw figure added, so 3300/3200 = 103.125 shows as 100% (raw 103%). A zero
  // nominal value falls back to AppleRawMaxCapacity (2700/3000 = 90%). A missing nominal value or
  // a zero design capacity gives "Not available" and no capacity row.
  const Case cases[] = {
      {{{"DesignCapacity", 3200}, {"NominalChargeCapacity", 3300}}, "100% (raw 103%)", "3300 / 3200 mAh (design)"},
      {{{"DesignCapacity", 2000}, {"NominalChargeCapacity", 1625}}, "81%", "1625 / 2000 mAh (design)"},  // 81.25
      {{{"DesignCapacity", 200}, {"NominalChargeCapacity", 161}}, "80%", "161 / 200 mAh (design)"},      // 80.5
      {{{"DesignCapacity", 200}, {"NominalChargeCapacity", 163}}, "82%", "163 / 200 mAh (design)"},      // 81.5
      {{{"DesignCapacity", 3000}, {"NominalChargeCapacity", 0}, {"AppleRawMaxCapacity", 2700}}, "90%",
       "2700 / 3000 mAh (design)"},
      {{{"DesignCapacity", 3000}}, "Not available", nullptr},
      {{{"DesignCapacity", 0}, {"NominalChargeCapacity", 2700}}, "Not available", nullptr},
  };
  for (const auto& c : cases) {
    // The battery source nests these figures under BatteryData, unlike CycleCount and IsCharging
    // in the identity test, which sit at its top level.
    Json s = summarise(with(nullptr, nullptr, Json{{"BatteryData", c.data}}));
    EXPECT_EQ(s["Battery health"], c.health) << c.data.dump();
    if (c.capacity) {
      EXPECT_EQ(s["Battery capacity"], c.capacity);
    } else {
      EXPECT_FALSE(s.contains("Battery capacity"));
    }
  }
}

TEST(Summarise, IdentityRowsAndFallbacks) {
  // Most identity fields are set, but BuildVersion, SerialNumber and the IMEI fields are left out
  // so that the placeholder each of those rows uses can be checked.
  Json info = {{"ProductType", "iPhone18,1"},
               {"ModelNumber", "MLPF3"},
               {"RegionInfo", "B/A"},
               {"ProductVersion", "18.2"},
               {"SIMStatus", "kCTSIMSupportSIMStatusReady"},
               {"PasswordProtected", true},
               {"NonVolatileRAM",
                {{"fm-activation-locked", {{"$hex", "594553"}}},                 // "YES"
                 {"fm-account-masked", {{"$hex", "6a2a2a40692a2a2e636f6d00"}}}}}};  // "j**@i**.com\0"
  Json s = summarise(with(info, nullptr, Json{{"CycleCount", 0}, {"IsCharging", true}}));
  // ProductType iPhone18,1 has no friendly name, so the code fills both places; the iPhone17,5
  // check below shows that a known code gets its name.
  EXPECT_EQ(s["Model"], "iPhone18,1 (iPhone18,1)");
  // Part number is ModelNumber followed directly by RegionInfo, with no separator between them.
  EXPECT_EQ(s["Part number"], "MLPF3B/A");
  EXPECT_EQ(s["iOS"], "18.2 (build ?)");
  // The SIM status constant is shown without its prefix.
  EXPECT_EQ(s["SIM"], "Ready");
  EXPECT_EQ(s["Passcode set"], "Yes");
  // The row joins the decoded lock flag with the masked account, and the account's trailing zero
  // byte is dropped.
  EXPECT_EQ(s["Find My"], "ON (Activation Lock) - j**@i**.com");
  EXPECT_EQ(s["Battery cycles"], 0);  // a number, and a new battery's 0 is known
  // CycleCount and IsCharging are given but no charge level, so only that row falls back to a
  // question mark.
  EXPECT_EQ(s["Charge level"], "?%");
  EXPECT_EQ(s["Charging"], "Yes");
  // An info source without any IMEI field gives N/A here.
  EXPECT_EQ(s["IMEI"], "N/A");

  Json empty = summarise(with(nullptr, nullptr, nullptr));
  std::vector<std::string> labels;
  // The labels are not in alphabetical order, so the summary keeps rows in the order they are
  // added. This list fixes the printed order, and it also shows that Storage used and Battery
  // capacity are left out when there is no data.
  for (const auto& [k, v] : empty.items()) labels.push_back(k);
  EXPECT_EQ(labels, (std::vector<std::string>{"Model", "Part number", "iOS", "Serial", "IMEI", "IMEI 2", "Activation",
                                              "SIM", "Passcode set", "Find My", "Storage", "Battery health",
                                              "Battery cycles", "Charge level", "Charging"}));
  EXPECT_EQ(empty["Model"], "? (?)");
  EXPECT_EQ(empty["Serial"], "Unknown");
  EXPECT_EQ(empty["Find My"], "Unknown");
  EXPECT_EQ(empty["Battery cycles"], "Unknown");
  // An empty string counts as missing, so ModelNumber "" gives Unknown rather than an empty part
  // number.
  EXPECT_EQ(summarise(with(Json{{"ModelNumber", ""}, {"SerialNumber", ""}}, nullptr, nullptr))["Part number"], "Unknown");
  EXPECT_EQ(summarise(with(Json{{"ProductType", "iPhone17,5"}}, nullptr, nullptr))["Model"],
            "iPhone 16e (iPhone17,5)");

  // A lock flag other than the on value gives OFF.
  Json off = {{"NonVolatileRAM", {{"fm-activation-locked", {{"$hex", "4e4f"}}}}}};
  EXPECT_EQ(summarise(with(off, nullptr, nullptr))["Find My"], "OFF");
  // The flag may also arrive as plain text; an empty hex account leaves only the lock part of the
  // row.
  Json on_no_account = {{"NonVolatileRAM", {{"fm-activation-locked", "YES"}, {"fm-account-masked", {{"$hex", ""}}}}}};
  EXPECT_EQ(summarise(with(on_no_account, nullptr, nullptr))["Find My"], "ON (Activation Lock)");
}

TEST(NvText, DecodesBytesAndKeepsNone) {
  // nv_text returns an optional: no value for null, and a string for everything else.
  EXPECT_FALSE(nv_text(nullptr));
  // Leading and trailing zero bytes are removed but an inner zero byte is kept, leaving five
  // bytes; the explicit length is needed because a plain C string would stop at that zero.
  EXPECT_EQ(nv_text(Json{{"$hex", "0000594553000a00"}}), std::string("YES\0\n", 5));
  // A byte that is not valid UTF-8 is replaced by U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(nv_text(Json{{"$hex", "59ff53"}}), "Y\xEF\xBF\xBDS");
  // Bytes that are all zero give an empty string, not an empty optional.
  EXPECT_EQ(nv_text(Json{{"$hex", "000000"}}), "");
  // Values that are not hex objects become text: strings pass through unchanged and numbers are
  // written in decimal.
  EXPECT_EQ(nv_text("text"), "text");
  EXPECT_EQ(nv_text(12), "12");
}

TEST(DeviceReportTool, GeneratedPhoneGivesSummaryAndSavedRecord) {
  SimPhones phones;
  phones.generate(11);
  Json lockdown = phones.read_json("lockdown.json");
  // run_tool runs the named tool against the simulated phone and returns its exit status and its
  // printed output.
  RunResult r = phones.run_tool("device_report");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("=== " + std::string(SHOP_NAME) + " - Device Report ==="), std::string::npos);
  std::string serial = lockdown["SerialNumber"];
  // Labels are padded to the width of the longest one, "Battery capacity", before " : ", so Serial
  // is followed by eleven spaces and then the colon.
  EXPECT_NE(r.output.find("Serial           : " + serial + "\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Battery capacity : "), std::string::npos);

  // Reports are saved in the test home's reports folder under a name starting with the serial and
  // an underscore; exactly one must exist.
  auto after = testing::files_in(testing::test_home() / "reports", serial + "_", ".json");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(r.output.find("Saved: " + after[0].string()), std::string::npos);
  Json saved = read_json_file(after[0]);
  EXPECT_EQ(saved["summary"]["Serial"], serial);
  // The saved record keeps the raw sources next to the summary, so raw values can be compared
  // against the fixture's lockdown data.
  EXPECT_EQ(saved["raw"]["info"]["UniqueDeviceID"], lockdown["UniqueDeviceID"]);
  // Bytes are saved as lower-case hex text, not as the transport's {"$hex": ...} object.
  const Json& locked = saved["raw"]["info"]["NonVolatileRAM"]["fm-activation-locked"];
  ASSERT_TRUE(locked.is_string()) << locked.dump();
  EXPECT_EQ(locked, lockdown["NonVolatileRAM"]["fm-activation-locked"]["$hex"]);
  EXPECT_TRUE(saved["raw"]["battery"].contains("BatteryData"));
  // Every source answered, so the errors map is an empty object.
  EXPECT_EQ(saved["raw"]["errors"], Json::object());
}

TEST(DeviceReportTool, UntrustedPhoneWritesNothing) {
  SimPhones phones;
  phones.minimal();
  // set_device sets the "trusted" flag to false, which makes every source fail.
  phones.set_device("trusted", false);
  auto before = testing::files_in(testing::test_home() / "reports");
  RunResult r = phones.run_tool("device_report");
  EXPECT_EQ(r.status, 1);
  // The tool exits with 1 and leads with the plug-in advice, then lists each failed source on its
  // own indented line.
  EXPECT_TRUE(r.output.starts_with("No iPhone found. Plug it in, unlock it, tap Trust, and try again.\n")) << r.output;
  // The api line names its error kind through kind_name, so the expected text follows that
  // function rather than a fixed string.
  const std::string api = "  [api] " + std::string(kind_name(ErrorKind::not_trusted)) + ": ";
  for (const std::string& source : {api, std::string("  [info] "), std::string("  [battery] ")})
    EXPECT_NE(r.output.find(source), std::string::npos) << source << "\n" << r.output;
  // Comparing the whole listing before and after shows that no report file of any kind was
  // written.
  EXPECT_EQ(testing::files_in(testing::test_home() / "reports"), before);
}

TEST(DeviceReportTool, MinimalPhoneShowsTheRoundedFigures) {
  SimPhones phones;
  phones.minimal();
  Json lockdown = phones.read_json("lockdown.json");
  // The fixture's lockdown file is edited before the run so that the SIM row and the file name can
  // be checked.
  lockdown["SIMStatus"] = "kCTSIMSupportSIMStatusReady";
  lockdown["SerialNumber"] = "AB/CD";
  phones.write_json("lockdown.json", lockdown);
  RunResult r = phones.run_tool("device_report");
  ASSERT_EQ(r.status, 0) << r.output;
  // These are the minimal phone's figures traced through: 128 GB from the disk capacity; 110 GB of
  // data capacity with 40 GB free gives 70.0 used; and 3300 / 3200 mAh gives health capped at 100
  // with raw 103.
  for (const char* line : {"Model            : iPhone 13 (iPhone14,5)\n", "Storage          : 128 GB\n",
                           "Storage used     : 70.0 GB used, 40.0 GB free\n", "SIM              : Ready\n",
                           "Battery health   : 100% (raw 103%)\n", "Battery capacity : 3300 / 3200 mAh (design)\n",
                           "Battery cycles   : 12\n"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
  // The slash of the serial cannot make a sub-folder.
  EXPECT_EQ(testing::files_in(testing::test_home() / "reports", "AB_CD_", ".json").size(), 1u);
}

}  // namespace
}  // namespace kelvarn::device
