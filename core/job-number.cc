/*
 * Checks job numbers, and matches or globs the names results are stored under, parsing prefix,
 * job, kind, stamp, run number and suffix in that order.
 */
#include "core/job-number.h"

namespace kelvarn {

bool valid_job(std::string_view job) {
  if (job.empty() || job.size() > 40) return false;
  for (char c : job) {
    // ASCII only, whatever the locale says a letter is.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes `count` digits off the front of `s`.
bool take_digits(std::string_view& s, size_t count) {
  if (s.size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!is_digit(s[i])) return false;
  }
  s.remove_prefix(count);
  return true;
}

bool take(std::string_view& s, std::string_view text) {
  if (!s.starts_with(text)) return false;
  s.remove_prefix(text.size());
  return true;
}

}  // namespace

bool is_job_name(std::string_view name, std::string_view job, const JobName& form) {
  if (!valid_job(job)) return false;
  std::string_view s = name;
  // Parts are taken from the front; e.g. for job BENCH1, BENCH1_X_20240101_0000 leaves
  // X_20240101_0000, and the eight date digits then fail at X.
  if (!take(s, form.prefix) || !take(s, job) || !take(s, "_")) return false;
  if (!form.kind.empty() && !(take(s, form.kind) && take(s, "_"))) return false;
  if (!s.ends_with(form.suffix)) return false;
  s.remove_suffix(form.suffix.size());
  // YYYYMMDD_HHMM, optionally SS
  if (!take_digits(s, 8) || !take(s, "_") || !take_digits(s, 4)) return false;
  // Seconds are taken only when at least two characters remain and the first is a digit, so HHMM
  // followed by _<n> still parses.
  if (s.size() >= 2 && is_digit(s[0])) {
    if (!take_digits(s, 2)) return false;
  }
  // optionally _<n> for a later run within the same minute
  if (take(s, "_")) {
    if (s.empty() || s.size() > 6) return false;
    for (char c : s) {
      if (!is_digit(c)) return false;
    }
    return true;
  }
  return s.empty();
}

std::string job_name_glob(std::string_view job, const JobName& form) {
  std::string out(form.prefix);
  out += job;
  out += "_";
  if (!form.kind.empty()) {
    out += form.kind;
    out += "_";
  }
  // [0-9]* keeps out names like BENCH1_X_..., but job BENCH1_2 still matches BENCH1_[0-9]*, hence
  // the filter; e.g. kind contacts and suffix .json give BENCH1_contacts_[0-9]*.json.
  out += "[0-9]*";
  out += form.suffix;
  return out;
}

}  // namespace kelvarn
