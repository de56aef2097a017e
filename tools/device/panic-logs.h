// The panic log fault finder: copies the phone's panic logs, names the likely faulty
// part of each with a fixed table of repair-bench patterns, and writes panics.json and a
// readable page. The suggestions are common patterns, not a diagnosis.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"
#include "core/regex.h"

namespace kelvarn::device {

class CrashReportService;

struct PanicRule {
  std::string_view pattern;
  std::string_view part;
  std::string_view meaning;
};

// In order; the first row whose pattern is found wins. Matching is case-sensitive.
extern const std::vector<PanicRule> RULES;

inline constexpr std::string_view UNKNOWN_PART = "Unknown - see the full log";
inline constexpr std::string_view UNKNOWN_MEANING =
    "No known pattern. Look at the first lines of the log or search the panic string.";

// RULES compiled, once, on first use.
[[nodiscard]] const std::vector<Regex>& compiled_rules();

struct ParsedPanic {
  std::string file;
  std::optional<std::string> date;
  std::optional<std::string> ios;
  std::optional<std::string> product;
  std::string panic;
  std::string summary;
  std::vector<std::string> missing_sensors;
  std::string part;
  std::string meaning;
};

// `text` is the log's bytes; invalid UTF-8 is replaced before anything is read.
[[nodiscard]] ParsedPanic parse_panic(const std::string& file_name, std::string_view text);

struct PanicFile {
  std::string name;   // base name on the phone
  std::string bytes;  // the whole log
};

struct CrashLogs {
  std::vector<PanicFile> panics;           // in the phone's listing order
  std::vector<std::pair<std::string, int>> other;  // kind -> count, in order of first sight
};

// True for a base name that is a panic log (panic-full / panic-base, .ips or .panic).
[[nodiscard]] bool is_panic_name(std::string_view base_name);
// The kind of another crash log: the part of the name before the first "-", "_" or ".".
[[nodiscard]] std::string crash_kind(std::string_view base_name);

// Lists and reads the crash logs; with `clear`, empties the phone's crash logs once every
// panic log has been read. Throws DeviceError.
[[nodiscard]] CrashLogs read_panics(CrashReportService& reports, bool clear);

// Newest first; logs without a date last; equal dates keep their order.
void sort_panics(std::vector<ParsedPanic>& panics);

// panics.json without the run's own fields filled in by the tool.
struct PanicReport {
  std::optional<std::string> job;
  std::string date;
  std::string model;
  std::string ios;
  bool cleared = false;
  std::vector<ParsedPanic> panics;                 // sorted
  std::vector<std::pair<std::string, int>> other;  // kind -> count
};

[[nodiscard]] Json panics_json(const PanicReport& report);
[[nodiscard]] std::string panics_page(const PanicReport& report);

int run_panic_logs(const std::vector<std::string>& args);

}  // namespace kelvarn::device
