// The security check: a read-only scan for what lets someone else watch or control an
// iPhone (profiles, supervision, apps from outside the App Store, jailbreak and
// sideloading tools, Developer Mode, no passcode), with a verdict by the worst finding.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json-io.h"

namespace kelvarn::device {

class Phone;

struct Level {
  std::string_view name;
  int rank;
};
inline constexpr std::array<Level, 4> LEVELS = {{{"high", 3}, {"medium", 2}, {"low", 1}, {"ok", 0}}};
[[nodiscard]] int level_rank(std::string_view level);

struct RiskyPayload {
  std::string_view type;
  std::string_view level;
  std::string_view explanation;
};
inline constexpr std::array<RiskyPayload, 8> RISKY_PAYLOADS = {{
    {"com.apple.security.root", "high", "Root certificate - can read this iPhone's encrypted web traffic"},
    {"com.apple.mdm", "high", "Device management (MDM) - an organisation can control this iPhone"},
    {"com.apple.vpn.managed", "medium", "VPN - internet traffic goes through someone else's server"},
    {"com.apple.proxy.http.global", "high", "Global proxy - all web traffic goes through another server"},
    {"com.apple.webcontent-filter", "medium", "Web filter - websites visited can be monitored or blocked"},
    {"com.apple.dnsSettings.managed", "medium", "Custom DNS - website lookups go to another server"},
    {"com.apple.security.pkcs12", "low", "Identity certificate"},
    {"com.apple.applicationaccess", "low", "Restrictions profile"},
}};

// Bundle identifier -> what the app is. The identifiers are the apps' own published ones.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> JAILBREAK_APPS = {{
    {"com.saurik.Cydia", "Cydia (jailbreak app store)"},
    {"org.coolstar.SileoStore", "Sileo (jailbreak app store)"},
    {"xyz.willy.Zebra", "Zebra (jailbreak app store)"},
    {"com.opa334.TrollStore", "TrollStore (permanent sideloading)"},
    {"com.opa334.Dopamine", "Dopamine (jailbreak)"},
    {"com.palera1n.palera1nLoader", "palera1n (jailbreak)"},
    {"kr.xsf1re.vnodebypass", "vnodebypass (jailbreak hiding)"},
    {"science.xnu.undecimus", "unc0ver (jailbreak)"},
    {"com.electrateam.chimera", "Chimera (jailbreak)"},
    {"de.pinauten.Fugu15", "Fugu15 (jailbreak)"},
    {"com.rileytestut.AltStore", "AltStore (sideloading)"},
    {"com.SideStore.SideStore", "SideStore (sideloading)"},
    {"com.cokepokes.AppStorePlusPlus", "AppStore++ (tweaked store)"},
    {"com.tigisoftware.Filza", "Filza (root file manager)"},
}};

struct Finding {
  std::string level;
  std::string title;
  std::string detail;
};

// A profile's level and explanation: low "Configuration profile", raised by each known
// payload type whose level is at least the current one (among equals the last wins).
[[nodiscard]] std::pair<std::string, std::string> rate_profile(const std::vector<std::string>& payload_types);

// "Action needed", "Check these items", "Looks OK (minor notes)" or "No problems found".
[[nodiscard]] std::string verdict(const std::vector<Finding>& findings);

// True when the app was installed with a developer or company certificate.
[[nodiscard]] bool outside_app_store(const Json& app);

struct SecurityScan {
  Json record;  // device, findings, profiles, apps_outside_store, jailbreak, [supervision], apps_total, verdict
  std::vector<Finding> findings;
};

// Reads the phone; throws DeviceError when it cannot be read (the app list included).
[[nodiscard]] SecurityScan scan(Phone& phone);

int run_security_check(const std::vector<std::string>& args);

}  // namespace kelvarn::device
