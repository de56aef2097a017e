// Freeing space on the phone safely: removing apps the customer agreed to lose, or
// deleting its crash and diagnostic logs, with free space recorded before and after.
// Photos and videos are never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"

namespace kelvarn::device {

inline constexpr std::string_view BUNDLE_RE = "^[A-Za-z0-9][A-Za-z0-9._-]{1,200}$";

[[nodiscard]] bool valid_bundle(std::string_view id);

// The clean-up record in its key order; `freed` never drops below 0 (iOS can report
// free space late, so a second reading may even be lower than the first).
struct CleanupRecord {
  std::optional<std::string> job;
  std::string date;
  std::string action;  // "uninstall" or "clear-logs"
  std::int64_t free_before = 0;
  std::optional<Json> apps_removed;
  std::optional<std::int64_t> logs_cleared;
  std::optional<std::int64_t> logs_bytes;
  std::int64_t free_after = 0;
};
[[nodiscard]] Json cleanup_json(const CleanupRecord& record);

int run_storage_cleanup(const std::vector<std::string>& args);

}  // namespace kelvarn::device
