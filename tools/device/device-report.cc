// Reading the phone for the device check and turning the readings into the summary.
// `summarise` is pure so the Home view, the customer report and every tool header agree
// on the same labels and the same rounding.
#include "tools/device/device-report.h"
#include "tools/report/shop-profile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>

#include "core/process.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/child-commands.h"
#include "launcher/data-folder.h"
#include "launcher/tool-registry.h"
#include "tools/device/device-services.h"

namespace kelvarn::device {
namespace {

// Missing keys and non-object maps return a reference to one static null Json, so calls can be
// chained, as in field(field(info, "NonVolatileRAM"), key), and the reference stays valid after
// the call.
const Json& field(const Json& map, std::string_view key) {
  static const Json none;
  if (!map.is_object()) return none;
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// Not missing, not empty, not zero.
bool present(const Json& v) {
  // Unlike text_or, a zero or false counts as absent here.
  if (v.is_null()) return false;
  // Json::empty() is false for every string, so texts are measured themselves.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_boolean()) return v.get<bool>();
  return true;
}

// Strings are returned unchanged. A whole float loses its decimal part (12.0 gives "12"), while
// 12.5, an infinite value or anything of 1e15 or more goes through dump. Integers and booleans
// also use dump: 5 gives "5" and true gives "true".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  }
  return v.dump();
}

// The text, or `fallback` when the value is missing or empty.
std::string text_or(const Json& v, std::string_view fallback) {
  // Only null and the empty string take the fallback; 0 and false still go through text_of.
  if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return std::string(fallback);
  return text_of(v);
}

// Only a real boolean true counts; the string "true" or the number 1 gives false.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The form byte data takes in the readings: an object whose single key is "$hex", holding a
// string.
bool is_bytes(const Json& v) { return v.is_object() && v.size() == 1 && v.contains("$hex") && v["$hex"].is_string(); }

// Reads the digits in pairs and stops at the first pair holding a non-hex character. An odd final
// digit is ignored, so 5 digits give 2 bytes.
std::string bytes_of(const Json& v) {
  const std::string hex = v["$hex"].get<std::string>();
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Rounds to one decimal place: 123.456 gives "123.5".
std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Uses local time through POSIX localtime_r, formatted as day/month/year hours:minutes.
std::string day_month_year_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &tm);
  return buf;
}

}  // namespace

// A DeviceError keeps its own kind-and-message wording; anything else gets the prefix "Error: ".
std::string describe_error(const std::exception& e) {
  if (auto* d = dynamic_cast<const DeviceError*>(&e)) return d->describe();
  return std::string("Error: ") + e.what();
}

// Works byte by byte: everything other than ASCII letters, digits, '-' and '_' becomes '_', so
// "iPhone 15/Pro" gives "iPhone_15_Pro" and a two-byte UTF-8 letter gives "__". An empty text
// gives "_" so a label is never empty.
std::string file_label(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '-' && c != '_')
      c = '_';
  return out.empty() ? std::string("_") : out;
}

// A missing label gives an empty string; non-string values such as the numeric "Battery cycles"
// are dumped.
std::string summary_text(const Json& summary, std::string_view label) {
  const Json& v = field(summary, label);
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A linear search of MODEL_NAMES; an unknown type gives nullopt, and summarise then shows the type
// itself.
std::optional<std::string_view> model_name(std::string_view product_type) {
  for (const auto& [type, name] : MODEL_NAMES)
    if (type == product_type) return name;
  return std::nullopt;
}

// Byte values are decoded, invalid UTF-8 is replaced, and leading and trailing NUL bytes are
// trimmed. All-NUL bytes give an empty string, which differs from the nullopt returned for a
// missing value.
std::optional<std::string> nv_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (is_bytes(value)) {
    std::string text = utf8_replace_invalid(bytes_of(value));
    std::size_t b = text.find_first_not_of('\0');
    if (b == std::string::npos) return std::string();
    std::size_t e = text.find_last_not_of('\0');
    return text.substr(b, e - b + 1);
  }
  return text_of(value);
}

// Converts bytes to decimal GB and returns the first entry of MARKETED_SIZES_GB that the size is
// at most 2% above. For example, 127.9e9 bytes is 127.9, which fits a 128 entry. A size above
// every entry is rounded to the nearest whole GB.
std::string storage_text(double capacity_bytes) {
  double size = capacity_bytes / 1e9;
  for (int m : MARKETED_SIZES_GB)
    if (size <= m * 1.02) return std::to_string(m) + " GB";
  return std::to_string(static_cast<long long>(std::nearbyint(size))) + " GB";
}

