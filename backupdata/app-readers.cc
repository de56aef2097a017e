// Call history, voicemail, voice memos, calendar, reminders and Safari: one reader per
// database, each taking the columns its iOS version has.
#include <algorithm>
#include <map>

#include "backupdata/export-text.h"
#include "backupdata/more-data-sql.h"

namespace kelvarn::exports {

using namespace more;

namespace {

// Turns an absent value into a null entry, so a date that could not be converted is stored as null
// rather than as an empty string.
Record opt(const std::optional<std::string>& v) { return v ? Record(*v) : Record(nullptr); }

// Gives back the number itself when there is no lookup or the number is empty. Otherwise it gives
// whatever the lookup returns, which may be empty, so callers still need a fallback of their own.
std::string name_for(const Lookup& lookup, const std::string& number) {
  if (!lookup || number.empty()) return number;
  return lookup(number);
}

// substr clips to the length of s, so a prefix longer than s simply compares unequal: for s "ab"
// and p "abc" it compares "ab" with "abc".
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Rows come out newest first. A call's name comes from the stored name, then from the lookup, and
// then from the number itself.
Records read_calls(const std::filesystem::path& path, const Lookup& lookup) {
  OpenDb db(path);
  const auto c = db.cols("ZCALLRECORD");
  // No reported columns means the table is absent, and the result is empty.
  if (c.empty()) return {};
  auto col = [&](std::string_view n) { return sel(pick(c, {n})); };
  // The position of each column in this SELECT is the index read below, from 1 for the address to
  // 7 for the call type. A column added here means shifting every later index to match.
  const std::string sql = "SELECT Z_PK, " + col("ZADDRESS") + ", " + col("ZNAME") + ", " + col("ZDATE") + ", " +
                          col("ZDURATION") + ", " + col("ZORIGINATED") + ", " + col("ZANSWERED") + ", " +
                          col("ZCALLTYPE") + " FROM ZCALLRECORD ORDER BY " + col("ZDATE") + " DESC";
  Records out;
  guarded(db, [&] {
    Statement st(db.db(), sql);
    while (st.step()) {
      Record r;
      const std::string number = trim_space(text_of(st, 1));
      std::string name = text_of(st, 2);
      if (name.empty()) name = name_for(lookup, number);
      if (name.empty()) name = number;
      r["id"] = st.integer(0);
      r["number"] = number;
      r["name"] = name;
      r["date"] = opt(mac_time(st.number(3)));
      r["duration"] = round_seconds(st.number(4));
      // Originated is tested before answered, so a row with both set counts as Outgoing. A row
      // with neither set counts as Missed.
      r["direction"] = flag(st, 5) ? "Outgoing" : flag(st, 6) ? "Incoming" : "Missed";
      // A null call type is passed on as 0.
      r["type"] = call_type(st.is_null(7) ? 0 : st.integer(7));
      out.push_back(std::move(r));
    }
    return 0;
  });
  return out;
}

Records read_voicemail(const std::filesystem::path& path, const Lookup& lookup) {
  OpenDb db(path);
  const auto c = db.cols("voicemail");
  if (c.empty()) return {};
  auto col = [&](std::string_view n) { return sel(pick(c, {n})); };
  const std::string sql = "SELECT ROWID, " + col("sender") + ", " + col("callback_num") + ", " + col("date") + ", " +
                          col("duration") + ", " + col("trashed_date") + " FROM voicemail ORDER BY " + col("date") +
                          " DESC";
  Records out;
  guarded(db, [&] {
    Statement st(db.db(), sql);
    while (st.step()) {
      std::string sender = text_of(st, 1);
      // When the sender is empty, the callback number stands in for it. The name then falls back
      // to the sender and finally to "Unknown".
      if (sender.empty()) sender = text_of(st, 2);
      std::string name = name_for(lookup, sender);
      if (name.empty()) name = sender;
      if (name.empty()) name = "Unknown";
      const std::int64_t id = st.integer(0);
      auto d = st.number(4);
      Record r;
      r["id"] = id;
      r["number"] = sender;
      r["name"] = name;
      // Voicemail dates go through unix_time, while every other reader here uses mac_time.
      r["date"] = opt(unix_time(st.number(3)));
      // A missing, NaN or infinite duration becomes 0. Any other value is truncated towards zero,
      // not rounded, so 12.9 gives 12.
      r["duration"] = d && std::isfinite(*d) ? static_cast<std::int64_t>(*d) : 0;
      r["deleted"] = flag(st, 5);
      // The audio is named by its domain and a path built from the row id: id 7 gives
      // "Library/Voicemail/7.amr".
      r["file"] = Record::array({"HomeDomain", "Library/Voicemail/" + std::to_string(id) + ".amr"});
      out.push_back(std::move(r));
    }
    return 0;
  });
  return out;
}

Records read_memos(const std::filesystem::path& path, std::string_view domain) {
  OpenDb db(path);
  std::string table = "ZCLOUDRECORDING";
  auto c = db.cols(table);
  // ZRECORDING is tried only when ZCLOUDRECORDING reports no columns.
  if (c.empty()) {
    table = "ZRECORDING";
    c = db.cols(table);
  }
  // Without a ZPATH column there is no file to point at, so nothing is returned.
  if (c.empty() || !c.count("ZPATH")) return {};
  auto col = [&](std::string_view n) { return sel(pick(c, {n})); };
  // The first of these label columns that is present becomes the title. When none is present,
  // title is empty and each row shows its file name's stem instead.
  const std::string title = pick(c, {"ZCUSTOMLABELFORSORTING", "ZCUSTOMLABEL", "ZENCRYPTEDTITLE", "ZLABEL"});
  // Domains starting with "AppDomainGroup" keep recordings under "Recordings/", and all other
  // domains under "Media/Recordings/".
  const std::string base = starts_with(domain, "AppDomainGroup") ? "Recordings/" : "Media/Recordings/";
  const std::string sql = "SELECT Z_PK, " + sel(title) + ", ZPATH, " + col("ZDATE") + ", " + col("ZDURATION") + ", " +
                          col("ZEVICTIONDATE") + ", " + col("ZDELETIONDATE") + ", " + col("ZFLAGS") + " FROM " +
                          quote_ident(table) + " ORDER BY " + col("ZDATE") + " DESC";
  Records out;
  guarded(db, [&] {
    Statement st(db.db(), sql);
    while (st.step()) {
      if (st.is_null(2)) continue;
      const std::string zpath = text_of(st, 2);
      if (zpath.empty()) continue;
      // The last path component: "a/b/x.m4a" gives "x.m4a", and a path with no slash is kept
      // whole.
      const std::string last = zpath.substr(zpath.find_last_of('/') == std::string::npos ? 0 : zpath.find_last_of('/') + 1);
      // A path already under the base is kept as it is. Any other path is reduced to the base plus
      // its file name, so "/private/x.m4a" in a Media domain becomes "Media/Recordings/x.m4a".
      const std::string rel = starts_with(zpath, base) ? zpath : base + last;
      std::string shown = title.empty() ? std::filesystem::path(last).stem().string() : text_of(st, 1);
      // A recording counts as deleted when it has an eviction date or a deletion date, or when its
      // flags equal exactly 4.
      const bool deleted = !st.is_null(5) || !st.is_null(6) || (!st.is_null(7) && st.integer(7) == 4);
      Record r;
      r["id"] = st.integer(0);
      r["title"] = shown;
      r["date"] = opt(mac_time(st.number(3)));
      r["duration"] = round_seconds(st.number(4));
      r["deleted"] = deleted;
      r["file"] = Record::array({std::string(domain), rel});
      out.push_back(std::move(r));
    }
    return 0;
  });
  return out;
}

Records read_calendar(const std::filesystem::path& path) {
  OpenDb db(path);
  const auto c = db.cols("CalendarItem");
  // Items without a summary column yield nothing, and the WHERE below also drops rows whose
  // summary is null or empty.
  if (!c.count("summary")) return {};
  // Each join is made only when its table exists and the items carry the key. Otherwise a NULL
  // placeholder keeps columns 5 and 6 in place.
  const bool calendars = !db.cols("Calendar").empty() && c.count("calendar_id");
  const bool locations = !db.cols("Location").empty() && c.count("location_id");
  // The "i." prefix is needed because the joined tables have their own ROWID and title columns.
  auto col = [&](std::string_view n) { return sel(pick(c, {n}), "i."); };
  std::string sql = "SELECT i.ROWID, i.summary, " + col("start_date") + ", " + col("end_date") + ", " +
                    col("all_day") + ", " + (calendars ? "cal.title" : "NULL") + ", " +
                    (locations ? "loc.title" : "NULL") + ", " + col("description") + " FROM CalendarItem i";
  if (calendars) sql += " LEFT JOIN Calendar cal ON cal.ROWID = i.calendar_id";
  if (locations) sql += " LEFT JOIN Location loc ON loc.ROWID = i.location_id";
  sql += " WHERE i.summary IS NOT NULL AND i.summary != '' ORDER BY " + col("start_date") + " DESC";
  Records out;
  guarded(db, [&] {
    Statement st(db.db(), sql);
    while (st.step()) {
      Record r;
      r["id"] = st.integer(0);
      r["title"] = text_of(st, 1);
      r["start"] = opt(mac_time(st.number(2)));
      r["end"] = opt(mac_time(st.number(3)));
      r["all_day"] = flag(st, 4);
      r["calendar"] = text_of(st, 5);
      r["location"] = text_of(st, 6);
      // Notes are passed to cut with a limit of 2000. Reminders use 1000.
      r["notes"] = cut(text_of(st, 7), 2000);
      out.push_back(std::move(r));
    }
    return 0;
  });
  return out;
}

Records read_reminders(const std::filesystem::path& path) {
  OpenDb db(path);
  const auto c = db.cols("ZREMCDREMINDER");
  if (!c.count("ZTITLE")) return {};
  // This map ties a list's Z_PK to its name. It is filled inside the same guarded call, before any
  // reminder is read.
  std::map<std::int64_t, std::string> lists;
  Records out;
  guarded(db, [&] {
    const auto lc = db.cols("ZREMCDBASELIST");
    // Lists are read only when both columns exist. Otherwise every reminder's list is empty.
    if (lc.count("Z_PK") && lc.count("ZNAME")) {
      Statement l(db.db(), "SELECT Z_PK, ZNAME FROM ZREMCDBASELIST");
      while (l.step()) lists[l.integer(0)] = text_of(l, 1);
    }
    auto col = [&](std::string_view n) { return sel(pick(c, {n})); };
    Statement st(db.db(), "SELECT Z_PK, ZTITLE, " + col("ZNOTES") + ", " + col("ZLIST") + ", " + col("ZCOMPLETED") +
                              ", " + col("ZDUEDATE") + ", " + col("ZCREATIONDATE") + ", " + col("ZMARKEDFORDELETION") +
                              " FROM ZREMCDREMINDER WHERE ZTITLE IS NOT NULL");
    while (st.step()) {
      Record r;
      r["id"] = st.integer(0);
      r["title"] = text_of(st, 1);
      r["notes"] = cut(text_of(st, 2), 1000);
      // A null list id, or one with no matching list, gives an empty list name.
      auto list = st.is_null(3) ? lists.end() : lists.find(st.integer(3));
      r["list"] = list == lists.end() ? std::string() : list->second;
      r["done"] = flag(st, 4);
      r["due"] = opt(mac_time(st.number(5)));
      r["created"] = opt(mac_time(st.number(6)));
      r["deleted"] = flag(st, 7);
      out.push_back(std::move(r));
    }
    return 0;
  });
  // Reminders that are not done sort before those that are. Within each group, reminders with a
  // due date (a string entry) sort before those without, and due dates are compared as strings.
  // The stable sort keeps database order for ties.
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a["done"] != b["done"]) return !a["done"].get<bool>();
    const bool ha = a["due"].is_string(), hb = b["due"].is_string();
    if (ha != hb) return ha;
    return ha && a["due"].get<std::string>() < b["due"].get<std::string>();
  });
  return out;
}

