// Panic logs: reading them off the phone, matching them against the repair-bench table,
// and the record and page the job summary and the customer report show.
#include "launcher/tool-args.h"
#include "tools/device/panic-logs.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "core/files.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/save-locations.h"
#include "tools/device/device-report.h"
#include "tools/device/device-services.h"

namespace kelvarn::device {
namespace fs = std::filesystem;

// Rows are tried from top to bottom, and the first pattern found wins. The specific missing-sensor
// rows (mic1, prs0, TG0B/TG0V, TP…) must therefore stay above the catch-all "Missing sensor(s):"
// row, and narrow patterns must stay above broad ones such as "kernel panic". Each row's index
// also selects its compiled regex, so rows may be reordered or added only as whole rows.
const std::vector<PanicRule> RULES = {
    {R"(Missing sensor\(s\):[^\n]*\bmic1\b)", "Microphone 1 - usually the charging-port flex",
     "The phone can't find the bottom microphone. Most often a faulty/aftermarket charging-port flex."},
    {R"(Missing sensor\(s\):[^\n]*\bmic2\b)", "Microphone 2 - power/volume or front flex (model dependent)",
     "The phone can't find the second microphone. Check the flex that carries it on this model."},
    {R"(Missing sensor\(s\):[^\n]*\bprs0\b)", "Barometer - usually the charging-port flex",
     "Pressure sensor missing. On most models it sits on the charging-port flex."},
    {R"(Missing sensor\(s\):[^\n]*\bTG0[BV]\b)", "Battery temperature sensor - battery or battery connector",
     "The battery's thermal sensor isn't reporting. Check the battery, its connector and any battery flex."},
    {R"(Missing sensor\(s\):[^\n]*\bTP\w+\b)", "Thermal sensor - check flex cables",
     "A temperature sensor is missing. Re-seat and inspect flex cables near the board."},
    {R"(Missing sensor\(s\):)", "A sensor is missing - check the flex named in the log",
     "iOS restarts every few minutes when a required sensor doesn't answer."},
    {R"(no successful checkins from thermalmonitord)", "Thermal sensor / charging-port or battery flex",
     "The thermal monitor kept failing - usually a missing sensor on a flex (often charging port or battery)."},
    {R"(SEP (?:ROM )?Panic|SEP panic|sep.*panic)", "Secure Enclave - logic board (Face ID / Touch ID)",
     "The security chip crashed. Can follow Face ID/Touch ID or board damage; often needs board-level repair."},
    {R"(\bANS2?\b|NVMe|\bNAND\b|\bnand\b|\bASP\b|AppleANS)", "Storage (NAND) - logic board",
     "The storage controller failed. Usually a board/NAND fault, sometimes fixed by an iOS restore."},
    {R"(\bAOP\b.*panic|AOP PANIC|AOP panic)", "Always-on processor - sensors / power-button flex",
     "The sensor co-processor crashed. Check proximity/front sensors and the power/volume flex."},
    {R"(DCP|AppleCLCD|display.*panic)", "Display / screen connector",
     "The display controller crashed. Check the screen, its connector, or an aftermarket screen."},
    {R"(Tristar|Hydra|AppleSN2400|USB.*charg)", "Charging IC / charging port",
     "The charging chip reported a problem. Check the charging port, cable and charging IC."},
    {R"([Bb]aseband|\bBB\b|Mav\d|cellular|AppleBaseband)", "Baseband (modem) - logic board",
     "The mobile-network chip crashed. Often board-level (baseband)."},
    {R"(wifid|AppleBCMWLAN|WLAN|bluetoothd)", "Wi-Fi / Bluetooth chip",
     "The Wi-Fi/Bluetooth chip stopped answering. Can be the chip (board) or its antenna/flex."},
    {R"([Cc]amera|\bISP\b|AppleH\d+CamIn)", "Camera module",
     "The camera processor crashed. Try a known-good camera module."},
    {R"([Bb]attery|gas ?gauge)", "Battery", "The battery or its gauge reported a fault. Try a known-good battery."},
    {R"(\bPMU\b|AppleARMPMU|\bpmu\b)", "Power management - logic board",
     "The power-management chip reported a fault. Usually board-level."},
    {R"(\bi2c\d?\b|I2C)", "I2C bus - a chip or flex on that bus",
     "A chip on the I2C bus stopped answering. Check flex cables first, then the board."},
    {R"(watchdog timeout)", "Software hang (or an unknown part)",
     "The phone froze and restarted itself. If it repeats, try 'Repair iOS'; if it continues, test parts."},
    {R"(Kernel data abort|kernel panic)", "Kernel crash - software or logic board",
     "A general crash. Repair iOS first; if it keeps happening the board may be faulty."},
};

// Returns one regex per RULES row at the same index. parse_panic relies on this when it reads
// RULES[i] after rules[i] matched.
const std::vector<Regex>& compiled_rules() {
  // A function-local static is built on the first call only, and the language runs that first
  // initialisation once even if two threads call together.
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    out.reserve(RULES.size());
    for (const auto& rule : RULES) out.emplace_back(rule.pattern);
    return out;
  }();
  return compiled;
}

