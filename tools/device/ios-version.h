// iOS versions as the phone and the firmware catalogue write them ("17.5", "17.5.1",
// "18.0"), compared as tuples of whole numbers: 17.5 < 17.5.1 < 18.0. A version with any
// part that is not a whole number (or none at all) counts as (0), so a phone that does
// not say which iOS it runs is older than every real version.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvarn::device {

[[nodiscard]] inline std::vector<std::uint64_t> version_tuple(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = text.find('.', i);
    std::string_view part = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part.empty() || part.size() > 9) return {0};
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return {0};
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts.push_back(n);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts;
}

// <0, 0 or >0 as `a` is older than, the same as or newer than `b`. Tuples compare part by
// part, a shorter one first when it is a prefix (17.5 < 17.5.0 < 17.5.1).
[[nodiscard]] inline int compare_versions(std::string_view a, std::string_view b) {
  auto ta = version_tuple(a), tb = version_tuple(b);
  auto c = ta <=> tb;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace kelvarn::device
