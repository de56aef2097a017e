// Small helpers over libplist for the backup's property lists: an owning handle, typed
// reads that give nothing for a missing or mistyped value, and whole-file reads/writes.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarn::backup {

inline constexpr std::int64_t APPLE_EPOCH = 978307200;  // 2001-01-01 in Unix seconds

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
// Owns a plist tree (the root). Nodes reached inside it are borrowed plain plist_t.
using Plist = std::unique_ptr<void, PlistFree>;

// Binary or XML from memory; nullptr when the bytes are not a property list.
Plist parse_plist(std::string_view bytes);
// nullptr when the file is missing or not a property list.
Plist read_plist_file(const std::filesystem::path& path);
// Binary (as iOS writes them) or XML; written beside the target and renamed.
void write_plist_file(const std::filesystem::path& path, plist_t root, bool binary = true);
std::string plist_to_binary(plist_t root);

plist_t dict_item(plist_t dict, const char* key);  // nullptr unless dict holds key
std::optional<std::string> as_string(plist_t node);
std::optional<std::string> as_data(plist_t node);
std::optional<std::uint64_t> as_uint(plist_t node);
std::optional<bool> as_bool(plist_t node);
std::optional<std::int64_t> as_unix_date(plist_t node);  // PLIST_DATE as Unix seconds
std::optional<std::uint64_t> as_uid(plist_t node);

plist_t new_unix_date(std::int64_t unix_seconds);
plist_t new_data(std::string_view bytes);

}  // namespace kelvarn::backup
