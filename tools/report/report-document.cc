/*
 * Gathers the saved JSON results of a job's earlier services, turns them into labelled sections of
 * markup rows, and lays them out as a PDF report. find_inputs keeps the newest record of each
 * kind, plus every cleanup record. report_sections reads the device summary and those records into
 * Section and Row values. write_report wraps the sections in a letterhead, title, meta line,
 * signature table and page footer and hands them all to pdf::write_pdf. Row values are already
 * markup, so any text from a record or the phone must pass through esc or coloured first. Each row
 * builder throws BadField on a bad field, and add_row catches it, so a damaged record loses only
 * its own row.
 */
#include "tools/report/report-document.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>

#include "core/text.h"
#include "launcher/save-locations.h"
#include "tools/device/device-report.h"
#include "tools/report/transfer-record.h"

namespace kelvarn::report {
namespace fs = std::filesystem;
using pdf::MM;

pdf::ParagraphStyle text_style(bool bold, double size, pdf::Colour colour, double leading) {
  pdf::ParagraphStyle st;
  st.family = "Helvetica";
  st.bold = bold;
  st.size = size;
  st.colour = colour;
  st.leading = leading;
  return st;
}

const pdf::ParagraphStyle& style(std::string_view name) {
  // Built once, on first call, by the immediately invoked lambda; the map is never changed
  // afterwards, so returned references stay valid. std::less<> lets find take the string_view
  // without building a std::string.
  static const std::map<std::string, pdf::ParagraphStyle, std::less<>> ST = [] {
    std::map<std::string, pdf::ParagraphStyle, std::less<>> st;
    st["title"] = text_style(true, 18, NAVY, 22);
    st["meta"] = text_style(false, 9.5, GREY, 13);
    st["h"] = text_style(true, 11, BLUE, 14);
    st["h"].space_before = 10;
    st["h"].space_after = 4;
    st["label"] = text_style(true, 9, NAVY, 12);
    st["value"] = text_style(false, 9, pdf::Colour{}, 12);
    st["contact"] = text_style(false, 8.5, GREY, 11.5);
    st["contact"].align = pdf::Align::right;
    return st;
  }();
  auto it = ST.find(name);
  // An unknown name throws instead of falling back to some default style.
  if (it == ST.end()) throw std::invalid_argument("no paragraph style " + std::string(name));
  return it->second;
}

// ---------------------------------------------------------------- inputs

namespace {

// A read or parse failure and valid JSON that is not an object both give nullopt, so callers treat
// a damaged file the same as a missing one.
std::optional<Json> read_record(const fs::path& path) {
  try {
    Json j = read_json_file(path);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Only the last path in find_job's order is read; if that one file is damaged the result is
// nullopt, even when an older record would parse.
std::optional<Json> newest(const std::vector<fs::path>& hits) {
  if (hits.empty()) return std::nullopt;
  return read_record(hits.back());
}

JobName job_form(std::string_view kind, std::string_view suffix) {
  JobName form;
  form.kind = kind;
  form.suffix = suffix;
  return form;
}

}  // namespace

ReportInputs find_inputs(const std::string& job) {
  ReportInputs in;
  // A job that fails valid_job is never searched for, so it gets the same result as a job with no
  // records: every field empty.
  if (job.empty() || !valid_job(job)) return in;
  in.export_record = newest(find_job("exports", job, {}, "manifest.json"));
  in.backup = newest(find_job("backups", job, {}, "backup.json"));
  in.panics = newest(find_job("exports", job, job_form("panics", ""), "panics.json"));
  in.repair = newest(find_job("repairs", job, job_form("", ".json")));
  for (const auto& path : find_job("cleanups", job, job_form("", ".json")))
    if (auto r = read_record(path)) in.cleanups.push_back(std::move(*r));
  in.security = newest(find_job("reports", job, job_form("security", ".json")));
  std::error_code ec;
  // The transfer record is loaded only when a regular file exists there; the error_code overload
  // reports a path or permission error as not found instead of throwing.
  if (fs::is_regular_file(transfer::record_path(job), ec)) in.transfer = transfer::load(job);
  return in;
}

// ---------------------------------------------------------------- formatting

std::string esc(std::string_view text) {
  // Control characters other than line breaks and tabs have no business in a printed
  // value and some make the markup parser refuse the whole paragraph.
  std::string clean;
  // Invalid UTF-8 is replaced first, so every byte of a multibyte character is at least 0x80 and
  // passes the filter. Only ASCII controls other than newline and tab, plus DEL, are dropped:
  // "a\x01b\tc" becomes "ab\tc" before escaping.
  for (char c : utf8_replace_invalid(text)) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) continue;
    clean += c;
  }
  return html_escape(clean);
}

std::string coloured(std::string_view text, const pdf::Colour& colour) {
  // The colour goes into the attribute as given and the text goes through esc, so callers pass
  // plain text here, never markup.
  return "<span foreground=\"" + colour.markup() + "\" font_weight=\"bold\">" + esc(text) + "</span>";
}

namespace {

// The first `n` characters, never half of a multi-byte one.
std::string first_chars(std::string_view s, std::size_t n) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so the inner loop steps past them to the next
  // lead byte. For "é1" (bytes C3 A9 31) and n = 1, end stops at 2, which keeps both bytes of é.
  std::size_t end = 0, count = 0;
  while (end < s.size() && count < n) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    ++count;
  }
  return std::string(s.substr(0, end));
}

}  // namespace

