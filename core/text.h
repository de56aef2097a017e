// Text helpers shared by tools and the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarn {

// Bytes from outside (phone databases, child output) as valid UTF-8: every invalid
// sequence becomes U+FFFD, one per maximal invalid subpart (the Unicode recommended
// practice, which is also what Python's "replace" does).
std::string utf8_replace_invalid(std::string_view bytes);

// Byte count as tool output shows it: n / 10^9 with two decimals, "4.50 GB".
std::string gb(std::int64_t bytes);

// en-GB digit grouping: 1234567 -> "1,234,567".
std::string group_thousands(std::int64_t n);

}  // namespace kelvarn
