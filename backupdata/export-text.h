// Text helpers of the exporters: HTML and URL escaping of everything that comes out of a
// backup, Unicode-aware lower case and trimming, and the file-name cleaner `safe`.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace kelvarn::exports {

using kelvarn::html_escape;  // core/text.h

// A relative link or source: every byte outside the unreserved set and "/" as %XX.
[[nodiscard]] std::string url_path(std::string_view path);

// Lower case per code point (invalid UTF-8 is replaced first).
[[nodiscard]] std::string lower_utf8(std::string_view text);

// Removes white space (ASCII and the Unicode spaces) from both ends.
[[nodiscard]] std::string trim_space(std::string_view text);

// A file-name-safe form of a title: every run of characters other than letters, digits
// (any script), "_", "-", "." and space becomes one "_"; trimmed; at most 60 characters;
// "chat" when nothing is left.
[[nodiscard]] std::string safe(std::string_view name);

}  // namespace kelvarn::exports