std::string uk_date(std::string_view iso) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    // The bounds test comes first, so the lambda never indexes past the view, even for short
    // input.
    if (at + n > iso.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(iso[i]))) return false;
      out = out * 10 + (iso[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0;
  // YYYY-MM-DD is required; the size test guards iso[4], iso[7] and the day digits. Days are
  // checked only against 1–31, with no per-month length.
  bool ok = digits(0, 4, y) && iso.size() >= 10 && iso[4] == '-' && digits(5, 2, mo) && iso[7] == '-' &&
            digits(8, 2, d) && mo >= 1 && mo <= 12 && d >= 1 && d <= 31;
  if (ok && iso.size() > 10) {
    // Longer text needs a T or a space at index 10, then HH:MM; seconds and any zone after index
    // 15 are ignored. "2025-03-05" alone keeps h and mi at 0 and gives "05/03/2025 00:00".
    ok = (iso[10] == 'T' || iso[10] == ' ') && digits(11, 2, h) && iso.size() >= 16 && iso[13] == ':' &&
         digits(14, 2, mi) && h < 24 && mi < 60;
  }
  if (!ok) {
    // Malformed text keeps its first ten characters, e.g. "yesterday afternoon" gives "yesterday
    // ".
    return first_chars(iso, 10);
  }
  char buf[32];
  // Every field is range-limited above, so the output is always 16 characters: "1999-12-31 23:59"
  // gives "31/12/1999 23:59".
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", d, mo, y, h, mi);
  return buf;
}

namespace {

// A record field that is missing or of the wrong type leaves its row out.
struct BadField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Only presence is checked here; callers test the type themselves. BadField carries the key, and
// add_row or a section's catch turns it into a dropped row.
const Json& need(const Json& record, const char* key) {
  if (!record.is_object()) throw BadField("not an object");
  auto it = record.find(key);
  if (it == record.end()) throw BadField(key);
  return *it;
}

std::string text(const Json& record, const char* key) {
  const Json& v = need(record, key);
  if (!v.is_string()) throw BadField(key);
  return v.get<std::string>();
}

// Integers pass through unchanged. A finite float is rounded to nearest with halves away from
// zero, so 2.5 gives 3. NaN, infinities, strings and all other types throw.
std::int64_t whole(const Json& v, const char* what) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return std::llround(v.get<double>());
  throw BadField(what);
}

std::int64_t number(const Json& record, const char* key) { return whole(need(record, key), key); }

bool flag(const Json& record, const char* key) {
  const Json& v = need(record, key);
  if (!v.is_boolean()) throw BadField(key);
  return v.get<bool>();
}

// A text that may be missing or null; a value of another type is a damaged record.
std::optional<std::string> maybe_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadField(key);
  return it->get<std::string>();
}