Records read_bookmarks(const std::filesystem::path& path) {
  OpenDb db(path);
  const auto c = db.cols("bookmarks");
  // Both url and type are required, since folders and bookmarks are told apart by type: 1 for
  // folders, 0 for entries with a URL.
  if (!c.count("url") || !c.count("type")) return {};
  auto col = [&](std::string_view n) { return sel(pick(c, {n})); };
  std::map<std::int64_t, std::string> folders;
  Records out;
  guarded(db, [&] {
    // Folder titles are collected first, so each bookmark's parent id can be resolved to a name.
    Statement f(db.db(), "SELECT id, " + col("title") + " FROM bookmarks WHERE type = 1");
    while (f.step()) folders[f.integer(0)] = text_of(f, 1);
    Statement st(db.db(), "SELECT id, " + col("title") + ", url, " + col("parent") +
                              " FROM bookmarks WHERE type = 0 AND url IS NOT NULL AND url != '' ORDER BY id");
    while (st.step()) {
      const std::string url = text_of(st, 2);
      // "javascript:" and "about:" entries are skipped entirely.
      if (starts_with(url, "javascript:") || starts_with(url, "about:")) continue;
      std::string title = text_of(st, 1);
      if (title.empty()) title = url;
      std::string folder;
      if (!st.is_null(3)) {
        auto it = folders.find(st.integer(3));
        // The folder named "com.apple.ReadingList" is shown as "Reading List". A parent that is
        // not a type-1 row leaves the folder empty.
        if (it != folders.end()) folder = it->second == "com.apple.ReadingList" ? "Reading List" : it->second;
      }
      Record r;
      r["id"] = st.integer(0);
      r["title"] = title;
      r["url"] = url;
      r["folder"] = folder;
      out.push_back(std::move(r));
    }
    return 0;
  });
  return out;
}

