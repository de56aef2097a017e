// The security scan over one lockdown connection, its record in reports/ and the printed
// verdict. Nothing on the phone is changed.
#include "launcher/tool-args.h"
#include "tools/device/security-check.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "core/time-stamps.h"
#include "launcher/save-locations.h"
#include "tools/device/device-report.h"
#include "tools/device/device-services.h"

namespace kelvarn::device {
namespace fs = std::filesystem;

namespace {

// Returns fallback for a non-object, a missing or null key, or an empty text. Non-string values
// are given as their JSON text, e.g. the number 3 gives "3".
std::string str_or(const Json& obj, std::string_view key, std::string_view fallback) {
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string(fallback);
  std::string t = it->is_string() ? it->get<std::string>() : it->dump();
  return t.empty() ? std::string(fallback) : t;
}

// Only a real JSON boolean true counts; a string "true" or a number gives false.
bool is_true(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

Json value_or_null(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// Display name first, then bundle name, then the bundle identifier itself.
std::string app_name(const std::string& bundle, const Json& app) {
  return str_or(app, "CFBundleDisplayName", str_or(app, "CFBundleName", bundle));
}

Json finding_json(const Finding& f) { return Json{{"level", f.level}, {"title", f.title}, {"detail", f.detail}}; }

}  // namespace

// Rank from LEVELS; an unknown level ranks 0, the same as no finding in verdict.
int level_rank(std::string_view level) {
  for (const auto& l : LEVELS)
    if (l.name == level) return l.rank;
  return 0;
}

// Starts at low and each matching RISKY_PAYLOADS entry with a rank at least the current one
// replaces it, so among equal ranks the last match wins. An empty payload list stays low.
std::pair<std::string, std::string> rate_profile(const std::vector<std::string>& payload_types) {
  std::pair<std::string, std::string> rating{"low", "Configuration profile"};
  for (const auto& type : payload_types) {
    for (const auto& risky : RISKY_PAYLOADS) {
      if (risky.type == type && level_rank(risky.level) >= level_rank(rating.first))
        rating = {std::string(risky.level), std::string(risky.explanation)};
    }
  }
  return rating;
}

// Only the worst rank decides: 3, 2 and 1 map to the texts below, and no findings or only unknown
// levels give "No problems found".
std::string verdict(const std::vector<Finding>& findings) {
  int worst = 0;
  for (const auto& f : findings) worst = std::max(worst, level_rank(f.level));
  switch (worst) {
    case 3: return "Action needed";
    case 2: return "Check these items";
    case 1: return "Looks OK (minor notes)";
    default: return "No problems found";
  }
}

// Either flag is enough: ProfileValidated true, or a signer text starting with one of the
// developer or distribution prefixes.
bool outside_app_store(const Json& app) {
  if (is_true(app, "ProfileValidated")) return true;
  std::string signer = str_or(app, "SignerIdentity", "");
  for (std::string_view prefix : {"iPhone Distribution", "iPhone Developer", "Apple Development"})
    if (signer.starts_with(prefix)) return true;
  return false;
}

// Findings are added in a fixed order: passcode, Developer Mode, profiles, supervision, jailbreak
// tools, then apps from outside the App Store. DeviceError while reading profiles becomes a
// finding, but an error from all_values or apps leaves scan and is handled by the caller.
SecurityScan scan(Phone& phone) {
  SecurityScan out;
  auto& findings = out.findings;
  Json values = phone.all_values();
  if (!values.is_object()) values = Json::object();

  // Only an explicit false is reported; a missing or non-boolean value raises nothing.
  if (values.contains("PasswordProtected") && values["PasswordProtected"].is_boolean() &&
      !values["PasswordProtected"].get<bool>())
    findings.push_back({"medium", "No passcode",
                        "Anyone holding the iPhone can open it. Set one in Settings > Face ID & Passcode."});
  // Any exception from developer_mode is swallowed, so the scan goes on.
  try {
    if (phone.developer_mode())
      findings.push_back({"medium", "Developer Mode is ON",
                          "Lets unchecked apps run. Turn it off in Settings > Privacy & Security unless it's needed."});
  } catch (const std::exception&) {
    // Older iOS has no Developer Mode to report.
  }

  Json profiles = Json::array();
  Json supervision;
  std::unique_ptr<ProfileService> service;
  try {
    service = phone.profiles();
    Json list = service->profile_list();
    // A list without ProfileMetadata is treated as an empty object: no profiles and no findings.
    const Json& metadata = list.contains("ProfileMetadata") ? list["ProfileMetadata"] : Json::object();
    if (metadata.is_object()) {
      for (const auto& [id, meta] : metadata.items()) {
        Json p = Json::object();
        p["id"] = id;
        p["name"] = str_or(meta, "PayloadDisplayName", id);
        p["org"] = str_or(meta, "PayloadOrganization", "");
        p["removable"] = !is_true(meta, "PayloadRemovalDisallowed");
        std::vector<std::string> types;
        if (meta.is_object() && meta.contains("PayloadContent") && meta["PayloadContent"].is_array()) {
          for (const auto& entry : meta["PayloadContent"])
            if (entry.is_object()) types.push_back(str_or(entry, "PayloadType", ""));
        }
        p["payloads"] = types;
        auto [level, explanation] = rate_profile(types);
        // E.g. "Profile: Mail (Acme)"; the organisation part is left out when it is empty.
        std::string title = "Profile: " + p["name"].get<std::string>();
        if (!p["org"].get<std::string>().empty()) title += " (" + p["org"].get<std::string>() + ")";
        std::string detail = explanation;
        if (!p["removable"].get<bool>()) detail += " \u00b7 cannot be removed by the user";
        detail += ". Check it in Settings > General > VPN & Device Management.";
        findings.push_back({level, title, detail});
        profiles.push_back(std::move(p));
      }
    }
  } catch (const DeviceError& e) {
    findings.push_back({"low", "Profiles couldn't be read",
                        std::string(e.kind_name()) + " - unlock the iPhone and try again."});
    // Resetting the service skips the supervision query that follows.
    service.reset();
  }
  if (service) {
    try {
      Json cloud = service->cloud_configuration();
      if (is_true(cloud, "IsSupervised")) {
        // high when the management cannot be removed, otherwise medium.
        findings.push_back({is_true(cloud, "IsMDMUnremovable") ? "high" : "medium",
                            "iPhone is supervised (managed by an organisation)",
                            "Organisation: " + str_or(cloud, "OrganizationName", "unknown") +
                                ". Supervised iPhones can be monitored and restricted."});
      }
      // Filled only after cloud_configuration succeeds; otherwise it stays null and the record has
      // no supervision key.
      supervision = Json::object();
      for (std::string_view key : {"IsSupervised", "IsMDMUnremovable", "OrganizationName", "ConfigurationWasApplied"})
        supervision[std::string(key)] = value_or_null(cloud, key);
    } catch (const std::exception&) {
      // Supervision is reported only when the phone tells it.
    }
  }

  // Browses all app types, so jailbreak tools are matched among every app.
  Json apps = phone.apps()->browse(AppType::any, false);
  Json outside = Json::array();
  Json jailbreak = Json::array();
  int apps_total = 0;
  if (apps.is_object()) {
    for (const auto& [bundle, app] : apps.items()) {
      std::string name = app_name(bundle, app);
      // Only apps of type User are counted and can be listed as outside the App Store.
      if (str_or(app, "ApplicationType", "") == "User") ++apps_total;
      for (const auto& [id, what] : JAILBREAK_APPS) {
        if (id != bundle) continue;
        jailbreak.push_back(Json{{"bundle", bundle}, {"name", name}, {"what", what}});
        findings.push_back({"high", "Jailbreak / sideload tool: " + name,
                            std::string(what) + ". Jailbroken iPhones lose Apple's security protections."});
      }
      if (outside_app_store(app) && str_or(app, "ApplicationType", "") == "User")
        outside.push_back(Json{{"bundle", bundle}, {"name", name}, {"version", value_or_null(app, "CFBundleShortVersionString")}});
    }
  }
  // Added after the app loop, so these findings follow all jailbreak findings.
  for (const auto& app : outside)
    findings.push_back({"medium", "App installed outside the App Store: " + app["name"].get<std::string>(),
                        "Installed with a developer or company certificate (not reviewed by Apple). Fine for work apps "
                        "you know - otherwise remove it: Settings > General > VPN & Device Management."});

  Json& r = out.record;
  r = Json::object();
  r["device"] = Json{{"name", value_or_null(values, "DeviceName")},
                     {"model", value_or_null(values, "ProductType")},
                     {"ios", value_or_null(values, "ProductVersion")},
                     {"serial", value_or_null(values, "SerialNumber")}};
  r["findings"] = Json::array();
  for (const auto& f : findings) r["findings"].push_back(finding_json(f));
  r["profiles"] = profiles;
  r["apps_outside_store"] = outside;
  r["jailbreak"] = jailbreak;
  if (!supervision.is_null()) r["supervision"] = supervision;
  r["apps_total"] = apps_total;
  r["verdict"] = verdict(findings);
  return out;
}

// Returns 1 when the phone cannot be read and nothing is saved, otherwise 0 after saving. Errors
// while writing the report are not caught here.
int run_security_check(const std::vector<std::string>& args) {
  CLI::App app{"Security check", "security_check"};
  std::string job, dest;
  app.add_option("--job", job, "Job / ticket number");
  app.add_option("--dest", dest, "Destination folder or USB drive (default: reports/)");
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;
  std::cout << "\nChecking the iPhone's profiles, device management, apps and security settings (nothing is "
               "changed)...\n"
            << std::endl;
  SecurityScan result;
  try {
    auto phone = make_device_services()->open_phone();
    result = scan(*phone);
  } catch (const std::exception& e) {
    std::cout << "\u2718 Couldn't read the iPhone: " << describe_error(e) << "\n"
              << "  Unlock it, tap Trust, and try again." << std::endl;
    return 1;
  }
  Json& r = result.record;
  r["job"] = job.empty() ? Json(nullptr) : Json(job);
  r["date"] = iso_local();
  // E.g. job 1234 gives 1234_security_<stamp>.json; without a job the name starts with "device".
  fs::path path = base_dir(dest, "reports") / ((job.empty() ? std::string("device") : job) + "_security_" + stamp_minute() + ".json");
  fs::create_directories(path.parent_path());
  write_json_file(path, r);

  // Strings are printed unquoted, null as "?", and anything else as JSON text.
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? std::string("?") : v.dump(); };
  std::cout << "=== Security check: " << r["verdict"].get<std::string>() << " ===\n"
            << "  " << text(r["device"]["name"]) << " \u00b7 iOS " << text(r["device"]["ios"]) << " \u00b7 "
            << r["apps_total"].get<int>() << " apps \u00b7 " << r["profiles"].size() << " profile(s)\n\n";
  if (result.findings.empty()) {
    std::cout << "  \u2714 No profiles, device management, sideloaded apps or jailbreak tools found.\n";
  } else {
    // stable_sort orders highest rank first while keeping scan order within a level.
    auto ordered = result.findings;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Finding& a, const Finding& b) { return level_rank(a.level) > level_rank(b.level); });
    for (const auto& f : ordered) {
      int rank = level_rank(f.level);
      // high gets a cross, medium an exclamation mark, and lower or unknown levels a dot.
      std::string_view mark = rank == 3 ? "\u2718" : rank == 2 ? "!" : "\u00b7";
      std::string upper = f.level;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::cout << "  " << mark << " [" << upper << "] " << f.title << "\n";
      if (!f.detail.empty()) std::cout << "      " << f.detail << "\n";
    }
  }
  std::cout << "\n  Note: this checks for common risks. It is not a test for government-grade spyware (e.g. Pegasus) -\n"
            << "  for that use Amnesty International's free Mobile Verification Toolkit (MVT).\n\n"
            << "  Saved: " << path.string() << std::endl;
  return 0;
}

}  // namespace kelvarn::device