std::string summary_value(const Json& summary, std::string_view label) {
  return device::summary_text(summary, label);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Adds the row `make` gives; a damaged record only loses this row.
template <class F>
void add_row(std::vector<Row>& rows, std::string label, F make) {
  // make runs inside the try, so a row is pushed only when it produced a value. Any std::exception
  // is caught, not just BadField, and rows added earlier stay.
  try {
    rows.push_back({std::move(label), make()});
  } catch (const std::exception&) {
  }
}

std::string done(bool success) {
  return success ? coloured("Completed", GOOD) : coloured("Not completed", BAD);
}

// The counts and the date are all read while the first line is built, so any one of them missing
// drops the whole row.
std::string export_row(const Json& e) {
  std::string v = esc(std::to_string(number(e, "files_copied")) + " of " + std::to_string(number(e, "files_on_phone")) +
                      " files (" + gb(number(e, "total_bytes")) + ") on " + uk_date(text(e, "date")));
  const Json& by_type = need(e, "by_type");
  if (!by_type.is_object()) throw BadField("by_type");
  std::vector<std::pair<std::string, std::int64_t>> types;
  for (const auto& [type, n] : by_type.items()) types.emplace_back(type, whole(n, "by_type"));
  // Types are sorted by name so the line reads the same whatever the object order:
  // {"Video":3,"Photo":120} gives "120 photo, 3 video".
  std::sort(types.begin(), types.end());
  std::vector<std::string> counts;
  for (const auto& [type, n] : types) counts.push_back(std::to_string(n) + " " + lower(type));
  if (!counts.empty()) v += "\n" + esc(joined(counts, ", "));
  const Json& missing = need(e, "missing");
  // missing must be an array even when empty; only its length is shown.
  if (!missing.is_array()) throw BadField("missing");
  v += "\n";
  v += missing.empty() ? coloured("All files verified", GOOD)
                       : coloured(std::to_string(missing.size()) + " file(s) not copied", BAD);
  return v;
}

std::string backup_row(const Json& b) {
  // A null encrypted counts as not encrypted; any other non-boolean drops the row.
  const Json& enc = need(b, "encrypted");
  if (!enc.is_boolean() && !enc.is_null()) throw BadField("encrypted");
  bool encrypted = enc.is_boolean() && enc.get<bool>();
  return done(flag(b, "success")) + esc(std::string(encrypted ? " - encrypted" : " - not encrypted") + ", " +
                                        gb(number(b, "size_bytes")) + " on " + uk_date(text(b, "date")));
}

std::string repair_row(const Json& r) {
  std::string v = done(flag(r, "success")) + " - ";
  auto before = maybe_text(r, "ios_before");
  // ios_before is optional; without it the row shows only the installed version.
  if (before && !before->empty()) v += esc("iOS " + *before + " → ");
  auto installed = maybe_text(r, "ios_installed");
  // A missing, null or empty installed version prints as "iOS ?" instead of dropping the row.
  v += esc("iOS " + (installed && !installed->empty() ? *installed : std::string("?")) + " on " +
           uk_date(text(r, "date")));
  return v;
}

// A chats value must be a two-element array. The caller prints side 1 before side 0, so [250, 248]
// reads "248 of 250 chats".
std::string pair_side(const Json& pair, std::size_t side, const char* what) {
  if (!pair.is_array() || pair.size() != 2) throw BadField(what);
  return group_thousands(whole(pair[side], what));
}

std::string transfer_row(const Json& t) {
  const Json& check = need(t, "check");
  if (!check.is_object()) throw BadField("check");
  auto direction = maybe_text(t, "direction");
  // check.ok is required, and its absence drops the whole row. direction is optional, and anything
  // but exactly "android" reads iPhone → iPhone.
  std::string v = flag(check, "ok") ? coloured("Checked - all moved", GOOD) : coloured("Incomplete", BAD);
  std::string rest = " - ";
  rest += direction && *direction == "android" ? "iPhone → Android" : "iPhone → iPhone";
  rest += ". ";
  std::vector<std::string> apps;
  auto it = check.find("apps");
  // A missing or null apps list leaves the text empty; one damaged app entry drops the row.
  if (it != check.end() && !it->is_null()) {
    if (!it->is_array()) throw BadField("apps");
    for (const auto& app : *it) {
      const Json& chats = need(app, "chats");
      apps.push_back(text(app, "app") + ": " + pair_side(chats, 1, "chats") + " of " + pair_side(chats, 0, "chats") +
                     " chats");
    }
  }
  rest += joined(apps, "; ");
  auto method = maybe_text(check, "method");
  if (method) rest += " (" + *method + ")";
  rest += " on " + uk_date(text(check, "date"));
  // The status is already markup, so only the plain remainder goes through esc.
  return v + esc(rest);
}

// Sums all the readable cleanup records into one row. Negative freed values add zero, and
// logs_cleared defaults to 0. Each app is named by name, or by bundle when name is empty or
// missing. A record is parsed fully into locals before any total changes, so one that throws part
// way leaves the sums untouched.
std::optional<std::string> cleanup_row(const std::vector<Json>& cleanups) {
  std::int64_t freed = 0, logs = 0;
  std::vector<std::string> apps;
  std::optional<std::string> date;
  bool any = false;
  for (const auto& c : cleanups) {
    try {
      std::int64_t f = number(c, "freed");
      std::string d = text(c, "date");
      std::vector<std::string> names;
      if (auto it = c.find("apps_removed"); it != c.end() && !it->is_null()) {
        if (!it->is_array()) throw BadField("apps_removed");
        for (const auto& app : *it) {
          auto name = maybe_text(app, "name");
          names.push_back(name && !name->empty() ? *name : text(app, "bundle"));
        }
      }
      std::int64_t l = 0;
      if (auto it = c.find("logs_cleared"); it != c.end() && !it->is_null()) l = whole(*it, "logs_cleared");
      freed += std::max<std::int64_t>(0, f);
      logs += l;
      apps.insert(apps.end(), names.begin(), names.end());
      date = d;  // oldest first: the last one read is the newest
      any = true;
    } catch (const std::exception&) {
      // A damaged record is left out of the sums.
    }
  }
  // No records, or none readable, gives nullopt, and the caller leaves the row out.
  if (!any) return std::nullopt;
  std::string v = coloured(gb(freed) + " freed", GOOD);
  std::vector<std::string> parts;
  if (!apps.empty()) {
    // At most six names are listed, but the count covers all of them and "…" marks the rest: eight
    // apps give "8 app(s) removed (a, b, c, d, e, f…)".
    std::vector<std::string> first(apps.begin(), apps.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, apps.size())));
    parts.push_back(std::to_string(apps.size()) + " app(s) removed (" + joined(first, ", ") +
                    (apps.size() > 6 ? "…" : "") + ")");
  }
  if (logs != 0) parts.push_back(std::to_string(logs) + " log files cleared");
  std::string rest;
  if (!parts.empty()) rest = " - " + joined(parts, "; ");
  // date is set whenever any is true, so it holds a value here.
  rest += " on " + uk_date(*date);
  return v + esc(rest);
}

