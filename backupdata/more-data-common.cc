// Times, labels and the shared SQL pieces of the further-data readers.
#include <cmath>
#include <ctime>

#include "backupdata/more-data-sql.h"
#include "core/text.h"
#include "core/time-stamps.h"

namespace kelvarn::exports {

// Returns the label at the same position as `kind` in KINDS, so the two lists must keep the same
// order; an unknown kind gives an empty view.
std::string_view kind_label(std::string_view kind) {
  static constexpr std::array<std::string_view, 8> LABELS = {
      "Notes", "Call history", "Voicemail", "Voice Memos", "Calendar", "Reminders", "Safari bookmarks", "Safari history"};
  for (std::size_t i = 0; i < KINDS.size(); ++i)
    if (KINDS[i] == kind) return LABELS[i];
  return {};
}

// Only 8 and 16 mean FaceTime; every other value, zero and unknown ones included, counts as an
// ordinary phone call.
std::string call_type(std::int64_t value) {
  switch (value) {
    case 8:
      return "FaceTime video";
    case 16:
      return "FaceTime audio";
    default:
      return "Phone";
  }
}

// The bounds are 0001-01-01T00:00:00 and 9999-12-31T23:59:59 UTC; floor sends fractions toward
// earlier time (-0.5 becomes -1); the offset comes from tm_gmtoff, so -19800 prints as "-05:30".
std::optional<std::string> iso_with_offset(double unix_seconds) {
  // Years 1..9999 only: beyond them the ISO text has no fixed width.
  if (!std::isfinite(unix_seconds) || unix_seconds < -62135596800.0 || unix_seconds > 253402300799.0)
    return std::nullopt;
  const auto t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm tm{};
  if (!local_tm(t, tm)) return std::nullopt;
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return std::string(buf);
}

// Zero counts as missing; a value above 1e11 is nanoseconds, so 7.3e17 becomes 7.3e8 seconds
// before MAC_EPOCH is added.
std::optional<std::string> mac_time(std::optional<double> value) {
  if (!value || *value == 0 || !std::isfinite(*value)) return std::nullopt;
  double v = *value;
  if (v > 100000000000.0) v /= 1000000000.0;
  return iso_with_offset(v + static_cast<double>(MAC_EPOCH));
}

// Unlike mac_time, zero is a real moment here (the start of 1970).
std::optional<std::string> unix_time(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return iso_with_offset(*value);
}

// The lambda captures the lookup by value, so the returned Lookup keeps working after the caller's
// ContactLookup is gone.
Lookup lookup_of(const ContactLookup& contacts) {
  return [contacts](std::string_view handle) { return contacts(handle); };
}

namespace more {

// The file check comes first so a missing file is reported as such rather than as a damaged
// database.
OpenDb::OpenDb(const std::filesystem::path& path) : path_(path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw DamagedDatabase(path.filename().string() + ": no such database file");
  try {
    db_ = std::make_unique<SqliteDb>(path);
  } catch (const SqlError& e) {
    throw DamagedDatabase(path.filename().string() + ": damaged database (" + e.what() + ")");
  }
}

// A table that does not exist or cannot be read gives an empty set, so callers treat it as having
// no columns.
std::set<std::string> OpenDb::cols(std::string_view table) const {
  try {
    return exports::cols(*db_, table);
  } catch (const SqlError&) {
    return {};
  }
}

// Returns the first name present, in the order given; none gives an empty string, which sel turns
// into NULL.
std::string pick(const std::set<std::string>& have, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (have.count(std::string(n))) return std::string(n);
  return {};
}

// The prefix is a table qualifier such as "t.", placed before the quoted name.
std::string sel(std::string_view column, std::string_view prefix) {
  if (column.empty()) return "NULL";
  return std::string(prefix) + quote_ident(column);
}

std::string text_of(const Statement& st, int col) {
  if (st.is_null(col)) return "";
  return utf8_replace_invalid(st.text(col).value_or(""));
}

// SQL NULL becomes nullptr rather than an empty string.
Record text_or_null(const Statement& st, int col) {
  if (st.is_null(col)) return nullptr;
  return text_of(st, col);
}

// Counts n characters by UTF-8 lead byte: "héllo" with n = 2 stops at byte 3; the min stops a cut
// final sequence from reaching past the end.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += len;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

// A missing or non-finite value becomes 0.
std::int64_t round_seconds(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return 0;
  return static_cast<std::int64_t>(std::nearbyint(*v));
}

// A number is true when nonzero; text that is not a number is true when not empty.
bool flag(const Statement& st, int col) {
  if (st.is_null(col)) return false;
  auto n = st.number(col);
  if (n) return *n != 0;
  return !text_of(st, col).empty();
}

}  // namespace more
}  // namespace kelvarn::exports
