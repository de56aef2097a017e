// The savers of the further data types.
#include "backupdata/more-data-export.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "backupdata/audio-convert.h"
#include "backupdata/backup-discovery.h"
#include "backupdata/backup-reader.h"
#include "backupdata/csv-writer.h"
#include "backupdata/export-text.h"
#include "core/files.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;
namespace {

// Strings come back as their text and null as "". Any other JSON value comes back as its JSON
// dump, so the number 42 gives "42" and true gives "true".
std::string str(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}
// Only a boolean true gives "yes". False, null, or a non-boolean such as 1 all give "", so the CSV
// flag columns stay blank unless the flag is really set.
std::string yes(const Record& v) { return v.is_boolean() && v.get<bool>() ? "yes" : ""; }

// Runs of the characters file systems refuse become one "_".
std::string unsafe_to_underscore(std::string_view s) {
  static constexpr std::string_view BAD = "\\/:*?\"<>|";
  std::string out;
  bool in_run = false;
  for (char c : s) {
    if (BAD.find(c) != std::string_view::npos) {
      // Only the first refused character of a run writes "_", so "a:/b" becomes "a_b", not "a__b".
      if (!in_run) out.push_back('_');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

// Counts code points by each UTF-8 lead byte: below 0x80 the sequence is one byte, below 0xE0 two,
// below 0xF0 three, and otherwise four. For "éx" (C3 A9 78) with n = 1, the loop stops at i = 2
// and gives "é".
std::string cut_cp(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A last lead byte that announces more bytes than remain pushes i past the end, so the cut is
  // clamped to the string's size.
  return std::string(s.substr(0, std::min(i, s.size())));
}

// Shared by every page page_head starts; the item, meta and deleted classes match the markup
// export_kind builds.
constexpr std::string_view PAGE_CSS =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;font-size:15px;line-height:1.5;"
    "color:#0F172A;max-width:900px;margin:30px auto;padding:0 16px}h1{font-size:24px}"
    ".item{border:1px solid #E2E8F0;border-radius:12px;padding:12px 16px;margin:10px 0}"
    ".meta{color:#64748B;font-size:13px}pre{white-space:pre-wrap;font-family:inherit;margin:6px 0 0}"
    ".deleted{font-weight:600;color:#B45309}a{color:#1D4ED8;word-break:break-all}";

// The title is escaped for both the title tag and the heading. The text is left open after the
// heading, so callers append items and close it with "</body></html>".
std::string page_head(std::string_view title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         "</title><style>" + std::string(PAGE_CSS) + "</style></head><body><h1>" + html_escape(title) + "</h1>\n";
}

void write_page(const fs::path& path, const std::string& html) {
  write_file_atomic(path, html);
}

// ISO with offset to UTC "YYYYMMDDTHHMMSSZ"; "" when it is not such a time.
std::string ics_time(const Record& v) {
  if (!v.is_string()) return "";
  const std::string s = v.get<std::string>();
  // oh and om start at 0, so a time with no offset after the seconds shifts by nothing.
  int y, mo, d, h, mi, se, oh = 0, om = 0;
  char sign = '+';
  // At least the six date-time fields must parse; a bare date such as "2024-02-05" gives "".
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &se, &sign, &oh, &om) < 6)
    return "";
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = se;
  // timegm reads the fields as UTC, and the offset is then subtracted. "2024-02-05T09:07:03+01:00"
  // becomes 08:07:03 UTC, giving "20240205T080703Z".
  std::time_t t = timegm(&tm);
  const long off = (oh * 3600L + om * 60L) * (sign == '-' ? -1 : 1);
  // The shift applies only when the character after the seconds is a sign. For a trailing "Z",
  // sign holds 'Z' and the time stays as written.
  if (s.size() > 19 && (sign == '+' || sign == '-')) t -= off;
  std::tm u{};
  gmtime_r(&t, &u);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour,
                u.tm_min, u.tm_sec);
  return buf;
}

// Writes one CSV row for every item, found or not, but returns only the number of audio files
// extracted. "file" is read as a [domain, relative path] pair.
int save_audio(std::string_view kind, const Records& items, const fs::path& dir, const backup::Backup* backup) {
  CsvWriter csv(dir / (kind == "voicemail" ? "voicemail.csv" : "memos.csv"), {"Date", "Name", "Duration (s)", "File"});
  int saved = 0;
  for (const auto& r : items) {
    const std::string label_src = !str(r.value("title", Record())).empty() ? str(r.value("title", Record()))
                                                                          : str(r.value("name", Record()));
    // Anything but a two-element array is listed as "(not in backup)" and skipped.
    const bool has_file = r["file"].is_array() && r["file"].size() == 2;
    const std::string rel = has_file ? r["file"][1].get<std::string>() : "";
    const std::string ext = fs::path(rel).extension().string();
    const std::string id = str(r["id"]);
    csv.row({short_day(r["date"]), label_src, str(r["duration"]), has_file ? id + ext : "(not in backup)"});
    if (!has_file) {
      std::cout << "  · " << (label_src.empty() ? "audio" : label_src) << ": the audio isn't in this backup (listed only)"
                << std::endl;
      continue;
    }
    // ':' is among the refused characters, so the time's colons become "-": "2024-02-05 09:07"
    // gives "2024-02-05 09-07".
    std::string day = short_day(r["date"]);
    for (auto& c : day)
      if (c == ':') c = '-';
    const std::string label = cut_cp(unsafe_to_underscore(label_src.empty() ? "audio" : label_src), 50);
    // For example "2024-02-05 09-07 Memo 12.m4a". trim_space drops the leading space when the
    // record has no date.
    const std::string name = trim_space(day + " " + label + " " + id + ext);
    try {
      // A missing backup and a missing entry both throw, so the catch reports either one and the
      // loop moves on to the next item.
      if (!backup) throw std::runtime_error("no backup open");
      auto entry = backup->find(r["file"][0].get<std::string>(), rel);
      if (!entry) throw backup::BackupError("no such file in the backup");
      backup->extract(*entry, dir / name);
      std::string lower = ext;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The conversion's result is ignored, and the item counts as saved either way.
      if (lower == ".amr") (void)to_m4a(dir / name);
      ++saved;
    } catch (const std::exception& e) {
      std::cout << "  ✘ " << name << ": not in this backup (" << error_kind(e) << ")" << std::endl;
    }
  }
  csv.close();
  return saved;
}

}  // namespace