// A non-string gives empty text instead of throwing.
std::string first_ten(const Json& v) { return v.is_string() ? first_chars(v.get<std::string>(), 10) : ""; }

void diagnostics_rows(const Json& p, std::vector<Row>& rows) {
  // count is read outside add_row, so a missing count throws out of this function and
  // report_sections clears the whole Diagnostics section.
  std::int64_t count = number(p, "count");
  if (count != 0) {
    add_row(rows, "Panic logs", [&] {
      std::string v = coloured(std::to_string(count) + " found", WARN);
      auto first = p.find("first");
      auto last = p.find("last");
      // The range is shown only when both ends are strings, and each end is cut to its first ten
      // characters.
      if (first != p.end() && last != p.end() && first->is_string() && last->is_string())
        v += esc(" - " + first_ten(*first) + " to " + first_ten(*last));
      return v;
    });
    add_row(rows, "Most likely cause", [&] {
      return esc(text(p, "top_cause") + " (" + std::to_string(number(p, "top_count")) + " of " +
                 std::to_string(count) + ")");
    });
    // The set drops duplicates and sorts, so a sensor missing in several panics is listed once.
    std::set<std::string> sensors;
    if (auto it = p.find("panics"); it != p.end() && it->is_array()) {
      for (const auto& panic : *it) {
        if (!panic.is_object()) continue;
        auto ms = panic.find("missing_sensors");
        if (ms == panic.end() || !ms->is_array()) continue;
        for (const auto& s : *ms)
          if (s.is_string() && !s.get<std::string>().empty()) sensors.insert(s.get<std::string>());
      }
    }
    if (!sensors.empty())
      rows.push_back({"Missing sensors", esc(joined(std::vector<std::string>(sensors.begin(), sensors.end()), ", "))});
  } else {
    // With a count of zero, the cause and sensor rows are never attempted.
    rows.push_back({"Panic logs", coloured("None - no unexpected restarts logged", GOOD)});
  }
  // Checked is added in both branches; cleared adds the note only when it is literally true.
  add_row(rows, "Checked", [&] {
    std::string v = uk_date(text(p, "date"));
    auto cleared = p.find("cleared");
    if (cleared != p.end() && cleared->is_boolean() && cleared->get<bool>()) v += " (logs cleared afterwards for re-test)";
    return esc(v);
  });
}