namespace {

// parse_panic searches for this text literally, not as a regex, and the sensor names follow it on
// the same line.
constexpr std::string_view SENSOR_MARK = "Missing sensor(s):";

const Regex& white_space() {
  static const Regex re(R"(\s+)");
  return re;
}

// Turns every run of whitespace, newlines included, into one space and trims both ends, so "
// a\t\n b " becomes "a b". Text made only of whitespace gives an empty string.
std::string collapse(std::string_view s) {
  std::string out = white_space().replace_all(s, " ");
  std::size_t b = out.find_first_not_of(' ');
  // Handles the all-space case, where find_last_not_of would also return npos and the computed
  // length would be wrong.
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

// Splits on whitespace without empty pieces, because collapse leaves single spaces and no edge
// spaces. For example, "  mic1   prs0 " gives ["mic1", "prs0"], and blank input gives an empty
// list.
std::vector<std::string> split_white(std::string_view s) {
  std::vector<std::string> out;
  std::string one = collapse(s);
  std::size_t pos = 0;
  while (pos < one.size()) {
    std::size_t sp = one.find(' ', pos);
    if (sp == std::string::npos) sp = one.size();
    out.push_back(one.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return out;
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Counts only lead bytes; a byte of the form 10xxxxxx continues a multi-byte character. For n
    // = 2 and "aéb", where é takes two bytes, the third lead byte "b" sits at byte 3, so the
    // result is "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  // Text with n characters or fewer comes back whole.
  return std::string(s);
}

// Splits on "\n" and drops one trailing "\r" per line, so CRLF logs read the same. The views point
// into `text`, which must outlive them. Empty text gives one empty line, and a trailing newline
// gives a final empty line; callers skip blank lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// A missing key, JSON null and an empty string all give nullopt. A non-string value comes back as
// its JSON text, e.g. the number 17 as "17", so numeric fields still fill a slot.
std::optional<std::string> json_text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  std::string t = it->is_string() ? it->get<std::string>() : it->dump();
  if (t.empty()) return std::nullopt;
  return t;
}

// Writes only into an empty slot, so the first key and the first JSON part that supply a value
// keep it.
void fill(std::optional<std::string>& slot, const Json& obj, std::string_view key) {
  if (!slot) slot = json_text(obj, key);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// A log may be a one-line JSON header followed by a JSON body. Each half is parsed on its own, and
// a plain-text log simply fails both parses.
ParsedPanic parse_panic(const std::string& file_name, std::string_view raw) {
  const std::string text = utf8_replace_invalid(raw);
  ParsedPanic p;
  p.file = file_name;
  std::size_t nl = text.find('\n');
  std::string head = text.substr(0, nl);
  std::string body = nl == std::string::npos ? std::string() : text.substr(nl + 1);

  std::optional<std::string> panic;
  for (const std::string* part : {&head, &body}) {
    // The third argument, false, makes parse return a discarded value instead of throwing; the
    // next line checks for it.
    Json j = Json::parse(*part, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    // The date is taken in this order: header timestamp, header date, body timestamp, body date.
    // Likewise os_version comes before build for the iOS field.
    if (!p.date) p.date = json_text(j, "timestamp");
    fill(p.date, j, "date");
    if (!p.ios) p.ios = json_text(j, "os_version");
    fill(p.ios, j, "build");
    fill(p.product, j, "product");
    fill(panic, j, "panicString");
  }
  // Without a panicString, the panic text falls back to the body, or to the whole text when there
  // is no second line.
  p.panic = panic ? *panic : (body.empty() ? text : body);

  if (!p.date) {
    // This is the last resort for the date: a YYYY-MM-DD-hhmmss stamp anywhere in the file name
    // becomes "YYYY-MM-DD hh:mm:ss".
    static const Regex stamp(R"((\d{4}-\d{2}-\d{2})-(\d{2})(\d{2})(\d{2}))");
    if (auto m = stamp.find(file_name))
      p.date = m->group(1) + " " + m->group(2) + ":" + m->group(3) + ":" + m->group(4);
  }

  // These are views into p.panic, which is not changed again below, so they stay valid.
  std::vector<std::string_view> non_blank;
  for (std::string_view line : lines_of(p.panic))
    if (!collapse(line).empty()) non_blank.push_back(line);
  // The summary is the first non-blank line with its whitespace collapsed, cut to 300 characters.
  // A blank panic text leaves it empty.
  if (!non_blank.empty()) p.summary = cut_chars(collapse(non_blank[0]), 300);

  std::optional<std::string> sensor_line;
  // Only the first marker is used, and its line runs to the next newline or to the end of the
  // text. For example, "Missing sensor(s): mic1 prs0" gives missing_sensors ["mic1", "prs0"].
  if (std::size_t at = p.panic.find(SENSOR_MARK); at != std::string::npos) {
    std::size_t end = p.panic.find('\n', at);
    sensor_line = p.panic.substr(at, end == std::string::npos ? std::string::npos : end - at);
    p.missing_sensors = split_white(std::string_view(*sensor_line).substr(SENSOR_MARK.size()));
  }

  // The rules see only the first two non-blank lines (raw, not collapsed), capped at 600
  // characters, plus the sensor line even when it lies further down. A keyword deeper in the log
  // never picks a part.
  std::string head_lines;
  for (std::size_t i = 0; i < non_blank.size() && i < 2; ++i) {
    if (i) head_lines += "\n";
    head_lines += non_blank[i];
  }
  std::string subject = cut_chars(head_lines, 600);
  if (sensor_line) subject += "\n" + *sensor_line;

  // If no rule matches, these unknown values stay.
  p.part = UNKNOWN_PART;
  p.meaning = UNKNOWN_MEANING;
  const auto& rules = compiled_rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].search(subject)) {
      p.part = RULES[i].part;
      p.meaning = RULES[i].meaning;
      break;
    }
  }
  return p;
}

bool is_panic_name(std::string_view base_name) {
  std::string n = lower(base_name);
  // The comparison is made in lower case, so "Panic-Full-x.IPS" counts. The name must both start
  // with panic-full or panic-base and end with .ips or .panic.
  return (n.starts_with("panic-full") || n.starts_with("panic-base")) && (ends_with(n, ".ips") || ends_with(n, ".panic"));
}

std::string crash_kind(std::string_view base_name) {
  // Keeps the original case. A name with none of "-", "_" or "." is its own kind, because
  // find_first_of gives npos and substr then takes the whole name.
  return std::string(base_name.substr(0, base_name.find_first_of("-_.")));
}

CrashLogs read_panics(CrashReportService& reports, bool clear) {
  try {
    reports.flush();
  } catch (const std::exception&) {
    // The logs already in the copy area can still be read.
  }
  CrashLogs logs;
  for (const std::string& path : reports.list_tree("/")) {
    // The base name follows the last "/"; a path without one gives npos + 1 = 0 and is used whole.
    // Panic logs are read completely into memory, other .ips files are only counted by kind in
    // order of first sight, and all other files are ignored.
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (is_panic_name(base)) {
      logs.panics.push_back({base, reports.read_file(path)});
    } else if (ends_with(lower(base), ".ips")) {
      std::string kind = crash_kind(base);
      auto it = std::find_if(logs.other.begin(), logs.other.end(), [&](const auto& e) { return e.first == kind; });
      if (it == logs.other.end()) logs.other.emplace_back(kind, 1);
      else ++it->second;
    }
  }
  // Clearing comes after the loop, so every panic log has already been read. run_panic_logs passes
  // false and clears only after saving.
  if (clear) reports.clear("/");
  return logs;
}

// Dates are compared as plain text, so newest-first holds only when the date text sorts like time,
// as the year-first form taken from file names does.
void sort_panics(std::vector<ParsedPanic>& panics) {
  std::stable_sort(panics.begin(), panics.end(), [](const ParsedPanic& a, const ParsedPanic& b) {
    if (a.date && b.date) return *a.date > *b.date;
    // Dated logs come before undated ones. Two undated logs compare equal, so stable_sort keeps
    // their listing order.
    return a.date.has_value() && !b.date.has_value();
  });
}

namespace {

// Counts in order of first appearance.
std::vector<std::pair<std::string, int>> count_parts(const std::vector<ParsedPanic>& panics) {
  // A linear search per panic keeps first-appearance order; on the sorted list, that is the order
  // of newest occurrence.
  std::vector<std::pair<std::string, int>> out;
  for (const auto& p : panics) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == p.part; });
    if (it == out.end()) out.emplace_back(p.part, 1);
    else ++it->second;
  }
  return out;
}