// Spaces in the label become "_", so "calls", labelled "Call history", gives out/"Call_history".
fs::path kind_folder(const fs::path& out, std::string_view kind) {
  std::string label(kind_label(kind));
  for (auto& c : label)
    if (c == ' ') c = '_';
  return out / label;
}

// "2024-02-05T09:07:03+01:00" gives "2024-02-05 09:07". The offset is dropped, so the time stays
// in the zone it was stored in.
std::string short_day(const Record& iso) {
  if (!iso.is_string()) return "";
  std::string s = iso.get<std::string>();
  for (auto& c : s)
    if (c == 'T') c = ' ';
  return s.substr(0, 16);
}

// The id is always appended, so notes with the same title get distinct files. An empty title with
// id 7 gives "note_7_7.txt".
std::string note_file_name(const Record& note) {
  const std::string id = str(note["id"]);
  std::string name = trim_space(cut_cp(unsafe_to_underscore(str(note["title"])), 60));
  if (name.empty()) name = "note_" + id;
  return name + "_" + id + ".txt";
}

std::string calendar_ics(const Records& events) {
  std::vector<std::string> lines{"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Tamberlyn//Corvello//EN"};
  for (const auto& e : events) {
    // Line breaks inside a value would end the property early and break the file for
    // every reader, so they become spaces (the format is otherwise left as it is).
    auto one_line = [](std::string s) {
      for (auto& c : s)
        if (c == '\r' || c == '\n') c = ' ';
      return s;
    };
    // An unparsable or missing start gives an empty DTSTART value.
    const std::string start = ics_time(e["start"]);
    // end falls back to start only when it is not a string; an unparsable end string still gives
    // "".
    const std::string end = e["end"].is_string() ? ics_time(e["end"]) : start;
    lines.push_back("BEGIN:VEVENT");
    lines.push_back("UID:brv-" + str(e["id"]) + "@tamberlyn");
    lines.push_back("SUMMARY:" + one_line(str(e["title"])));
    lines.push_back("DTSTART:" + start);
    lines.push_back("DTEND:" + end);
    if (!str(e["location"]).empty()) lines.push_back("LOCATION:" + one_line(str(e["location"])));
    lines.push_back("END:VEVENT");
  }
  lines.push_back("END:VCALENDAR");
  std::string out;
  // Lines are joined with CR LF between them, with none after END:VCALENDAR.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
  return out;
}