void security_rows(const Json& s, std::vector<Row>& rows) {
  // findings is read outside add_row, so without it the caller drops the whole Security check
  // section, while the other fields lose only their own row.
  const Json& findings = need(s, "findings");
  if (!findings.is_array()) throw BadField("findings");
  add_row(rows, "Result", [&] {
    return coloured(text(s, "verdict"), findings.empty() ? GOOD : WARN) + esc(" - " + uk_date(text(s, "date")));
  });
  add_row(rows, "Profiles", [&] {
    const Json& profiles = need(s, "profiles");
    if (!profiles.is_array()) throw BadField("profiles");
    return esc(std::to_string(profiles.size()) + " installed");
  });
  add_row(rows, "Apps outside App Store", [&] {
    const Json& apps = need(s, "apps_outside_store");
    if (!apps.is_array()) throw BadField("apps_outside_store");
    return esc(std::to_string(apps.size()));
  });
  int shown = 0;
  // High findings come before medium ones, with at most six rows in all, and other levels are
  // never shown. With 4 high and 5 medium, that is 4 Found rows and 2 Note rows.
  for (const char* level : {"high", "medium"}) {
    for (const auto& f : findings) {
      // return, not break, so the outer level loop stops too.
      if (shown >= 6) return;
      if (!f.is_object()) continue;
      auto l = f.find("level");
      auto t = f.find("title");
      if (l == f.end() || !l->is_string() || *l != level || t == f.end() || !t->is_string()) continue;
      rows.push_back({std::string(level) == "high" ? "Found" : "Note", esc(t->get<std::string>())});
      ++shown;
    }
  }
}

}  // namespace

// The first three sections are always emitted, read from the summary by label. The later three
// appear only when their input exists and at least one row survived.
std::vector<Section> report_sections(const Json& summary, const ReportInputs& in) {
  std::vector<Section> out;
  auto plain = [&](std::string_view label) { return esc(summary_value(summary, label)); };

  Section device{"Device", {}};
  device.rows.push_back({"Model", plain("Model")});
  device.rows.push_back({"Part number", plain("Part number")});
  device.rows.push_back({"iOS version", plain("iOS")});
  device.rows.push_back({"Serial number", plain("Serial")});
  device.rows.push_back({"IMEI", plain("IMEI")});
  device.rows.push_back({"IMEI 2", plain("IMEI 2")});
  std::string storage = summary_value(summary, "Storage");
  if (summary.contains("Storage used")) storage += " (" + summary_value(summary, "Storage used") + ")";
  device.rows.push_back({"Storage", esc(storage)});
  out.push_back(std::move(device));

  Section security{"Security & activation", {}};
  std::string find_my = summary_value(summary, "Find My");
  // Text starting with "ON" is shown as a warning, exactly "OFF" as good, and anything else
  // plainly.
  security.rows.push_back({"Find My / Activation Lock", find_my.starts_with("ON") ? coloured(find_my, WARN)
                                                        : find_my == "OFF"        ? coloured(find_my, GOOD)
                                                                                  : esc(find_my)});
  security.rows.push_back({"Activation state", plain("Activation")});
  security.rows.push_back({"Passcode set", plain("Passcode set")});
  security.rows.push_back({"SIM", plain("SIM")});
  out.push_back(std::move(security));

  Section battery{"Battery", {}};
  std::string health = summary_value(summary, "Battery health");
  std::string health_value = esc(health);
  // Only a value that starts with a digit is coloured. strtod reads the leading number, so "79%"
  // gives 79 and the service warning, while "80%" is good.
  if (!health.empty() && std::isdigit(static_cast<unsigned char>(health[0]))) {
    double p = std::strtod(health.c_str(), nullptr);
    health_value = p >= 80 ? coloured(health + " - Good", GOOD)
                           : coloured(health + " - Below 80% - battery service recommended", BAD);
  }
  battery.rows.push_back({"Battery health", health_value});
  if (summary.contains("Battery capacity")) battery.rows.push_back({"Capacity", plain("Battery capacity")});
  battery.rows.push_back({"Charge cycles", plain("Battery cycles")});
  battery.rows.push_back({"Charge level at test", plain("Charge level")});
  out.push_back(std::move(battery));

  Section services{"Services performed", {}};
  if (in.export_record) add_row(services.rows, "Photo & video export", [&] { return export_row(*in.export_record); });
  if (in.backup) add_row(services.rows, "Full device backup", [&] { return backup_row(*in.backup); });
  if (in.repair) {
    auto mode = in.repair->find("mode");
    // mode only chooses the label; a missing or non-string mode counts as a repair that kept data.
    bool erase = mode != in.repair->end() && mode->is_string() && *mode == "erase";
    add_row(services.rows, erase ? "Erase & reinstall iOS" : "iOS repair (data kept)",
            [&] { return repair_row(*in.repair); });
  }
  // A transfer record without check is left out here rather than reaching transfer_row.
  if (in.transfer && in.transfer->contains("check"))
    add_row(services.rows, "WhatsApp transfer", [&] { return transfer_row(*in.transfer); });
  if (auto c = cleanup_row(in.cleanups)) services.rows.push_back({"Storage clean-up", *c});
  if (!services.rows.empty()) out.push_back(std::move(services));

  if (in.panics) {
    Section diag{"Diagnostics", {}};
    try {
      diagnostics_rows(*in.panics, diag.rows);
    } catch (const std::exception&) {
      // Rows added before the throw are discarded, so the section is either whole or absent.
      diag.rows.clear();
    }
    if (!diag.rows.empty()) out.push_back(std::move(diag));
  }
  if (in.security) {
    Section sec{"Security check", {}};
    try {
      security_rows(*in.security, sec.rows);
    } catch (const std::exception&) {
      sec.rows.clear();
    }
    if (!sec.rows.empty()) out.push_back(std::move(sec));
  }
  return out;
}