// Most frequent first; ties keep their order.
std::vector<std::pair<std::string, int>> most_common(std::vector<std::pair<std::string, int>> counts, std::size_t n) {
  // For example, [(A,1),(B,2),(C,2)] becomes [(B,2),(C,2),(A,1)], and n = 1 then keeps only (B,2).
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (counts.size() > n) counts.resize(n);
  return counts;
}

std::string kinds_text(const std::vector<std::pair<std::string, int>>& other, std::size_t n) {
  std::string out;
  // Joins up to n kinds, most frequent first, as "kind" plus a times sign and the count, separated
  // by commas. With no kinds the result is an empty string.
  for (const auto& [kind, count] : most_common(other, n)) {
    if (!out.empty()) out += ", ";
    out += kind + " \u00d7" + std::to_string(count);
  }
  return out;
}

// The oldest date among the sorted panics (they are newest first, undated last).
std::optional<std::string> oldest_date(const std::vector<ParsedPanic>& panics) {
  // Walks from the back past the undated tail; the first dated entry found is the oldest.
  for (auto it = panics.rbegin(); it != panics.rend(); ++it)
    if (it->date) return it->date;
  return std::nullopt;
}

// An empty optional becomes JSON null, so the key is still present.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A file name as one path segment of a link: every byte outside the unreserved set
// percent-encoded, so a name can never leave the logs folder or break the attribute.
std::string url_segment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The c < 0x80 test keeps only ASCII letters and digits whatever the locale's isalnum says.
    // Everything else, "/" and "%" included, is escaped, so "a b/c" becomes "a%20b%2Fc".
    if (std::isalnum(c) && c < 0x80) out.push_back(ch);
    else if (c == '-' || c == '_' || c == '.' || c == '~') out.push_back(ch);
    else {
      out.push_back('%');
      // The high and low four bits become two uppercase hex digits.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Json panics_json(const PanicReport& r) {
  // Causes are counted on the sorted list, so on a tie the top cause is the one seen first, which
  // is the newest.
  auto causes = count_parts(r.panics);
  auto top = most_common(causes, 1);
  Json j = Json::object();
  j["job"] = opt(r.job);
  j["date"] = r.date;
  j["model"] = r.model;
  j["ios"] = r.ios;
  j["count"] = r.panics.size();
  j["first"] = opt(oldest_date(r.panics));
  // The newest log is at the front. If it has no date, none does, since dated logs sort first, and
  // "last" is then null.
  j["last"] = r.panics.empty() ? Json(nullptr) : opt(r.panics.front().date);
  j["top_cause"] = top.empty() ? Json(nullptr) : Json(top[0].first);
  // With no panics, the top cause is null and its count is 0.
  j["top_count"] = top.empty() ? 0 : top[0].second;
  j["causes"] = Json::object();
  for (const auto& [part, n] : causes) j["causes"][part] = n;
  j["other_logs"] = Json::object();
  for (const auto& [kind, n] : r.other) j["other_logs"][kind] = n;
  j["cleared"] = r.cleared;
  j["panics"] = Json::array();
  // Each entry leaves out the full panic text and the meaning; only the summary goes in.
  for (const auto& p : r.panics) {
    Json e = Json::object();
    e["file"] = p.file;
    e["date"] = opt(p.date);
    e["ios"] = opt(p.ios);
    e["part"] = p.part;
    e["summary"] = p.summary;
    e["missing_sensors"] = p.missing_sensors;
    j["panics"].push_back(e);
  }
  return j;
}

