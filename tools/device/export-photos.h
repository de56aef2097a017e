// The camera-roll export: copies everything under /DCIM over USB into the job's export
// folder, removes the thumbnail and housekeeping folders, checks that every file listed
// on the phone arrived, and writes manifest.json.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"

namespace kelvarn::device {

inline constexpr std::array<std::string_view, 2> SKIP_DIRS = {".MISC", ".THMB"};

// Type name of a file by its extension ("Photos", "Videos", "Edit data", ..., "Other").
[[nodiscard]] std::string photo_type(std::string_view file_name);

// The file key ("100APPLE/IMG_0001.HEIC") of one line of the phone's listing, or
// nothing for folders, hidden files and the thumbnail and housekeeping folders.
[[nodiscard]] std::optional<std::string> listing_key(std::string_view line);

// The keys of the whole `afc ls -r /DCIM` output.
[[nodiscard]] std::set<std::string> phone_keys(std::string_view listing);

// Removes every .MISC and .THMB folder below `folder`, with its contents.
void remove_skip_dirs(const std::filesystem::path& folder);

struct CopiedFiles {
  std::map<std::string, std::uint64_t> keys;  // key -> size
  std::uint64_t total_bytes = 0;
};

// Every file below `folder` whose name does not begin with "." and that lies in no
// .MISC or .THMB folder. Links are not followed.
[[nodiscard]] CopiedFiles copied_files(const std::filesystem::path& folder);

int run_export_photos(const std::vector<std::string>& args);

}  // namespace kelvarn::device
