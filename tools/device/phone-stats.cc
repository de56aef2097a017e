// Phone statistics over the device services. The camera roll is only listed and
// measured; the one file copied is the Photos library database, into a private temporary
// folder that is removed afterwards.
#include "tools/device/phone-stats.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "tools/device/device-report.h"
#include "tools/device/device-services.h"

namespace kelvarn::device {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on "/" and drops empty pieces, so "/DCIM/100APPLE/IMG_0001.JPG" gives ["DCIM",
// "100APPLE", "IMG_0001.JPG"]. Leading, trailing or doubled slashes add nothing.
std::vector<std::string> parts_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// A private folder (mode 0700) removed with the object, also on an error.
class PrivateTempDir {
 public:
  PrivateTempDir() {
    std::string templ = (fs::temp_directory_path() / "kelvarn-photos-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access; the
    // changed template is the path kept.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = templ;
  }
  ~PrivateTempDir() {
    std::error_code ec;
    // Uses the error_code overload so the destructor never throws, even while unwinding from
    // another error.
    fs::remove_all(path_, ec);
  }
  // Copying is forbidden so that exactly one object removes the folder.
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Db {
  sqlite3* db = nullptr;
  // Also runs after a failed open, which can still leave a handle that needs closing. Closing a
  // null handle does nothing.
  ~Db() { sqlite3_close(db); }
};

struct Statement {
  sqlite3_stmt* st = nullptr;
  Statement(sqlite3* db, const std::string& sql) {
    // On failure st stays null, which sqlite3_finalize accepts.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("Photos library: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

bool has_table(sqlite3* db, const std::string& name) {
  // The name is bound as parameter 1 and copied by SQLite (SQLITE_TRANSIENT). Any row coming back
  // means the table exists.
  Statement s(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  sqlite3_bind_text(s.st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(s.st) == SQLITE_ROW;
}

std::set<std::string> columns_of(sqlite3* db, const std::string& table) {
  std::set<std::string> out;
  Statement s(db, "PRAGMA table_info(\"" + table + "\")");
  while (sqlite3_step(s.st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(s.st, 1)));
  return out;
}

std::string column_text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  // SQL NULL comes back as a null pointer and becomes an empty string.
  return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

std::string media_kind(std::string_view name) {
  auto dot = name.find_last_of('.');
  // The extension after the last dot is lower-cased and looked up in PHOTO_EXT, then VIDEO_EXT. A
  // name without a dot is looked up with an empty extension.
  std::string ext = dot == std::string_view::npos ? std::string() : lower(name.substr(dot + 1));
  if (std::find(PHOTO_EXT.begin(), PHOTO_EXT.end(), ext) != PHOTO_EXT.end()) return "photo";
  if (std::find(VIDEO_EXT.begin(), VIDEO_EXT.end(), ext) != VIDEO_EXT.end()) return "video";
  return "other";
}

void LargestFiles::offer(std::uint64_t size, const std::string& path, const std::string& kind) {
  // Until LIMIT entries are held, every file is kept. After that, a file replaces the smallest
  // kept entry only if it is strictly larger, so on equal sizes the earlier file stays.
  if (kept_.size() < LIMIT) {
    kept_.push_back({size, path, kind});
    return;
  }
  auto smallest = std::min_element(kept_.begin(), kept_.end(), [](const Entry& a, const Entry& b) { return a.size < b.size; });
  if (size > smallest->size) *smallest = {size, path, kind};
}

Json LargestFiles::sorted() const {
  auto entries = kept_;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Largest first; equal sizes are ordered by path and then kind, also descending, so the output
    // does not depend on listing order.
    return std::tie(a.size, a.path, a.kind) > std::tie(b.size, b.path, b.kind);
  });
  Json out = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["size"] = e.size;
    j["path"] = e.path;
    // The name is the text after the last "/", or the whole path when there is none.
    j["name"] = e.path.substr(e.path.find_last_of('/') + 1);
    j["kind"] = e.kind;
    out.push_back(std::move(j));
  }
  return out;
}

LibraryCounts count_library(const std::string& db_path, const std::set<std::string>& camera_roll) {
  Db d;
  // Opens the local copy made in media_stats, not a file on the phone.
  if (sqlite3_open_v2(db_path.c_str(), &d.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw std::runtime_error("Photos library: " + std::string(d.db ? sqlite3_errmsg(d.db) : "cannot open"));
  // ZASSET is tried before ZGENERICASSET; with neither table the library cannot be counted.
  std::string table = has_table(d.db, "ZASSET") ? "ZASSET" : has_table(d.db, "ZGENERICASSET") ? "ZGENERICASSET" : "";
  if (table.empty()) throw std::runtime_error("Photos library: no asset table");
  auto cols = columns_of(d.db, table);
  if (!cols.count("ZFILENAME")) throw std::runtime_error("Photos library: no file names");
  // Without ZDIRECTORY the query selects an empty string, so every key becomes "/name", never
  // matches a camera-roll key and counts as cloud only.
  std::string dir = cols.count("ZDIRECTORY") ? "ZDIRECTORY" : "''";
  std::string sql = "SELECT " + dir + ", ZFILENAME FROM " + table;
  // Trashed items are left out when the column exists, and a NULL state counts as not trashed.
  if (cols.count("ZTRASHEDSTATE")) sql += " WHERE COALESCE(ZTRASHEDSTATE, 0) = 0";
  Statement s(d.db, sql);
  LibraryCounts counts;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    std::string name = column_text(s.st, 1);
    if (name.empty()) continue;
    ++counts.library_total;
    // The key matches camera_roll only when the directory equals the two folders above the file on
    // the phone, as in "DCIM/100APPLE/IMG_0001.JPG". Any other row counts as cloud only.
    if (!camera_roll.count(lower(column_text(s.st, 0) + "/" + name))) ++counts.cloud_only;
  }
  // Any step result other than DONE is an error, so partial counts are never returned.
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("Photos library: ") + sqlite3_errmsg(d.db));
  return counts;
}

Json media_stats() {
  auto phone = make_device_services()->open_phone();
  auto files = phone->files();
  // Index 0 holds photos, 1 videos and 2 other files, as chosen by k below.
  std::int64_t counts[3] = {0, 0, 0}, bytes[3] = {0, 0, 0};
  std::set<std::string> camera_roll;
  LargestFiles largest;
  for (const std::string& path : files->list_tree("/DCIM")) {
    auto parts = parts_of(path);
    // Fewer than three parts means a file directly under /DCIM, outside any camera folder.
    if (parts.size() < 3) continue;
    if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) {
          return std::find(STATS_SKIP_DIRS.begin(), STATS_SKIP_DIRS.end(), p) != STATS_SKIP_DIRS.end();
        }))
      continue;
    // Hidden names (._IMG_0001.JPG resource forks, .DS_Store) are not camera-roll items:
    // counting them would put a 4 KB metadata file among the photos.
    if (parts.back().find('.') == std::string::npos || parts.back().front() == '.') continue;
    FileInfo info;
    try {
      info = files->stat(path);
    } catch (const std::exception&) {
      continue;
    }
    // Directories are skipped by their reported file type.
    if (lower(info.st_ifmt).find("dir") != std::string::npos) continue;
    std::string kind = media_kind(parts.back());
    int k = kind == "photo" ? 0 : kind == "video" ? 1 : 2;
    ++counts[k];
    bytes[k] += static_cast<std::int64_t>(info.st_size);
    // The key is the last three path segments in lower case, the same form count_library builds
    // from ZDIRECTORY and ZFILENAME.
    camera_roll.insert(lower(parts[parts.size() - 3] + "/" + parts[parts.size() - 2] + "/" + parts.back()));
    largest.offer(info.st_size, path, kind);
  }

  Json out = Json::object();
  out["photos"] = counts[0];
  out["videos"] = counts[1];
  out["other"] = counts[2];
  out["photo_bytes"] = bytes[0];
  out["video_bytes"] = bytes[1];
  out["other_bytes"] = bytes[2];
  try {
    PrivateTempDir tmp;
    const std::string db = "/PhotoData/Photos.sqlite";
    fs::path local = tmp.path() / "Photos.sqlite";
    // The library database is the only file copied off the phone, into the private folder removed
    // when tmp goes out of scope.
    files->read_file_to(db, local);
    // SQLite can keep recent writes in the -wal file, so it and -shm are copied beside the
    // database when the phone has them; a missing one is skipped.
    for (std::string_view suffix : {"-wal", "-shm"}) {
      std::string companion = db + std::string(suffix);
      try {
        (void)files->stat(companion);
      } catch (const DeviceError&) {
        continue;  // the phone has none
      }
      files->read_file_to(companion, tmp.path() / ("Photos.sqlite" + std::string(suffix)));
    }
    LibraryCounts lib = count_library(local.string(), camera_roll);
    out["library_total"] = lib.library_total;
    out["cloud_only"] = lib.cloud_only;
  } catch (const std::exception&) {
    // Without a readable library the two counts are left out and the page shows none.
  }
  out["largest"] = largest.sorted();
  return out;
}

Json app_stats() {
  auto phone = make_device_services()->open_phone();
  // The answer is expected to be an object keyed by bundle id; anything else leaves the list
  // empty.
  Json apps = phone->apps()->browse(AppType::user, true);
  Json list = Json::array();
  auto text = [](const Json& app, std::string_view key) -> std::string {
    auto it = app.find(key);
    if (it == app.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  auto number = [](const Json& app, std::string_view key) -> std::int64_t {
    auto it = app.find(key);
    return it != app.end() && it->is_number() ? it->get<std::int64_t>() : 0;
  };
  if (apps.is_object()) {
    for (const auto& [bundle, app] : apps.items()) {
      if (!app.is_object()) continue;
      // The display name falls back to CFBundleName and then to the bundle id, and the version
      // falls back from the short version string to CFBundleVersion.
      std::string name = text(app, "CFBundleDisplayName");
      if (name.empty()) name = text(app, "CFBundleName");
      if (name.empty()) name = bundle;
      std::string version = text(app, "CFBundleShortVersionString");
      if (version.empty()) version = text(app, "CFBundleVersion");
      // Missing or non-numeric sizes count as 0, so total_bytes is always a number for the sort
      // below.
      std::int64_t a = number(app, "StaticDiskUsage"), d = number(app, "DynamicDiskUsage");
      Json e = Json::object();
      e["bundle"] = bundle;
      e["name"] = name;
      e["version"] = version;
      e["app_bytes"] = a;
      e["data_bytes"] = d;
      e["total_bytes"] = a + d;
      list.push_back(std::move(e));
    }
  }
  // Largest total first; stable_sort keeps equal totals in the order items() gave them.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return a["total_bytes"].get<std::int64_t>() > b["total_bytes"].get<std::int64_t>();
  });
  return list;
}

std::optional<std::string> wallpaper() {
  auto phone = make_device_services()->open_phone();
  auto screen = phone->home_screen();
  // The previews are asked in this order. The lambdas capture screen by reference, and it lives
  // until the function returns.
  std::vector<std::function<std::string()>> asks = {
      [&] { return screen->wallpaper_preview("lockscreen"); },
      [&] { return screen->wallpaper_preview("homescreen"); },
      [&] { return screen->wallpaper(); },
  };
  // A failing ask moves on to the next one; the result is nullopt when no answer exceeds 2000
  // bytes.
  for (const auto& ask : asks) {
    try {
      std::string png = ask();
      // Smaller answers are placeholders, not a picture worth showing.
      if (png.size() > 2000) return png;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> app_icons(const std::vector<std::string>& bundles) {
  auto phone = make_device_services()->open_phone();
  auto screen = phone->home_screen();
  std::map<std::string, std::string> out;
  // Failures and empty answers are skipped, so the map can hold fewer entries than bundles asked.
  for (const auto& bundle : bundles) {
    try {
      std::string png = screen->icon(bundle);
      if (!png.empty()) out[bundle] = std::move(png);
    } catch (const std::exception&) {
    }
  }
  return out;
}

int run_phone_stats(const std::vector<std::string>& args) {
  // Any argument is a usage error and gives status 2.
  if (!args.empty()) {
    std::cout << "usage: phone_stats (it takes no options)" << std::endl;
    return 2;
  }
  Json out = Json::object();
  try {
    // Each section catches its own error into an {"error": ...} object, so a failing section does
    // not stop the other, and the exit status is 0 either way.
    out["media"] = media_stats();
  } catch (const std::exception& e) {
    out["media"] = Json{{"error", describe_error(e)}};
  }
  try {
    out["apps"] = app_stats();
  } catch (const std::exception& e) {
    out["apps"] = Json{{"error", describe_error(e)}};
  }
  std::cout << dump_json(out) << std::endl;
  return 0;
}

}  // namespace kelvarn::device
