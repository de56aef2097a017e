// The list of older backups.
#include "backupdata/older-backups.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "backupdata/plist-util.h"
#include "launcher/save-locations.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;

std::vector<fs::path> finder_backup_roots() {
  std::vector<fs::path> out;
  // KELVARN_FINDER_DIRS (folders separated by ":") stands in for the system's own
  // folders, so the Finder/iTunes path can be run on a computer that has none.
  if (const char* dirs = std::getenv("KELVARN_FINDER_DIRS"); dirs && *dirs) {
    std::string_view rest(dirs);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      auto item = rest.substr(0, colon);
      // Empty items are skipped, so "a::b" gives a and b.
      if (!item.empty()) out.emplace_back(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return out;
  }
#if defined(__APPLE__)
  if (const char* home = std::getenv("HOME")) out.push_back(fs::path(home) / "Library/Application Support/MobileSync/Backup");
#elif defined(_WIN32)
  if (const char* appdata = std::getenv("APPDATA")) out.push_back(fs::path(appdata) / "Apple Computer/MobileSync/Backup");
  if (const char* home = std::getenv("USERPROFILE")) out.push_back(fs::path(home) / "Apple/MobileSync/Backup");
#endif
  // Platforms other than the two handled give an empty list.
  return out;
}

namespace {

// Both plists must be readable; otherwise the folder is left out of the list.
std::optional<OlderBackup> describe(const fs::path& folder) {
  auto info = backup::read_plist_file(folder / "Info.plist");
  auto manifest = backup::read_plist_file(folder / "Manifest.plist");
  if (!info || !manifest) return std::nullopt;
  auto* i = static_cast<plist_t>(info.get());
  OlderBackup b;
  b.path = folder.string();
  // Any path containing "MobileSync" is labelled as a system backup. Otherwise the parent folder's
  // name is taken as the job.
  b.source = folder.string().find("MobileSync") != std::string::npos
                 ? "Finder / iTunes"
                 : "Job " + folder.parent_path().filename().string();
  b.device = backup::as_string(backup::dict_item(i, "Device Name")).value_or("iPhone");
  b.model = backup::as_string(backup::dict_item(i, "Product Type")).value_or("");
  b.ios = backup::as_string(backup::dict_item(i, "Product Version")).value_or("");
  b.encrypted = backup::as_bool(backup::dict_item(static_cast<plist_t>(manifest.get()), "IsEncrypted")).value_or(false);
  plist_t date = backup::dict_item(i, "Last Backup Date");
  // A date value is printed as UTC ISO time, and a string value is kept as it is.
  if (auto unix = backup::as_unix_date(date)) {
    const std::time_t t = static_cast<std::time_t>(*unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    b.date = buf;
  } else if (auto text = backup::as_string(date)) {
    b.date = *text;
  }
  return b;
}

}  // namespace

OtherBackups other_backups() { return other_backups(finder_backup_roots()); }

OtherBackups other_backups(const std::vector<fs::path>& finder_roots) {
  OtherBackups out;
  std::vector<fs::path> candidates;
  // Job backups are found two folder levels under "backups", one level per folder above
  // Manifest.plist.
  for (const auto& manifest : find_all("backups/*/*/Manifest.plist")) candidates.push_back(manifest.parent_path());
  for (const auto& root : finder_roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
      // Only refusals set finder_blocked; other errors, such as a missing folder, skip the root
      // silently.
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) out.finder_blocked = true;
      continue;
    }
    std::vector<fs::path> found;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      // An iteration error ends this root's listing but keeps the folders already found.
      if (ec) break;
      std::error_code ec2;
      if (it->is_directory(ec2) && fs::exists(it->path() / "Manifest.plist", ec2)) found.push_back(it->path());
    }
    // Sorted by path within each root, after all the job backups.
    std::sort(found.begin(), found.end());
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  for (const auto& c : candidates)
    if (auto b = describe(c)) out.backups.push_back(std::move(*b));
  // Dates compare as text, so "" sorts last and stable_sort keeps equal dates in candidate order.
  std::stable_sort(out.backups.begin(), out.backups.end(),
                   [](const OlderBackup& a, const OlderBackup& b) { return a.date > b.date; });
  return out;
}

}  // namespace kelvarn::exports
