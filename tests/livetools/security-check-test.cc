// The security check: how profiles, supervision and apps turn into findings and the
// verdict, and the tool's record and printout.
#include "tools/device/security-check.h"

#include <gtest/gtest.h>

#include "tests/livetools/phone-fixture.h"
#include "tools/device/device-services.h"

namespace kelvarn::device {
namespace {
using testing::SimPhones;

// Each payload type becomes an entry with identifier "x." + type. The removal flag and
// organisation are set only when asked for, so tests also cover their absence.
Json profile(const std::string& name, const std::vector<std::string>& payloads, bool removal_disallowed = false,
             const std::string& org = "") {
  Json content = Json::array();
  for (const auto& p : payloads) content.push_back(Json{{"PayloadType", p}, {"PayloadIdentifier", "x." + p}});
  Json meta = {{"PayloadDisplayName", name}, {"PayloadContent", content}};
  if (removal_disallowed) meta["PayloadRemovalDisallowed"] = true;
  if (!org.empty()) meta["PayloadOrganization"] = org;
  return meta;
}

// metadata maps profile ids to their metadata. Those ids reappear as "id" in the scan record.
void set_profiles(const SimPhones& phones, const Json& metadata) {
  phones.write_json("profiles.json", Json{{"ProfileMetadata", metadata}});
}

// extra is merged last with update, so it can add a signer or override the defaults, such as the
// "1.0" version.
Json app(const std::string& name, const std::string& type, const Json& extra = Json::object()) {
  Json a = {{"CFBundleDisplayName", name}, {"ApplicationType", type}, {"CFBundleShortVersionString", "1.0"}};
  a.update(extra);
  return a;
}

// Scans in process through device services. It only finds a phone while a SimPhones object is
// alive in the calling test.
SecurityScan scan_phone() { return scan(*make_device_services()->open_phone()); }

TEST(SecurityScan, VerdictFollowsTheWorstFinding) {
  struct Case {
    const char* what;
    Json profiles;
    Json cloud;
    const char* verdict;
  };
  // Cases rise from no findings, to only low ones, to medium, to high. An unremovable supervision
  // is the only case reaching "Action needed".
  const Case cases[] = {
      {"nothing", Json::object(), Json::object(), "No problems found"},
      {"restrictions only", {{"r", profile("Screen Time", {"com.apple.applicationaccess"})}}, Json::object(),
       "Looks OK (minor notes)"},
      {"a VPN", {{"v", profile("VPN", {"com.apple.vpn.managed"})}}, Json::object(), "Check these items"},
      {"supervised, removable", Json::object(), {{"IsSupervised", true}, {"IsMDMUnremovable", false}},
       "Check these items"},
      {"supervised, not removable", Json::object(),
       {{"IsSupervised", true}, {"IsMDMUnremovable", true}, {"OrganizationName", "Acme"}}, "Action needed"},
  };
  // A fresh phone per case keeps one case's profiles and cloud settings out of the next.
  for (const auto& c : cases) {
    SimPhones phones;
    phones.minimal();
    set_profiles(phones, c.profiles);
    phones.write_json("cloud-configuration.json", c.cloud);
    SecurityScan s = scan_phone();
    EXPECT_EQ(s.record["verdict"], c.verdict) << c.what;
    // Both the record and a direct verdict() call on the findings must agree.
    EXPECT_EQ(verdict(s.findings), c.verdict) << c.what;
  }
}

TEST(SecurityScan, ProfileRatingAndSupervisionRecord) {
  SimPhones phones;
  phones.minimal();
  // Profile a mixes VPN and root certificate and is locked with an organisation. Profile b has
  // only an unknown payload type. Profile c pairs a certificate payload with restrictions.
  set_profiles(phones, {{"a", profile("Corp", {"com.apple.vpn.managed", "com.apple.security.root"}, true, "Acme Ltd")},
                        {"b", profile("Odd", {"com.example.unknown"})},
                        {"c", profile("Two lows", {"com.apple.security.pkcs12", "com.apple.applicationaccess"})}});
  phones.write_json("cloud-configuration.json",
                    Json{{"IsSupervised", true}, {"IsMDMUnremovable", true}, {"OrganizationName", "Acme Ltd"}});
  SecurityScan s = scan_phone();
  ASSERT_GE(s.findings.size(), 4u);
  // The root certificate sets both the level and the detail text, ahead of the VPN in the same
  // profile. The lock adds "cannot be removed by the user" after the middle dot.
  EXPECT_EQ(s.findings[0].level, "high");
  EXPECT_EQ(s.findings[0].title, "Profile: Corp (Acme Ltd)");
  EXPECT_EQ(s.findings[0].detail,
            "Root certificate - can read this iPhone's encrypted web traffic \u00b7 cannot be removed by the user. "
            "Check it in Settings > General > VPN & Device Management.");
  EXPECT_EQ(s.findings[1].level, "low");
  EXPECT_EQ(s.findings[1].detail, "Configuration profile. Check it in Settings > General > VPN & Device Management.");
  // For c the restrictions label wins over the certificate payload, and that pair is still rated
  // low.
  EXPECT_EQ(s.findings[2].detail, "Restrictions profile. Check it in Settings > General > VPN & Device Management.");
  EXPECT_EQ(s.findings[3].title, "iPhone is supervised (managed by an organisation)");
  EXPECT_EQ(s.findings[3].level, "high");
  // "removable" is the inverse of PayloadRemovalDisallowed, and payloads keep their order.
  EXPECT_EQ(s.record["profiles"][0],
            (Json{{"id", "a"}, {"name", "Corp"}, {"org", "Acme Ltd"}, {"removable", false},
                  {"payloads", {"com.apple.vpn.managed", "com.apple.security.root"}}}));
  // Supervision keys missing from the cloud configuration, here ConfigurationWasApplied, are
  // recorded as null.
  EXPECT_EQ(s.record["supervision"], (Json{{"IsSupervised", true}, {"IsMDMUnremovable", true},
                                           {"OrganizationName", "Acme Ltd"}, {"ConfigurationWasApplied", nullptr}}));
  EXPECT_EQ(rate_profile({"com.apple.security.pkcs12", "com.apple.applicationaccess"}).second, "Restrictions profile");
  // The web-filter label outranks the VPN label when both payloads are present.
  EXPECT_EQ(rate_profile({"com.apple.vpn.managed", "com.apple.webcontent-filter"}).second,
            "Web filter - websites visited can be monitored or blocked");
}

TEST(SecurityScan, AppsPasscodeAndDeveloperMode) {
  SimPhones phones;
  phones.minimal();
  // Only User apps are judged. A System app is skipped even with a non-store signer. An App Store
  // signer passes. A development signer or ProfileValidated marks an app as installed outside the
  // store. The jailbreak bundle is flagged by its id even without a signer.
  phones.write_json("apps.json",
                    Json{{"com.apple.Maps", app("Maps", "System")},
                         {"com.corp.tools", app("Corp Tools", "System", {{"SignerIdentity", "iPhone Distribution: Corp"}})},
                         {"com.example.retro", app("RetroEmu", "User", {{"SignerIdentity", "Apple Development: x"}})},
                         {"com.example.work", app("Work", "User", {{"ProfileValidated", true}})},
                         {"com.netflix.Netflix", app("Netflix", "User", {{"SignerIdentity", "Apple iPhone OS Application Signing"}})},
                         {"com.opa334.TrollStore", app("TrollStore", "User")}});
  Json lockdown = phones.read_json("lockdown.json");
  lockdown["PasswordProtected"] = false;
  // An explicit false adds the "No passcode" finding.
  phones.write_json("lockdown.json", lockdown);
  Json domains = phones.read_json("lockdown-domains.json");
  // The amfi domain's DeveloperModeStatus true adds the Developer Mode finding.
  domains["com.apple.security.mac.amfi"] = {{"DeveloperModeStatus", true}};
  phones.write_json("lockdown-domains.json", domains);

  SecurityScan s = scan_phone();
  std::vector<std::string> titles;
  for (const auto& f : s.findings) titles.push_back(f.level + " " + f.title);
  // Findings keep the order they were found in (passcode, developer mode, then apps), not severity
  // order. Sorting by severity happens only in the printout.
  EXPECT_EQ(titles, (std::vector<std::string>{"medium No passcode", "medium Developer Mode is ON",
                                              "high Jailbreak / sideload tool: TrollStore",
                                              "medium App installed outside the App Store: RetroEmu",
                                              "medium App installed outside the App Store: Work"}));
  // The company-signed system app is not listed.
  EXPECT_EQ(s.record["apps_outside_store"],
            (Json::array({{{"bundle", "com.example.retro"}, {"name", "RetroEmu"}, {"version", "1.0"}},
                          {{"bundle", "com.example.work"}, {"name", "Work"}, {"version", "1.0"}}})));
  EXPECT_EQ(s.record["jailbreak"], (Json::array({{{"bundle", "com.opa334.TrollStore"}, {"name", "TrollStore"},
                                                  {"what", "TrollStore (permanent sideloading)"}}})));
  // Counts only the four User apps. A single high finding makes the verdict "Action needed".
  EXPECT_EQ(s.record["apps_total"], 4);
  EXPECT_EQ(s.record["verdict"], "Action needed");

  // No PasswordProtected at all: no passcode finding.
  lockdown.erase("PasswordProtected");
  phones.write_json("lockdown.json", lockdown);
  for (const auto& f : scan_phone().findings) EXPECT_NE(f.title, "No passcode");
}

TEST(SecurityCheckTool, GeneratedPhoneRecordAndPrintout) {
  SimPhones phones;
  phones.generate(9);
  std::filesystem::path dest = testing::test_home() / "drive-s";
  std::filesystem::create_directories(dest);
  // With --dest, the record goes under dest/Kelvarn/reports, named from the job and "_security_".
  RunResult r = phones.run_tool("security_check", {"--job", "S1", "--dest", dest.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  auto files = testing::files_in(dest / "Kelvarn" / "reports", "S1_security_", ".json");
  ASSERT_EQ(files.size(), 1u);
  Json rec = read_json_file(files[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  // Keys are compared in order, and job and date come last.
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "findings", "profiles", "apps_outside_store", "jailbreak",
                                            "supervision", "apps_total", "verdict", "job", "date"}));
  EXPECT_NE(r.output.find("=== Security check: " + rec["verdict"].get<std::string>() + " ===\n"), std::string::npos);
  EXPECT_NE(r.output.find("  Saved: " + files[0].string() + "\n"), std::string::npos);
  // Findings are printed worst first: no HIGH line after a MEDIUM or LOW one.
  auto high = r.output.rfind("[HIGH]"), medium = r.output.find("[MEDIUM]"), low = r.output.find("[LOW]");
  ASSERT_NE(high, std::string::npos);
  ASSERT_NE(medium, std::string::npos);
  ASSERT_NE(low, std::string::npos);
  EXPECT_LT(high, medium);
  EXPECT_LT(r.output.rfind("[MEDIUM]"), low);
  EXPECT_NE(r.output.find(" profile(s)\n\n"), std::string::npos);
}

TEST(SecurityCheckTool, CleanPhoneAndUntrustedPhone) {
  SimPhones phones;
  phones.minimal();
  RunResult r = phones.run_tool("security_check");
  ASSERT_EQ(r.status, 0) << r.output;
  // A clean phone prints a one-line summary of name, iOS version, app count and profile count,
  // then a single all-clear line.
  EXPECT_NE(r.output.find("=== Security check: No problems found ===\n  Test iPhone \u00b7 iOS 17.4 \u00b7 0 apps \u00b7 "
                          "0 profile(s)\n\n  \u2714 No profiles, device management, sideloaded apps or jailbreak tools "
                          "found.\n"),
            std::string::npos)
      << r.output;
  // Without --dest the record lands in the test home's reports folder with the "device_security_"
  // prefix.
  EXPECT_FALSE(testing::files_in(testing::test_home() / "reports", "device_security_").empty());

  phones.set_device("trusted", false);
  auto before = testing::files_in(testing::test_home() / "reports");
  RunResult refused = phones.run_tool("security_check", {"--job", "S2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("\u2718 Couldn't read the iPhone: " + std::string(kind_name(ErrorKind::not_trusted)) + ": "),
            std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("  Unlock it, tap Trust, and try again.\n"), std::string::npos);
  // A refused scan leaves the reports folder exactly as it was, with no partial record.
  EXPECT_EQ(testing::files_in(testing::test_home() / "reports"), before);
}

}  // namespace
}  // namespace kelvarn::device