Records read_history(const std::filesystem::path& path, int limit) {
  OpenDb db(path);
  const auto v = db.cols("history_visits");
  const auto items = db.cols("history_items");
  // Visits need the history_item key and items need url, because the join and the shown address
  // depend on them.
  if (v.empty() || !v.count("history_item") || !items.count("url")) return {};
  // Each visit is one row, joined to its item for the URL and visit count, and the most recent
  // visits come first.
  const std::string sql = "SELECT v.id, " + sel(pick(v, {"title"}), "v.") + ", i.url, " +
                          sel(pick(v, {"visit_time"}), "v.") + ", " + sel(pick(items, {"visit_count"}), "i.") +
                          " FROM history_visits v JOIN history_items i ON i.id = v.history_item ORDER BY " +
                          sel(pick(v, {"visit_time"}), "v.") + " DESC LIMIT " + std::to_string(std::max(0, limit));
  Records out;
  guarded(db, [&] {
    Statement st(db.db(), sql);
    while (st.step()) {
      const std::string url = text_of(st, 2);
      std::string title = text_of(st, 1);
      if (title.empty()) title = url;
      Record r;
      r["id"] = st.integer(0);
      r["title"] = title;
      r["url"] = url;
      r["date"] = opt(mac_time(st.number(3)));
      // A null visit count is reported as 1.
      r["visits"] = st.is_null(4) ? 1 : st.integer(4);
      out.push_back(std::move(r));
    }
    return 0;
  });
  return out;
}

}  // namespace kelvarn::exports