// ---------------------------------------------------------------- the document

std::string document_title(const std::string& job) {
  // Trailing spaces are stripped, so an empty job gives "Device Test Report" with no dangling
  // space.
  std::string t = "Device Test Report " + job;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

namespace {

std::string local_dmy_hm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // localtime_r fills this local tm instead of a shared static one.
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &local);
  return buf;
}

pdf::Cell cell(std::vector<pdf::BlockPtr> content, const pdf::CellStyle& s) { return pdf::Cell{std::move(content), s}; }

pdf::BlockPtr section_block(const Section& section) {
  pdf::CellStyle label_cell{.pad_left = 6, .pad_right = 6, .pad_top = 4, .pad_bottom = 4,
                            .valign = pdf::VAlign::middle, .background = SHADE};
  pdf::CellStyle value_cell{.pad_left = 6, .pad_right = 6, .pad_top = 4, .pad_bottom = 4,
                            .valign = pdf::VAlign::middle, .background = std::nullopt};
  std::vector<std::vector<pdf::Cell>> rows;
  for (const auto& row : section.rows) {
    // Labels and headings are escaped here, while values arrive already as markup.
    rows.push_back({cell({pdf::paragraph(esc(row.label), style("label"))}, label_cell),
                    cell({pdf::paragraph(row.value, style("value"))}, value_cell)});
  }
  pdf::TableStyle ts;
  ts.row_rules = pdf::Rule{0.5, LINE};
  ts.box = pdf::Rule{0.5, LINE};
  return pdf::keep_together({pdf::paragraph(esc(section.heading), style("h")), pdf::table({48 * MM, 0}, rows, ts)});
}

}  // namespace

