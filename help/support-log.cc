/*
 * Builds the support log archive and cleans its text first. component_versions and system_info
 * describe the build, the computer and a connected phone, with the phone's identifying fields
 * masked. scrub_for_support first masks the connected phone's own identifiers, then text that
 * looks like labelled serials, UDIDs or IMEIs, and then runs mask_secrets on each line. make_log
 * reserves a fresh ZIP in the support folder and adds the scrubbed app_errors.log,
 * system_info.json and the most recent task logs. It deletes the ZIP again if any step fails.
 */
#include "help/support-log.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/app-version.h"
#include "core/files.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "help/support-files.h"
#include "help/task-log.h"
#include "launcher/data-folder.h"

#ifndef KELVARN_IMOBILEDEVICE_VERSION
// Used when the build does not define the library's version.
#define KELVARN_IMOBILEDEVICE_VERSION "unknown"
#endif

namespace kelvarn::help {
namespace fs = std::filesystem;

namespace {

// The labels of the phone summary that identify the phone or its owner.
constexpr const char* IDENTIFYING[] = {"Serial", "IMEI", "IMEI 2", "Phone number", "UDID"};

// A program on PATH, if there is one.
std::optional<fs::path> on_path(const std::string& name) {
  // An unset PATH finds nothing. Empty components, such as "::" or a trailing ":", are skipped
  // rather than taken as the current folder, and the first executable match wins. The condition
  // start <= size lets the last component, which has no ':' after it, be tried.
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string all(path);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    fs::path p = fs::path(all.substr(start, end - start)) / name;
    if (end > start && ::access(p.c_str(), X_OK) == 0) return p;
    start = end + 1;
  }
  return std::nullopt;
}

// The first line a program prints for --version, waiting at most a few seconds.
std::string version_of(const fs::path& exe) {
  // Collects output for at most 5 seconds or about 4 KiB, in 200 ms reads, and stops early when
  // read_some gives nothing. A child still running is killed. Both an exception and an empty first
  // line give "installed", so a version check never fails the log.
  try {
    ChildProcess child({exe.string(), "--version"});
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && out.size() < 4096) {
      auto got = child.read_some(std::chrono::milliseconds(200));
      if (!got) break;
      out += *got;
    }
    if (!child.poll()) child.kill();
    child.wait();
    std::string line = out.substr(0, out.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line.empty() ? "installed" : utf8_replace_invalid(line);
  } catch (const std::exception&) {
    return "installed";
  }
}

// 0 gives the system name, 1 the release, 2 the version, and any other value the machine.
std::string uname_part(int which) {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  switch (which) {
    case 0: return u.sysname;
    case 1: return u.release;
    case 2: return u.version;
    default: return u.machine;
  }
}

const Regex& udid_like() {
  // 40 hexadecimal characters (older phones), or 8-16 hexadecimal with a dash (newer).
  static const Regex re(R"(\b(?:[0-9A-Fa-f]{40}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16})\b)");
  return re;
}
const Regex& imei_like() {
  // Exactly 15 digits; the lookarounds stop it matching inside a longer run of digits.
  static const Regex re(R"((?<![0-9])[0-9]{15}(?![0-9]))");
  return re;
}
const Regex& labelled_serial() {
  // Group 1 is the label, group 2 the separator and group 3 the value. Only the value is masked,
  // so "Serial Number: ABC12345" becomes "Serial Number: ABC…45".
  static const Regex re(R"((serial(?:\s*number)?|udid|imei\s*2?|phone\s*number|ecid)(\s*[:=]\s*)(\S+))",
                        RegexOptions{.ignore_case = true});
  return re;
}

// Every match of `re` replaced by its masked form; `group` is the part to mask.
std::string mask_matches(const Regex& re, std::string_view text, size_t group) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto m = re.find(text, pos);
    if (!m) break;
    std::string whole = m->group(0);
    std::string part = m->group(group);
    // The part is found inside the whole match, so the text around it, such as the label and
    // separator, is copied unchanged.
    size_t at = whole.rfind(part);
    out.append(text.substr(pos, m->begin - pos));
    out += whole.substr(0, at) + mask_identifier(part) + whole.substr(at + part.size());
    // A zero-length match would find the same spot forever, so the scan moves one byte on and
    // copies that byte itself.
    pos = m->end > m->begin ? m->end : m->end + 1;
    if (m->end == m->begin && m->begin < text.size()) out += text[m->begin];
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // masked a second time.
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) text.replace(p, from.size(), to);
}

}  // namespace

ComponentVersions component_versions() {
  ComponentVersions v;
  v.device_services = std::string("libimobiledevice ") + KELVARN_IMOBILEDEVICE_VERSION;
  v.backup_reader = "built in " + std::string(APP_VERSION);
  auto exe = on_path("icloudpd");
  v.icloud_downloader = exe ? version_of(*exe) : "not installed";
  return v;
}

