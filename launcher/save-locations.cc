/*
 * Works out where job output can live and searches it. drive_rules picks each system's candidate
 * drives. volumes() keeps the writable directories that statvfs can measure, and roots() builds
 * the search roots from here() plus each volume's existing Kelvarn folder. locations() reports the
 * same as JSON and base_dir() chooses where new output goes. find_all() and find_job() glob a
 * pattern across all roots, and inside_roots() tests whether a path lies under one.
 */
#include "launcher/save-locations.h"

#include <glob.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "launcher/data-folder.h"

namespace kelvarn {
namespace fs = std::filesystem;

std::optional<Usage> disk_usage(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Free is f_bavail, the blocks open to unprivileged users, not every free block; both counts are
  // multiplied by the fragment size.
  return Usage{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
               static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

namespace drive_rules {

std::vector<fs::path> macos_candidates(const fs::path& volumes_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(volumes_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (name.starts_with('.') || name.find("TimeMachine") != std::string::npos) continue;
    std::error_code lec;
    // If canonical fails it returns an empty path, which is not "/", so that link is kept.
    if (fs::is_symlink(p, lec) && fs::canonical(p, lec) == fs::path("/")) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> windows_candidates(const char* system_drive,
                                            const std::function<bool(const std::string&)>& exists) {
  // A null or empty SystemDrive means C:; uppercasing lets "c:" match the "C:" form built below.
  std::string sys = system_drive && *system_drive ? system_drive : "C:";
  std::transform(sys.begin(), sys.end(), sys.begin(), [](unsigned char c) { return std::toupper(c); });
  std::vector<std::string> out;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string drive{letter, ':'};
    if (drive == sys) continue;
    std::string root = drive + "\\";
    if (exists(root)) out.push_back(root);
  }
  return out;
}

std::vector<fs::path> folders_inside(const std::vector<fs::path>& parents) {
  std::vector<fs::path> out;
  for (const auto& parent : parents) {
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) continue;
    std::vector<fs::path> here_list;
    // Every entry is listed, files too, and a listing error ends this parent quietly; volumes()
    // later drops non-directories.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) here_list.push_back(it->path());
    // Directory order is arbitrary on Linux; names give a stable "Save to" list.
    std::sort(here_list.begin(), here_list.end());
    out.insert(out.end(), here_list.begin(), here_list.end());
  }
  return out;
}

std::vector<fs::path> linux_drive_parents() {
  std::vector<fs::path> parents;
  // When set, even to an empty value, the variable replaces the defaults; empty items are skipped,
  // so "/a::/b:" gives /a and /b.
  if (const char* dirs = std::getenv("KELVARN_DRIVE_DIRS"); dirs) {
    std::string_view rest(dirs);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      auto item = rest.substr(0, colon);
      if (!item.empty()) parents.emplace_back(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return parents;
  }
  parents = {"/media", "/mnt"};
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) {
    parents.push_back(fs::path("/media") / pw->pw_name);
    parents.push_back(fs::path("/run/media") / pw->pw_name);
  }
  return parents;
}

}  // namespace drive_rules

namespace {

std::vector<fs::path> candidate_drives() {
#if defined(__APPLE__)
  return drive_rules::macos_candidates("/Volumes");
#elif defined(_WIN32)
  std::vector<fs::path> out;
  for (auto& root : drive_rules::windows_candidates(std::getenv("SystemDrive"), [](const std::string& r) {
         std::error_code ec;
         return fs::exists(r, ec);
       }))
    out.emplace_back(root);
  return out;
#else
  return drive_rules::folders_inside(drive_rules::linux_drive_parents());
#endif
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  // An error left in ec returns p unchanged.
  return ec ? p : r;
}

// Backslash-escapes glob metacharacters so a root named like "K[1]" is matched literally; only the
// root is escaped, and the pattern after it keeps its wildcards.
std::string escape_glob(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<Volume> volumes() {
  std::vector<Volume> out;
  for (const auto& candidate : candidate_drives()) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec) || ::access(candidate.c_str(), W_OK) != 0) continue;
    auto usage = disk_usage(candidate);
    if (!usage) continue;
    std::string path = candidate.string();
    std::string name = candidate.filename().string();
    // A root path such as "/" has an empty filename, so its full path serves as its name.
    if (name.empty()) name = path;
    out.push_back({path, name, usage->free, usage->total});
  }
  return out;
}

// When disk_usage fails, local just lacks free and total, while volumes() never lists such a drive
// at all.
Json locations() {
  Json local;
  local["path"] = "";
  local["name"] = "This computer";
  local["folder"] = here().string();
  if (auto usage = disk_usage(here())) {
    local["free"] = usage->free;
    local["total"] = usage->total;
  }
  Json vols = Json::array();
  for (const auto& v : volumes()) {
    vols.push_back({{"path", v.path}, {"name", v.name}, {"free", v.free}, {"total", v.total}});
  }
  return {{"local", std::move(local)}, {"volumes", std::move(vols)}};
}

// here() comes first unconditionally; a drive's Kelvarn folder counts only if it exists, and one
// resolving to the same place as here() is skipped so no root is searched twice.
std::vector<fs::path> roots() {
  std::vector<fs::path> out{here()};
  const fs::path data = resolved(here());
  for (const auto& v : volumes()) {
    fs::path folder = fs::path(v.path) / FOLDER;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    if (resolved(folder) == data) continue;
    out.push_back(folder);
  }
  return out;
}

fs::path base_dir(std::string_view dest, std::string_view kind) {
  if (dest.empty()) return here() / kind;
  std::string d(dest);
  if (d == "~" || d.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    d = std::string(home ? home : "") + d.substr(1);
  }
  fs::path p(d);
  // "Save to" may name the drive or its Kelvarn folder; a trailing slash must not matter.
  fs::path last = p.filename().empty() ? p.parent_path().filename() : p.filename();
  // For example, dest "/media/usb/Kelvarn/" with kind "photos" has an empty filename and a parent
  // named Kelvarn, giving /media/usb/Kelvarn/photos; dest "/media/usb" gives the same path.
  if (last == FOLDER) return p / kind;
  return p / FOLDER / kind;
}

std::vector<fs::path> find_all(std::string_view pattern) {
  struct Hit {
    std::string relative;
    fs::path full;
  };
  std::vector<Hit> hits;
  for (const auto& root : roots()) {
    const std::string prefix = escape_glob(root.string()) + "/";
    glob_t g{};
    // GLOB_NOSORT because all roots' hits are sorted together below; a failed or empty match skips
    // the root, and globfree runs either way.
    if (::glob((prefix + std::string(pattern)).c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      // glob returns real paths, so the cut uses the unescaped root's length plus its slash: root
      // "/m/K[1]" and hit "/m/K[1]/a/b" give "a/b".
      const size_t cut = root.string().size() + 1;
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::string full = g.gl_pathv[i];
        hits.push_back({full.substr(cut), full});
      }
    }
    ::globfree(&g);
  }
  // Ordering by the path below the root keeps the same name on different drives side by side.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.relative != b.relative) return a.relative < b.relative;
    return a.full.string() < b.full.string();
  });
  std::vector<fs::path> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(std::move(h.full));
  return out;
}

bool inside_roots(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return false;
  for (const auto& root : roots()) {
    fs::path r = resolved(root);
    // Compare whole components, so ~/Kelvarn2 is not inside ~/Kelvarn.
    auto [rit, tit] = std::mismatch(r.begin(), r.end(), target.begin(), target.end());
    if (rit == r.end()) return true;
    // A trailing empty component ("dir/") on the root is not a difference.
    if (std::next(rit) == r.end() && rit->empty()) return true;
  }
  return false;
}

std::vector<fs::path> find_job(std::string_view area, std::string_view job, const JobName& form,
                               std::string_view below) {
  // An invalid job returns nothing before any filesystem search.
  if (!valid_job(job)) return {};
  std::string pattern = std::string(area) + "/" + job_name_glob(job, form);
  size_t depth = 0;
  if (!below.empty()) {
    pattern += "/" + std::string(below);
    for (const auto& part : fs::path(below)) {
      if (!part.empty()) ++depth;
    }
  }
  std::vector<fs::path> out;
  for (auto& hit : find_all(pattern)) {
    fs::path named = hit;
    for (size_t i = 0; i < depth; ++i) named = named.parent_path();
    if (is_job_name(named.filename().string(), job, form)) out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace kelvarn
