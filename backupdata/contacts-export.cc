// Address-book reader and the vCard and CSV writers of the contacts export.
#include "backupdata/contacts-export.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include "backupdata/csv-writer.h"
#include "backupdata/export-text.h"
#include "backupdata/sqlite-read.h"
#include "core/text.h"

namespace kelvarn::exports {

// Keys are labels after clean_label. A label missing here takes the fallback its property passes
// to type_of, so a custom "Gym" phone label is written as VOICE.
const std::map<std::string, std::string, std::less<>> TYPE_MAP = {
    {"Mobile", "CELL"}, {"iPhone", "CELL"},        {"Home", "HOME"},         {"Work", "WORK"},   {"Main", "MAIN"},
    {"Home Fax", "HOME,FAX"}, {"Work Fax", "WORK,FAX"}, {"Pager", "PAGER"}, {"Other", "OTHER"},
};

namespace {

// The ABPerson columns read when the table has them. read_contacts keeps this order, which also
// fixes their result positions.
const std::vector<std::string> PERSON_COLUMNS = {"ROWID",        "Prefix",     "First",      "Middle",
                                                 "Last",         "Suffix",     "Nickname",   "Organization",
                                                 "Department",   "JobTitle",   "Birthday",   "Note"};

// Static so that Contact::field can return a reference for a name it does not hold.
const std::string EMPTY;

// Example: "Home Fax" gives "HOME,FAX"; an unknown or empty label gives `fallback`.
std::string type_of(const std::string& label, const char* fallback) {
  auto it = TYPE_MAP.find(label);
  return it == TYPE_MAP.end() ? fallback : it->second;
}

// 2001-01-01 00:00:00 plus `seconds`, as a calendar date without any time-zone shift.
std::string birthday_text(const std::string& raw) {
  char* end = nullptr;
  double v = std::strtod(raw.c_str(), &end);
  // The whole string must parse as a number: "12abc" leaves `end` on 'a' and gives "". The 1e13
  // bound keeps the sum within what gmtime_r accepts.
  if (raw.empty() || !end || *end || !std::isfinite(v) || std::fabs(v) > 1e13) return "";
  // 978307200 is 2001-01-01 00:00:00 UTC in Unix seconds. floor rounds toward earlier times, so
  // "0" gives 2001-01-01 and "-0.5" gives 2000-12-31.
  std::time_t t = static_cast<std::time_t>(std::floor(v)) + 978307200;
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Example: {("Mobile","123"), ("","456")} gives "Mobile: 123 | 456"; an empty label drops the
// "label: " prefix.
std::string joined_pairs(const std::vector<Labelled>& items) {
  std::string out;
  for (const auto& [label, value] : items) {
    if (!out.empty()) out += " | ";
    out += label.empty() ? value : label + ": " + value;
  }
  return out;
}

}  // namespace

const std::string& Contact::field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? EMPTY : it->second;
}

// Removes every occurrence of both markers wherever it appears, not only at the ends; a label
// without them comes back unchanged.
std::string clean_label(std::string_view label) {
  std::string out(label);
  for (std::string_view mark : {std::string_view("_$!<"), std::string_view(">!$_")}) {
    std::size_t at;
    while ((at = out.find(mark)) != std::string::npos) out.erase(at, mark.size());
  }
  return out;
}

// Colons are not escaped. Example: "a;b,c" gives "a\;b\,c".
std::string vesc(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r':  // a CR LF or a lone CR ends the line just as a line feed does
        out += "\\n";
        if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
        break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Reads ABPerson rows in ROWID order and attaches phones, emails, URLs and addresses by record_id.
// It then drops people with nothing to show, derives display and bday, and sorts by lower-cased
// display.
std::vector<Contact> read_contacts(const std::filesystem::path& path) {
  SqliteDb db(path);
  std::vector<Contact> people;
  std::unordered_map<std::int64_t, std::size_t> by_id;

  auto have = cols(db, "ABPerson");
  if (!have.count("ROWID")) {
    // A real table always answers ROWID even when table_info does not list it.
    if (!have.empty()) have.insert("ROWID");
  }
  // `read` keeps PERSON_COLUMNS order but only the columns the table has.
  std::vector<std::string> read;
  for (const auto& c : PERSON_COLUMNS)
    if (have.count(c)) read.push_back(c);
  // With no ABPerson table, `people` stays empty, and the multi-value pass below is skipped too.
  if (!have.empty()) {
    // ROWID is always result 0. The other read columns follow from 1 in `read` order, which is why
    // the loop below skips ROWID without advancing `col`.
    std::string sql = "SELECT ROWID";
    for (const auto& c : read)
      if (c != "ROWID") sql += ", " + quote_ident(c);
    sql += " FROM ABPerson ORDER BY ROWID";
    Statement st(db, sql);
    while (st.step()) {
      Contact person;
      person.id = st.integer(0);
      person.fields["ROWID"] = std::to_string(person.id);
      int col = 1;
      for (const auto& c : read) {
        if (c == "ROWID") continue;
        // A NULL column is not stored, so field() returns "" both for NULL and for a column the
        // table lacks. `col` still advances so positions stay aligned.
        if (auto v = st.text(col)) person.fields[c] = utf8_replace_invalid(*v);
        ++col;
      }
      by_id[person.id] = people.size();
      people.push_back(std::move(person));
    }
  }

  std::unordered_map<std::int64_t, std::string> labels;
  // Label ids map to their raw text; a NULL value becomes "". Without the table every multi-value
  // label stays empty.
  if (cols(db, "ABMultiValueLabel").count("value")) {
    Statement st(db, "SELECT ROWID, value FROM ABMultiValueLabel");
    while (st.step()) labels[st.integer(0)] = st.text(1).value_or("");
  }

  auto mv = cols(db, "ABMultiValue");
  if (!mv.empty() && !people.empty()) {
    // Address parts need both entry tables; without them addresses are skipped and phones, emails
    // and URLs are still read.
    bool entries = !cols(db, "ABMultiValueEntry").empty() && !cols(db, "ABMultiValueEntryKey").empty();
    std::optional<Statement> parts;
    if (entries) {
      try {
        // Prepared once and rebound for each address row; ?1 is the address row's UID.
        parts.emplace(db,
                      "SELECT k.value, e.value FROM ABMultiValueEntry e JOIN ABMultiValueEntryKey k "
                      "ON e.key = k.ROWID WHERE e.parent_id = ?1 ORDER BY e.ROWID");
      } catch (const SqlError&) {
        parts.reset();  // addresses are left out, the rest goes on
      }
    }
    // Result positions used below: 0 UID, 1 record_id, 2 property, 3 label, 4 value.
    Statement st(db, "SELECT " + col_or_null(mv, "UID") + ", " + col_or_null(mv, "record_id") + ", " +
                         col_or_null(mv, "property") + ", " + col_or_null(mv, "label") + ", " +
                         col_or_null(mv, "value") + " FROM ABMultiValue ORDER BY ROWID");
    while (st.step()) {
      auto it = by_id.find(st.integer(1));
      // Rows with a NULL record_id, or whose owner was not read, are skipped.
      if (st.is_null(1) || it == by_id.end()) continue;
      Contact& person = people[it->second];
      std::string label;
      // A label id that is NULL or missing from ABMultiValueLabel leaves the label empty.
      if (!st.is_null(3)) {
        auto l = labels.find(st.integer(3));
        if (l != labels.end()) label = utf8_replace_invalid(clean_label(l->second));
      }
      std::string value = utf8_replace_invalid(st.text(4).value_or(""));
      // Only the four property codes are kept. Phones, emails and URLs with an empty value are
      // dropped.
      switch (st.integer(2)) {
        case PROP_PHONE:
          if (!value.empty()) person.phones.emplace_back(label, value);
          break;
        case PROP_EMAIL:
          if (!value.empty()) person.emails.emplace_back(label, value);
          break;
        case PROP_URL:
          if (!value.empty()) person.urls.emplace_back(label, value);
          break;
        case PROP_ADDRESS: {
          // An address needs the prepared query and a UID to look up its parts.
          if (!parts || st.is_null(0)) break;
          AddressParts found;
          try {
            Statement& q = *parts;
            q.bind(1, st.integer(0));
            while (q.step()) {
              found.emplace_back(utf8_replace_invalid(q.text(0).value_or("")),
                                 utf8_replace_invalid(q.text(1).value_or("")));
            }
          } catch (const SqlError&) {
            // An error partway through an address discards the parts read so far, so a partial
            // address is never written.
            found.clear();
          }
          // Reset after both success and error so the next bind starts from a clean statement.
          parts->reset();
          // An address with no parts is not added.
          if (!found.empty()) person.addresses.emplace_back(label, std::move(found));
          break;
        }
        default:
          break;
      }
    }
  }

  std::vector<Contact> kept;
  kept.reserve(people.size());
  for (auto& person : people) {
    // Present name parts are joined with single spaces: Prefix "Dr", First "Ann", Last "Lee" gives
    // "Dr Ann Lee".
    std::string full;
    for (const char* part : {"Prefix", "First", "Middle", "Last", "Suffix"}) {
      const std::string& v = person.field(part);
      if (v.empty()) continue;
      if (!full.empty()) full.push_back(' ');
      full += v;
    }
    const std::string& org = person.field("Organization");
    // People with no name, company, phone or email are dropped, even if they have addresses or
    // URLs.
    if (full.empty() && org.empty() && person.phones.empty() && person.emails.empty()) continue;
    const std::string& birthday = person.field("Birthday");
    // A birthday that does not parse leaves bday "", so no BDAY line and an empty CSV cell.
    if (!birthday.empty()) person.bday = birthday_text(birthday);
    // Display falls back from name to company to first phone to first email. The filter above
    // guarantees at least one email when this reaches emails.front().
    if (!full.empty()) person.display = full;
    else if (!org.empty()) person.display = org;
    else if (!person.phones.empty()) person.display = person.phones.front().second;
    else person.display = person.emails.front().second;
    kept.push_back(std::move(person));
  }
  // Lower-cased keys are computed once per contact. A stable sort lets contacts with equal keys
  // keep their ROWID order.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) keys.emplace_back(lower_utf8(kept[i].display), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Contact> sorted;
  sorted.reserve(kept.size());
  for (const auto& k : keys) sorted.push_back(std::move(kept[k.second]));
  return sorted;
}

// Binary mode keeps the explicit CR LF endings from being translated.
void write_vcf(const std::vector<Contact>& contacts, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  auto line = [&](const std::string& text) { out << text << "\r\n"; };
  for (const auto& c : contacts) {
    line("BEGIN:VCARD");
    line("VERSION:3.0");
    // The N components are Last;First;Middle;Prefix;Suffix. Empty parts remain as empty fields
    // between the semicolons.
    line("N:" + vesc(c.field("Last")) + ";" + vesc(c.field("First")) + ";" + vesc(c.field("Middle")) + ";" +
         vesc(c.field("Prefix")) + ";" + vesc(c.field("Suffix")));
    // FN is always written, since every kept contact has a display value.
    line("FN:" + vesc(c.display));
    if (!c.field("Nickname").empty()) line("NICKNAME:" + vesc(c.field("Nickname")));
    // ORG is written when either the company or the department is present.
    if (!c.field("Organization").empty() || !c.field("Department").empty())
      line("ORG:" + vesc(c.field("Organization")) + ";" + vesc(c.field("Department")));
    if (!c.field("JobTitle").empty()) line("TITLE:" + vesc(c.field("JobTitle")));
    // Phones default to TYPE VOICE and emails to OTHER. A mapped value such as "HOME,FAX" goes
    // into TYPE as it stands.
    for (const auto& [label, number] : c.phones) line("TEL;TYPE=" + type_of(label, "VOICE") + ":" + number);
    for (const auto& [label, address] : c.emails)
      line("EMAIL;TYPE=INTERNET," + type_of(label, "OTHER") + ":" + address);
    for (const auto& [label, parts] : c.addresses) {
      // Takes the first part with that name; a missing part gives an empty component.
      auto part = [&](std::string_view name) {
        for (const auto& [k, v] : parts)
          if (k == name) return vesc(v);
        return std::string();
      };
      // The two leading empty components are the vCard post-office box and extended address.
      line("ADR;TYPE=" + type_of(label, "OTHER") + ":;;" + part("Street") + ";" + part("City") + ";" +
           part("State") + ";" + part("ZIP") + ";" + part("Country"));
    }
    for (const auto& [label, url] : c.urls) line("URL:" + url);
    if (!c.bday.empty()) line("BDAY:" + c.bday);
    if (!c.field("Note").empty()) line("NOTE:" + vesc(c.field("Note")));
    line("END:VCARD");
  }
  // Flush before checking so a failed write, such as a full disk, throws here rather than going
  // unnoticed.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Each address is its non-empty parts joined by ", ", and addresses are joined by " | ". Address
// labels are not written to the CSV.
void write_csv(const std::vector<Contact>& contacts, const std::filesystem::path& path) {
  CsvWriter csv(path, {"Name", "First", "Last", "Company", "Job title", "Phones", "Emails", "Addresses", "Birthday",
                       "Note"});
  for (const auto& c : contacts) {
    std::string addresses;
    for (const auto& [label, parts] : c.addresses) {
      std::string one;
      for (const auto& [k, v] : parts) {
        if (v.empty()) continue;
        if (!one.empty()) one += ", ";
        one += v;
      }
      if (!addresses.empty()) addresses += " | ";
      addresses += one;
    }
    csv.row({c.display, c.field("First"), c.field("Last"), c.field("Organization"), c.field("JobTitle"),
             joined_pairs(c.phones), joined_pairs(c.emails), addresses, c.bday, c.field("Note")});
  }
  csv.close();
}

}  // namespace kelvarn::exports
