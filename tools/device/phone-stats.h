// Real numbers for the Home view, read from the live phone: the camera roll by kind with
// its largest files (listed and measured, never downloaded), the Photos library's item
// counts, the installed apps with their sizes, the wallpaper and the apps' icons.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"

namespace kelvarn::device {

inline constexpr std::array<std::string_view, 9> PHOTO_EXT = {"dng",  "gif", "jpg",  "png", "tif",
                                                              "heic", "jpeg", "tiff", "webp"};
inline constexpr std::array<std::string_view, 4> VIDEO_EXT = {"m4v", "mov", "mp4", "hevc"};
inline constexpr std::array<std::string_view, 2> STATS_SKIP_DIRS = {".MISC", ".THMB"};

// "photo", "video" or "other" from a file name's extension.
[[nodiscard]] std::string media_kind(std::string_view name);

// The 25 largest files seen so far. Once full, a file replaces the smallest kept one only
// when it is strictly larger, so memory stays flat whatever the camera roll's size.
class LargestFiles {
 public:
  static constexpr std::size_t LIMIT = 25;
  void offer(std::uint64_t size, const std::string& path, const std::string& kind);
  // Sorted by size, then path, then kind, all descending.
  [[nodiscard]] Json sorted() const;

 private:
  struct Entry {
    std::uint64_t size;
    std::string path;
    std::string kind;
  };
  std::vector<Entry> kept_;
};

struct LibraryCounts {
  std::int64_t library_total = 0;
  std::int64_t cloud_only = 0;
};

// Counts a Photos library database (a local copy): items not in the trash with a file
// name, and of those the ones whose "<directory>/<file name>" (lower case) is not in
// `camera_roll` (paths such as "dcim/100apple/img_0001.heic"). Throws on an unreadable
// database or one without an asset table.
[[nodiscard]] LibraryCounts count_library(const std::string& db_path, const std::set<std::string>& camera_roll);

[[nodiscard]] Json media_stats();
[[nodiscard]] Json app_stats();
[[nodiscard]] std::optional<std::string> wallpaper();
[[nodiscard]] std::map<std::string, std::string> app_icons(const std::vector<std::string>& bundles);

int run_phone_stats(const std::vector<std::string>& args);

}  // namespace kelvarn::device
