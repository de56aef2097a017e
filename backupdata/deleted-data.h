// What a backup still holds of deleted things: the Photos library's Recently Deleted and
// hidden items, Messages' Recently Deleted list, readable leftovers of deleted rows in
// the free pages and journals of the databases, and older backups on this computer.
// Every function reads database copies only and gives an empty result instead of failing
// when a table, column or file is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backupdata/more-data.h"

namespace kelvarn::exports {

inline constexpr std::string_view PHOTOS_DB_DOMAIN = "CameraRollDomain";
inline constexpr std::string_view PHOTOS_DB_PATH = "Media/PhotoData/Photos.sqlite";

struct PhotoFlags {
  bool deleted = false;                // in Recently Deleted
  bool hidden = false;
  std::optional<std::string> date;     // created, ISO 8601 local with offset
  std::optional<std::string> trashed;  // moved to Recently Deleted
};

// "Media/<ZDIRECTORY>/<ZFILENAME>" -> flags, from a copy of Photos.sqlite.
[[nodiscard]] std::map<std::string, PhotoFlags> photo_flags(const std::filesystem::path& db);

// Messages' Recently Deleted conversations from a copy of sms.db, newest first: each
// {"chat", "title", "messages": [{"t", "me", "who", "text", "deleted"}]}.
[[nodiscard]] Records deleted_messages(const std::filesystem::path& db, const Lookup& lookup = {});

// Apple time (seconds since 2001, nanoseconds above 1e11) as local ISO 8601 with offset,
// with microseconds when the value has a fraction; "" for none or out of range.
[[nodiscard]] std::string apple_iso(std::optional<double> value);

}  // namespace kelvarn::exports