Json summarise(const Readings& readings) {
  const Json& info = readings.info;
  const Json& disk = readings.disk;
  const Json& bat = readings.battery;
  Json s = Json::object();

  std::string type = text_or(field(info, "ProductType"), "?");
  auto name = model_name(type);
  // An unknown type shows as itself twice, "iPhone99,1 (iPhone99,1)"; a missing type shows "?
  // (?)".
  s["Model"] = std::string(name ? *name : type) + " (" + type + ")";
  const Json& model_number = field(info, "ModelNumber");
  // RegionInfo is appended directly with no separator, and a missing region adds nothing. A zero
  // or empty model number gives "Unknown".
  s["Part number"] = present(model_number) ? text_of(model_number) + text_or(field(info, "RegionInfo"), "") : "Unknown";
  s["iOS"] = text_or(field(info, "ProductVersion"), "?") + " (build " + text_or(field(info, "BuildVersion"), "?") + ")";
  s["Serial"] = text_or(field(info, "SerialNumber"), "Unknown");
  s["IMEI"] = text_or(field(info, "InternationalMobileEquipmentIdentity"), "N/A");
  s["IMEI 2"] = text_or(field(info, "InternationalMobileEquipmentIdentity2"), "N/A");
  s["Activation"] = text_or(field(info, "ActivationState"), "Unknown");
  {
    const Json& sim = field(info, "SIMStatus");
    if (sim.is_null() || (sim.is_string() && sim.get<std::string>().empty())) {
      s["SIM"] = "Unknown";
    } else {
      std::string t = text_of(sim);
      static constexpr std::string_view prefix = "kCTSIMSupportSIMStatus";
      // Removes every copy of the prefix. The search restarts at p because the erase shifts the
      // rest left, so "kCTSIMSupportSIMStatusReady" becomes "Ready".
      for (auto p = t.find(prefix); p != std::string::npos; p = t.find(prefix, p)) t.erase(p, prefix.size());
      s["SIM"] = t;
    }
  }
  s["Passcode set"] = is_true(field(info, "PasswordProtected")) ? "Yes" : "No";
  {
    const Json& nvram = field(info, "NonVolatileRAM");
    // A missing flag gives "Unknown". Only the exact text "YES" means ON, and the masked account
    // is appended when it is not empty. Any other value, including an empty one, gives "OFF".
    auto locked = nv_text(field(nvram, "fm-activation-locked"));
    if (!locked) {
      s["Find My"] = "Unknown";
    } else if (*locked == "YES") {
      auto account = nv_text(field(nvram, "fm-account-masked"));
      s["Find My"] = account && !account->empty() ? "ON (Activation Lock) - " + *account : "ON (Activation Lock)";
    } else {
      s["Find My"] = "OFF";
    }
  }

  const Json& total = field(disk, "TotalDiskCapacity");
  // Storage needs a non-zero number. "Storage used" is added only when storage is shown and both
  // data values are numbers: a capacity of 120e9 with 40e9 free gives "80.0 GB used, 40.0 GB
  // free".
  bool storage = present(total) && total.is_number();
  s["Storage"] = storage ? storage_text(total.get<double>()) : "Not available";
  const Json& data_cap = field(disk, "TotalDataCapacity");
  const Json& data_free = field(disk, "TotalDataAvailable");
  if (storage && present(data_cap) && data_cap.is_number() && data_free.is_number()) {
    double used = data_cap.get<double>() - data_free.get<double>();
    s["Storage used"] = one_decimal(used / 1e9) + " GB used, " + one_decimal(data_free.get<double>() / 1e9) + " GB free";
  }

  const Json& bd = field(bat, "BatteryData");
  const Json& design = field(bd, "DesignCapacity");
  // Full charge prefers NominalChargeCapacity and falls back to AppleRawMaxCapacity when that is
  // missing or zero.
  const Json* full = &field(bd, "NominalChargeCapacity");
  if (!present(*full)) full = &field(bd, "AppleRawMaxCapacity");
  if (present(design) && design.is_number() && present(*full) && full->is_number()) {
    // Python's round(): halves go to the even neighbour, which nearbyint does in the
    // default rounding mode.
    auto p = static_cast<long long>(std::nearbyint(full->get<double>() / design.get<double>() * 100));
    // The shown value is capped at 100, with the raw figure added above that. 3400 against a
    // design of 3200 is 106.25, rounded to 106, and shows "100% (raw 106%)"; 2890 against 3200 is
    // 90.3 and shows "90%".
    long long shown = p < 100 ? p : 100;
    std::string health = std::to_string(shown) + "%";
    if (p > 100) health += " (raw " + std::to_string(p) + "%)";
    s["Battery health"] = health;
    s["Battery capacity"] = text_of(*full) + " / " + text_of(design) + " mAh (design)";
  } else {
    s["Battery health"] = "Not available";
  }
  const Json& cycles = field(bat, "CycleCount");
  // A numeric count stays a number in the saved summary; null gives "Unknown", and other values
  // are stored as text.
  s["Battery cycles"] = cycles.is_number() ? cycles : Json(cycles.is_null() ? "Unknown" : text_of(cycles));
  const Json& charge = field(bat, "CurrentCapacity");
  // A missing charge shows "?%".
  s["Charge level"] = (charge.is_null() ? std::string("?") : text_of(charge)) + "%";
  s["Charging"] = is_true(field(bat, "IsCharging")) ? "Yes" : "No";
  return s;
}

