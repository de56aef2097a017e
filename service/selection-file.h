// The Manage selection handed to the save tool: only well-formed ids survive, and an
// empty selection is refused before any tool starts.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "core/json-io.h"

namespace kelvarn::service {

inline constexpr size_t MAX_EXTRAS_PER_KIND = 200000;

// The request's `selection` reduced to what the save tool accepts.
[[nodiscard]] Json clean_selection(const Json& selection);

// Writes cache/manage/selection_<8 hex>.json under `data_dir`; the file's path, or the
// sentence to refuse with ("Tick some items first.").
[[nodiscard]] std::variant<std::filesystem::path, std::string> write_selection(const Json& selection,
                                                                               const std::filesystem::path& data_dir);

}  // namespace kelvarn::service