std::string panics_page(const PanicReport& r) {
  std::string others = kinds_text(r.other, 8);
  // "none" is shown when the phone had no other crash logs.
  if (others.empty()) others = "none";
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Panic logs</title>\n<style>\n"
       "body{margin:0;background:#F5F7FB;color:#0F172A;font:15px -apple-system,BlinkMacSystemFont,\"Segoe UI\","
       "Roboto,Helvetica,Arial,sans-serif}\n"
       "header{background:#16213E;color:#fff;padding:20px 28px}\n"
       "header h1{font-size:22px;margin:0 0 6px}\n"
       "header .sub{opacity:.8}\n"
       "main{padding:22px 28px}\n"
       "table{width:100%;background:#fff;border-radius:12px;border-collapse:separate;border-spacing:0;"
       "overflow:hidden}\n"
       "th{background:#F8FAFC;font-size:13px;color:#64748B;text-align:left}\n"
       "th,td{padding:10px 12px;border-bottom:1px solid #E2E8F0;vertical-align:top}\n"
       "td:first-child{white-space:nowrap}\n"
       "small{color:#64748B}\n"
       "code{font:12px ui-monospace,Menlo,Consolas,monospace;color:#334155;word-break:break-word;"
       "overflow-wrap:anywhere}\n"
       ".note{font-size:13px;color:#64748B;margin-top:14px}\n"
       "</style></head><body>\n";
  // Every value taken from the phone or from a log passes through html_escape before it goes into
  // the page.
  h += "<header><h1>Panic logs - " + html_escape(r.model) + "</h1><div class=\"sub\">" +
       std::to_string(r.panics.size()) + " panic log(s) \u00b7 other crash logs: " + html_escape(others) +
       "</div></header>\n<main>\n<table>\n<tr><th>When</th><th>Likely cause</th><th>Panic message</th></tr>\n";
  if (r.panics.empty()) {
    // With no panics, a single row spans all three columns.
    h += "<tr><td colspan=\"3\">No panic logs - the phone has not restarted by itself recently.</td></tr>\n";
  }
  for (const auto& p : r.panics) {
    // Undated logs show "?". The link points at logs/<name>, where run_panic_logs saves each file
    // under its phone name. The name is percent-encoded first and then HTML-escaped for the
    // attribute.
    h += "<tr><td>" + html_escape(p.date ? *p.date : "?") + "</td><td><b>" + html_escape(p.part) + "</b><br><small>" +
         html_escape(p.meaning) + "</small></td><td><code>" + html_escape(p.summary) +
         "</code><br><a href=\"logs/" + html_escape(url_segment(p.file)) + "\">full log</a></td></tr>\n";
  }
  h += "</table>\n<p class=\"note\">Suggestions are common repair-bench patterns, not a guarantee - confirm by "
       "testing or swapping the part.</p>\n</main></body></html>\n";
  return h;
}