// These two placeholder values are not identifiers and stay readable.
std::string mask_identifier(std::string_view value) {
  if (value == "Unknown" || value == "N/A") return std::string(value);
  // By characters, so a multi-byte letter is never cut.
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < value.size();) {
    size_t n = 1;
    while (i + n < value.size() && (static_cast<unsigned char>(value[i + n]) & 0xC0) == 0x80) ++n;
    chars.push_back(value.substr(i, n));
    i += n;
  }
  // Five characters or fewer are hidden entirely. Longer values keep the first three and last two
  // characters, so "ABC12345" gives "ABC…45".
  if (chars.size() <= 5) return "…";
  std::string out;
  for (size_t i = 0; i < 3; ++i) out += chars[i];
  out += "…";
  for (size_t i = chars.size() - 2; i < chars.size(); ++i) out += chars[i];
  return out;
}

// The system name and release, separated by a space.
std::string computer_line() { return uname_part(0) + " " + uname_part(1); }

std::string machine_name() {
  char buf[256] = {};
  // Passing one byte less than the buffer leaves its last byte zero, so the name ends even when
  // gethostname truncates it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  std::string name = utf8_replace_invalid(buf);
  // At most 60 characters, never cutting one in half.
  size_t count = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    // count++ == 60 is true at the start of the 61st character, so cutting there keeps exactly 60
    // whole characters.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 && count++ == 60) return name.substr(0, i);
  }
  return name;
}

Json system_info(const fs::path& data_dir, const Json& device, const ComponentVersions& versions) {
  Json info;
  info["app_version"] = APP_VERSION;
  info["time"] = iso_local();
  info["os"] = uname_part(0) + " " + uname_part(1) + " (" + uname_part(2) + ")";
  info["machine"] = uname_part(3);
  info["frozen"] = frozen();
  info["folder"] = data_dir.string();
  std::error_code ec;
  auto space = fs::space(data_dir, ec);
  // Free space in units of 10^9 bytes, rounded to one decimal: 12,345,678,901 bytes gives 12.3.
  // The field is left out when the space cannot be read.
  if (!ec) info["free_space_gb"] = std::round(static_cast<double>(space.available) / 1e9 * 10) / 10;
  info["device_services"] = versions.device_services;
  info["backup_reader"] = versions.backup_reader;
  info["icloud_downloader"] = versions.icloud_downloader;
  const Json* summary = nullptr;
  // A phone counts only when the device is an object marked connected and its summary is an
  // object. The copy is masked, so the caller's device is left untouched.
  if (device.is_object() && device.value("connected", false) && device.contains("summary") && device["summary"].is_object())
    summary = &device["summary"];
  if (summary) {
    Json phone = *summary;
    for (const char* label : IDENTIFYING)
      if (phone.contains(label) && phone[label].is_string()) phone[label] = mask_identifier(phone[label].get<std::string>());
    info["iphone"] = phone;
  } else {
    info["iphone"] = "not connected";
  }
  return info;
}

std::string scrub_for_support(std::string_view text, const Json& device) {
  std::string out = utf8_replace_invalid(text);
  // The connected phone's own identifiers, wherever a tool printed them.
  if (device.is_object()) {
    std::vector<std::string> ids;
    if (device.contains("udid") && device["udid"].is_string()) ids.push_back(device["udid"].get<std::string>());
    if (device.contains("summary") && device["summary"].is_object())
      for (const char* label : IDENTIFYING) {
        auto it = device["summary"].find(label);
        if (it != device["summary"].end() && it->is_string()) ids.push_back(it->get<std::string>());
      }
    for (const auto& id : ids)
      if (id.size() > 5) replace_all(out, id, mask_identifier(id));
  }
  // Labelled values are masked before the bare UDID and IMEI patterns run, so those patterns only
  // see the masked form of a labelled value.
  out = mask_matches(labelled_serial(), out, 3);
  out = mask_matches(udid_like(), out, 0);
  out = mask_matches(imei_like(), out, 0);
  std::string masked;
  size_t start = 0;
  // Each line is masked on its own and its newline is put back; the condition start <= size also
  // handles a last line with no newline.
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    masked += mask_secrets(std::string_view(out).substr(start, end - start));
    if (end < out.size()) masked += '\n';
    start = end + 1;
  }
  return masked;
}

MadeFile make_log(const fs::path& data_dir, const Json& device, const ComponentVersions& versions, size_t recent) {
  fs::path logs = data_dir / "logs";
  fs::path file = unique_support_file(data_dir / "support", "Kelvarn_log_" + stamp_second(), ".zip");
  try {
    ZipWriter zip(file);
    fs::path errors = logs / "app_errors.log";
    if (fs::is_regular_file(errors)) zip.add("app_errors.log", scrub_for_support(read_file(errors), device));
    zip.add("system_info.json", dump_json(system_info(data_dir, device, versions)));
    std::vector<fs::path> all = task_logs(logs);
    // Only the last `recent` entries of task_logs' list go in. For example, 12 logs with recent 5
    // add entries 7 to 11, and a recent of 0 adds none.
    size_t first = all.size() > recent ? all.size() - recent : 0;
    for (size_t i = first; i < all.size(); ++i)
      zip.add("activity/" + all[i].filename().string(), scrub_for_support(read_file(all[i]), device));
    if (all.empty()) zip.add("activity/none.txt", "No jobs have been run since logging was added.");
    zip.close();
  } catch (...) {
    std::error_code ec;
    fs::remove(file, ec);
    throw;
  }
  // The size is read after close(), so it is the finished archive's size.
  return {file, fs::file_size(file)};
}

}  // namespace kelvarn::help