int export_kind(std::string_view kind, const Records& items, const fs::path& out, const backup::Backup* backup) {
  // The kind is checked before any folder is made, so an unknown kind leaves nothing on disk.
  if (kind_label(kind).empty()) throw std::invalid_argument("unknown kind " + std::string(kind));
  const fs::path dir = kind_folder(out, kind);
  fs::create_directories(dir);
  // For every non-audio kind, the count is the number of items, whatever was written.
  const int count = static_cast<int>(items.size());
  if (kind == "notes") {
    CsvWriter csv(dir / "notes.csv", {"Title", "Folder", "Created", "Modified", "Deleted", "Text"});
    std::string page = page_head("Notes");
    for (const auto& n : items) {
      csv.row({str(n["title"]), str(n["folder"]), short_day(n["created"]), short_day(n["modified"]), yes(n["deleted"]),
               str(n["text"])});
      // Each note is also saved as its own text file, named by note_file_name.
      write_file_atomic(dir / note_file_name(n), str(n["text"]));
      page += "<div class=\"item\"><b>" + html_escape(str(n["title"])) + "</b><div class=\"meta\">" +
              html_escape(str(n["folder"])) + " · " + html_escape(short_day(n["modified"])) +
              (yes(n["deleted"]).empty() ? "" : "<span class=\"deleted\"> (recently deleted)</span>") + "</div><pre>" +
              html_escape(str(n["text"])) + "</pre></div>\n";
    }
    csv.close();
    // The page is closed only after every note has been appended.
    write_page(dir / "notes.html", page + "</body></html>\n");
  } else if (kind == "calls") {
    CsvWriter csv(dir / "call_history.csv", {"Date", "Name", "Number", "Direction", "Type", "Duration (s)"});
    for (const auto& c : items)
      csv.row({short_day(c["date"]), str(c["name"]), str(c["number"]), str(c["direction"]), str(c["type"]),
               str(c["duration"])});
    csv.close();
  } else if (kind == "calendar") {
    CsvWriter csv(dir / "calendar.csv", {"Title", "Start", "End", "All day", "Calendar", "Location", "Notes"});
    for (const auto& e : items)
      csv.row({str(e["title"]), short_day(e["start"]), short_day(e["end"]), yes(e["all_day"]), str(e["calendar"]),
               str(e["location"]), str(e["notes"])});
    csv.close();
    // The iCalendar file is written next to the CSV from the same items.
    write_file_atomic(dir / "calendar.ics", calendar_ics(items));
  } else if (kind == "reminders") {
    CsvWriter csv(dir / "reminders.csv", {"Title", "List", "Due", "Done", "Notes"});
    for (const auto& r : items)
      csv.row({str(r["title"]), str(r["list"]), short_day(r["due"]), yes(r["done"]), str(r["notes"])});
    csv.close();
  } else if (kind == "bookmarks") {
    CsvWriter csv(dir / "bookmarks.csv", {"Title", "Folder", "URL"});
    std::string page = page_head("Safari bookmarks");
    for (const auto& b : items) {
      csv.row({str(b["title"]), str(b["folder"]), str(b["url"])});
      // The URL is escaped too, because it sits inside the href attribute's quotes.
      page += "<div class=\"item\"><a href=\"" + html_escape(str(b["url"])) + "\">" + html_escape(str(b["title"])) +
              "</a><div class=\"meta\">" + html_escape(str(b["folder"])) + "</div></div>\n";
    }
    csv.close();
    write_page(dir / "bookmarks.html", page + "</body></html>\n");
  } else if (kind == "history") {
    CsvWriter csv(dir / "safari_history.csv", {"Date", "Title", "URL", "Visits"});
    for (const auto& h : items) csv.row({short_day(h["date"]), str(h["title"]), str(h["url"]), str(h["visits"])});
    csv.close();
  } else {
    // Reached by voicemail and memos, the two KINDS entries not handled above.
    return save_audio(kind, items, dir, backup);
  }
  return count;
}

}  // namespace kelvarn::exports