int run_panic_logs(const std::vector<std::string>& args) {
  CLI::App app{"Panic log fault finder", "panic_logs"};
  std::string job, dest;
  bool clear = false;
  app.add_option("--job", job, "Job / ticket number");
  app.add_option("--dest", dest, "Destination folder or USB drive (default: exports/)");
  app.add_flag("--clear", clear, "Delete the phone's crash logs after saving them");
  // parse_tool_args returns a status when the run should end now. refuse_bad_job does the same for
  // a job value it rejects.
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;

  Readings readings = collect();
  // Null or empty device info means no usable phone, and the tool stops before opening any
  // service.
  if (readings.info.is_null() || readings.info.empty()) {
    std::cout << "No working iPhone found. Plug it in, unlock it, tap Trust, and try again.\n"
              << "(Panic logs can't be read while the phone is in Recovery mode.)" << std::endl;
    return 1;
  }
  Json summary = summarise(readings);
  std::cout << "\nDevice : " << summary_text(summary, "Model") << " - iOS " << summary_text(summary, "iOS") << "\n"
            << "Reading crash logs from the phone..." << std::endl;

  std::unique_ptr<Phone> phone;
  std::unique_ptr<CrashReportService> reports;
  CrashLogs logs;
  try {
    // The phone and the crash service are kept past the try block because the clearing step below
    // uses reports again.
    phone = make_device_services()->open_phone();
    reports = phone->crash_reports();
    // Cleared only below, once every copy is safely on this computer.
    logs = read_panics(*reports, false);
  } catch (const std::exception& e) {
    std::cout << "Could not read the crash logs: " << describe_error(e) << std::endl;
    return 1;
  }

  PanicReport report;
  if (!job.empty()) report.job = job;
  report.date = iso_local();
  report.model = summary_text(summary, "Model");
  report.ios = summary_text(summary, "iOS");
  report.other = logs.other;
  // Without a job number, the folder is named after the serial, passed through file_label.
  std::string label = job.empty() ? file_label(summary_text(summary, "Serial")) : job;
  fs::path folder = base_dir(dest, "exports") / (label + "_panics_" + stamp_minute());
  // Creates the whole export folder together with the logs subfolder, which must exist before the
  // loop writes into it.
  fs::create_directories(folder / "logs");
  for (const auto& f : logs.panics) {
    // Each log is saved under its phone base name before it is parsed. parse_panic gets the raw
    // bytes and replaces invalid UTF-8 in its own copy.
    write_file_atomic(folder / "logs" / f.name, f.bytes);
    report.panics.push_back(parse_panic(f.name, f.bytes));
  }
  sort_panics(report.panics);

  bool clear_failed = false;
  // Clearing runs only after every log was written. On failure it reports the error, leaves
  // cleared false in the record and sets exit status 1, but panics.json and the page are still
  // written.
  if (clear) {
    try {
      reports->clear("/");
      report.cleared = true;
    } catch (const std::exception& e) {
      std::cout << "Could not clear the crash logs: " << describe_error(e) << std::endl;
      clear_failed = true;
    }
  }
  Json record = panics_json(report);
  write_json_file(folder / "panics.json", record);
  write_file_atomic(folder / "index.html", panics_page(report));

  std::cout << "\n=== Panic logs: " << report.panics.size() << " found ===\n";
  if (!report.panics.empty()) {
    // "first" and "last" are null when no log has a date; they are printed as "?".
    auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string("?"); };
    std::cout << "  From " << text(record["first"]) << " to " << text(record["last"]) << "\n";
    // Prints the top five causes, with each count right-aligned to three places by "%3d".
    for (const auto& [part, n] : most_common(count_parts(report.panics), 5)) {
      char count[16];
      std::snprintf(count, sizeof count, "%3d", n);
      std::cout << count << " x  " << part << "\n";
    }
    // top_cause is a string here because the panic list is not empty.
    std::cout << "\n  Most likely: " << record["top_cause"].get<std::string>() << "\n"
              << "  Latest message: " << cut_chars(report.panics.front().summary, 160) << "\n";
  } else {
    std::cout << "  None - the phone hasn't restarted by itself recently. \u2714\n";
  }
  if (!report.other.empty()) std::cout << "  Other crash logs: " << kinds_text(report.other, 6) << "\n";
  if (report.cleared)
    std::cout << "\n  The phone's crash logs were cleared - check again after the repair to confirm the fix.\n";
  std::cout << "\n  Open: " << (folder / "index.html").string() << "\n"
            << "  (Suggestions are common repair patterns - confirm by testing the part.)" << std::endl;
  return clear_failed ? 1 : 0;
}

}  // namespace kelvarn::device
