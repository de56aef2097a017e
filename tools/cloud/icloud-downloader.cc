/*
 * Chooses the outside downloader program, builds its command line, and sorts the files it leaves
 * into photos, videos and neither by extension. downloader_program reads the optional setting
 * first: a value with a slash is used as a path, a bare name is looked up on PATH, and only
 * without a setting does it fall back to icloudpd on PATH and then under ~/.local/bin. The helpers
 * only test for an executable regular file and never start anything.
 */
#include "tools/cloud/icloud-downloader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "core/json-io.h"

namespace kelvarn::cloud {
namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; access with X_OK asks
// whether this process may execute the file.
bool runnable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH gives no directories at all; empty entries are skipped, so "/usr/bin::/bin"
  // checks /usr/bin and then /bin and never the current directory.
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && runnable(fs::path(dir) / name)) return fs::path(dir) / name;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> downloader_program(const fs::path& data_dir) {
  std::string chosen;
  try {
    // A missing or malformed file throws and lands in the catch; a value that is not a string also
    // leaves chosen empty and selects the usual program.
    Json s = read_json_file(data_dir / "settings" / "icloud.json");
    if (s.is_object() && s.value("downloader", Json()).is_string()) chosen = s["downloader"].get<std::string>();
  } catch (const std::exception&) {
    // No setting: the usual program.
  }
  if (!chosen.empty()) {
    // A chosen program that cannot be found gives nullopt; there is no fall back to icloudpd in
    // that case.
    if (chosen.find('/') != std::string::npos) return runnable(chosen) ? std::optional<fs::path>(chosen) : std::nullopt;
    return on_search_path(chosen);
  }
  if (auto p = on_search_path("icloudpd")) return p;
  if (const char* home = std::getenv("HOME"))
    if (runnable(fs::path(home) / ".local" / "bin" / "icloudpd")) return fs::path(home) / ".local" / "bin" / "icloudpd";
  return std::nullopt;
}

std::vector<std::string> downloader_args(const DownloaderOptions& o) {
  std::vector<std::string> a{"--directory",        o.directory.string(),
                             "--username",         o.apple_id,
                             "--password-provider", "console",
                             "--mfa-provider",     "console",
                             "--cookie-directory", o.cookie_dir.string(),
                             "--size",             "original",
                             "--folder-structure", "{:%Y/%m}",
                             "--no-progress-bar",  "--log-level",
                             "info",               "--set-exif-datetime"};
  if (o.skip_videos) a.push_back("--skip-videos");
  if (o.recent) {
    a.push_back("--recent");
    // For example, recent = 50 appends "--recent" followed by "50".
    a.push_back(std::to_string(*o.recent));
  }
  return a;
}

std::optional<MediaKind> media_kind(const fs::path& file) {
  std::string ext = file.extension().string();
  // Lower-casing lets "IMG_1.JPG" match ".jpg" and count as a photo; a file with no extension
  // gives "" and so nullopt.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 3> VIDEOS = {".mov", ".mp4", ".m4v"};
  static constexpr std::array<std::string_view, 9> PHOTOS = {".dng", ".gif", ".jpg",  ".png", ".tif",
                                                             ".heic", ".jpeg", ".tiff", ".webp"};
  if (std::find(VIDEOS.begin(), VIDEOS.end(), ext) != VIDEOS.end()) return MediaKind::video;
  if (std::find(PHOTOS.begin(), PHOTOS.end(), ext) != PHOTOS.end()) return MediaKind::photo;
  return std::nullopt;
}

}  // namespace kelvarn::cloud