// Runs the device command line as a child process with `args` appended and strips trailing
// whitespace from its output. A non-zero status becomes a failed DeviceError carrying the status
// and the last output line, such as the "<kind>: <message>" line that device_cli_main writes.
Json run_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = pmd_cmd();
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_capture(argv);
  std::string out = r.output;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  if (r.status != 0) {
    std::string last = out.substr(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1);
    throw DeviceError(ErrorKind::failed, "the device command line ended with status " + std::to_string(r.status) +
                                             (last.empty() ? std::string() : ": " + last));
  }
  // Parses without throwing; invalid text comes back as a discarded value.
  Json parsed = Json::parse(out, nullptr, false);
  if (parsed.is_discarded()) {
    // Standard error shares the pipe: a warning line before the JSON must not hide it.
    auto brace = out.find("\n{");
    // Retries once, starting from the first line that begins with '{'.
    if (brace != std::string::npos) parsed = Json::parse(out.substr(brace + 1), nullptr, false);
  }
  if (parsed.is_discarded()) throw DeviceError(ErrorKind::failed, "the device command line did not answer in JSON");
  return parsed;
}

// Each reading is tried on its own; a failure is stored under its source key ("api", "info",
// "disk" or "battery") and the remaining readings continue.
Readings collect() {
  Readings r;
  // The battery comes from its own device command line; it runs while the phone's values
  // are read here, so the two waits on the phone overlap.
  auto battery = std::async(std::launch::async, [] { return run_cli({"diagnostics", "battery", "single"}); });
  // The phone stays open past the info read because the disk query below uses it.
  std::unique_ptr<Phone> phone;
  try {
    auto services = make_device_services();
    phone = services->open_phone();
    r.info = phone->all_values();
  } catch (const std::exception& e) {
    r.errors["api"] = describe_error(e);
  }
  // Falls back to the child's `lockdown info` when the direct read failed or gave an empty result.
  // Resetting info to null first means a failed fallback leaves it null.
  if (!present(r.info)) {
    r.info = nullptr;
    try {
      r.info = run_cli({"lockdown", "info"});
    } catch (const std::exception& e) {
      r.errors["info"] = describe_error(e);
    }
  }
  // The disk reading needs the phone opened here, so a run served only by the fallback has no
  // storage figures.
  if (phone) {
    try {
      r.disk = phone->domain_value("com.apple.disk_usage");
    } catch (const std::exception& e) {
      r.errors["disk"] = describe_error(e);
    }
  }
  try {
    // get() waits for the child and rethrows any exception from the task, so a battery failure
    // lands in errors like the others.
    r.battery = battery.get();
  } catch (const std::exception& e) {
    r.errors["battery"] = describe_error(e);
  }
  return r;
}

namespace {

// Byte objects become their lowercase hex string at any depth, so the saved raw readings hold
// plain strings; every other value is kept unchanged.
Json saved_value(const Json& v) {
  if (is_bytes(v)) {
    std::string hex = v["$hex"].get<std::string>();
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, item] : v.items()) out[k] = saved_value(item);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(saved_value(item));
    return out;
  }
  return v;
}

}  // namespace

Json readings_json(const Readings& readings) {
  Json raw = Json::object();
  raw["info"] = saved_value(readings.info);
  raw["disk"] = saved_value(readings.disk);
  raw["battery"] = saved_value(readings.battery);
  raw["errors"] = readings.errors;
  return raw;
}

// Takes no options: any argument prints the usage and returns 2. Without phone info it lists the
// gathered errors and returns 1.
int run_device_report(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cout << "usage: device_report (it takes no options)" << std::endl;
    return 2;
  }
  Readings r = collect();
  if (!present(r.info)) {
    std::cout << "No iPhone found. Plug it in, unlock it, tap Trust, and try again." << std::endl;
    for (const auto& [source, text] : r.errors.items())
      std::cout << "  [" << source << "] " << text.get<std::string>() << std::endl;
    return 1;
  }
  Json summary = summarise(r);
  std::cout << "\n=== " << report::load_shop_profile().name << " - Device Report ===\n"
            << "Date: " << day_month_year_time() << "\n"
            << std::endl;
  // Labels are padded to the longest one so that the colons line up.
  std::size_t width = 0;
  for (const auto& [label, value] : summary.items()) width = std::max(width, label.size());
  for (const auto& [label, value] : summary.items()) {
    std::string padded = label;
    padded.resize(width, ' ');
    std::cout << padded << " : " << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
  }
  std::cout.flush();
  if (!r.errors.empty()) {
    std::cout << "\nNotes (some data could not be read):\n";
    for (const auto& [source, text] : r.errors.items())
      std::cout << "  [" << source << "] " << text.get<std::string>() << "\n";
    std::cout.flush();
  }
  // Serial is always a string here, "Unknown" when it is missing. A '/' is replaced so the serial
  // cannot add a folder to the report path, which becomes reports/<serial>_<stamp>.json.
  std::string serial = summary["Serial"].get<std::string>();
  for (char& c : serial)
    if (c == '/') c = '_';
  std::filesystem::path path = here() / "reports" / (serial + "_" + stamp_second() + ".json");
  Json record = Json::object();
  record["summary"] = summary;
  record["raw"] = readings_json(r);
  write_json_file(path, record);
  std::cout << "\nSaved: " << path.string() << std::endl;
  return 0;
}

}  // namespace kelvarn::device