ReportWritten write_report(const std::string& path, const ShopProfile& shop, const std::vector<Section>& sections,
                           const ReportMeta& meta) {
  ReportWritten written;
  std::vector<pdf::BlockPtr> blocks;

  // Letterhead: the logo on the left, the contact lines on the right, a blue rule under.
  std::vector<pdf::BlockPtr> logo;
  std::error_code ec;
  // A missing logo is skipped silently. A file that exists but fails to load as PNG adds a warning
  // with png_image's reason, and the report is still written.
  if (!shop.logo.empty() && fs::exists(shop.logo, ec)) {
    std::string why;
    if (auto image = pdf::png_image(shop.logo.string(), 62 * MM, &why)) logo.push_back(image);
    else written.warnings.push_back("the shop logo " + shop.logo.string() + " is not a PNG image (" + why +
                                    ") - left out");
  }
  std::vector<std::string> contact;
  // Empty contact fields are skipped, so the right-hand block has no blank lines.
  for (const std::string* line : {&shop.address, &shop.phone, &shop.email, &shop.web})
    if (!line->empty()) contact.push_back(esc(*line));
  std::vector<pdf::BlockPtr> contact_block;
  if (!contact.empty()) {
    std::string lines;
    for (std::size_t i = 0; i < contact.size(); ++i) lines += (i ? "\n" : "") + contact[i];
    contact_block.push_back(pdf::paragraph(lines, style("contact")));
  }
  pdf::CellStyle head{.pad_left = 0, .pad_right = 0, .pad_top = 0, .pad_bottom = 8,
                      .valign = pdf::VAlign::middle, .background = std::nullopt};
  pdf::TableStyle head_style;
  head_style.below = pdf::Rule{1.2, BLUE};
  // The letterhead table is always added, even with an empty logo cell or contact cell.
  blocks.push_back(pdf::table({70 * MM, 0}, {{cell(logo, head), cell(contact_block, head)}}, head_style));
  blocks.push_back(pdf::spacer(8));

  blocks.push_back(pdf::paragraph("Device Test Report", style("title")));
  std::vector<std::string> meta_parts{"Date: " + local_dmy_hm(meta.now)};
  if (!meta.job.empty()) meta_parts.push_back("Job: " + meta.job);
  if (!meta.customer.empty()) meta_parts.push_back("Customer: " + meta.customer);
  if (!meta.tech.empty()) meta_parts.push_back("Technician: " + meta.tech);
  std::string meta_line;
  // Each part is escaped after its label is added. The bullet is flanked by no-break spaces
  // (U+00A0), which keep it attached to its neighbours.
  for (std::size_t i = 0; i < meta_parts.size(); ++i) meta_line += (i ? "\u00A0•\u00A0" : "") + esc(meta_parts[i]);
  blocks.push_back(pdf::paragraph(meta_line, style("meta")));

  for (const auto& section : sections) blocks.push_back(section_block(section));

  // Signatures.
  blocks.push_back(pdf::spacer(14));
  pdf::ParagraphStyle sign = text_style(false, 8.5, GREY, 10.5);
  pdf::CellStyle sign_cell{.pad_left = 6, .pad_right = 6, .pad_top = 16, .pad_bottom = 3,
                           .valign = pdf::VAlign::bottom, .background = std::nullopt};
  pdf::TableStyle sign_style;
  // Only columns 1 and 3 (zero-based), the blank writing spaces, get underlines.
  sign_style.cell_underlines = {{1, pdf::Rule{0.6, GREY}}, {3, pdf::Rule{0.6, GREY}}};
  blocks.push_back(pdf::table({34 * MM, 53 * MM, 34 * MM, 53 * MM},
                              {{cell({pdf::paragraph("Technician signature", sign)}, sign_cell), cell({}, sign_cell),
                                cell({pdf::paragraph("Customer signature", sign)}, sign_cell), cell({}, sign_cell)}},
                              sign_style));

  pdf::ParagraphStyle foot = text_style(false, 7.5, GREY, 9);
  const std::string shop_name = esc(shop.name);
  const std::string extra = esc(shop.footer);
  // The lambda captures foot, shop_name and extra by reference; they outlive it because write_pdf
  // is called before this function returns.
  auto footer = [&](cairo_t* cr, int page, const pdf::PageGeometry& g) {
    double baseline = g.height - 12 * MM;
    pdf::draw_line(cr,
                   "Data read directly from the device at the time of testing. Battery health = full-charge "
                   "capacity vs design capacity.",
                   foot, 18 * MM, baseline);
    // The shop's extra footer line sits 9 units below the fixed note.
    if (!extra.empty()) pdf::draw_line(cr, extra, foot, 18 * MM, baseline + 9);
    pdf::ParagraphStyle right = foot;
    right.align = pdf::Align::right;
    pdf::draw_line(cr, shop_name + "  •  Page " + std::to_string(page), right, g.width - 18 * MM, baseline);
  };

  pdf::DocumentInfo info{document_title(meta.job), shop.name, std::string(device::SHOP_NAME)};
  pdf::LayoutResult laid = pdf::write_pdf(path, blocks, pdf::PageGeometry{}, info, footer);
  // Only the page and glyph counts come from layout; the logo warning gathered above is already in
  // written.
  written.pages = laid.pages;
  written.unknown_glyphs = laid.unknown_glyphs;
  return written;
}

}  // namespace kelvarn::report
