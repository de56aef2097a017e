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

// The first `n` characters (code points, not bytes) of valid UTF-8; all of it when shorter.
std::string_view utf8_first_chars(std::string_view text, std::size_t n);

// Byte count as tool output shows it: n / 10^9 with two decimals, "4.50 GB".
std::string gb(std::int64_t bytes);

// Text from a phone or a backup inside an HTML page: & < > " ' become entities, so it
// shows as text and can never open a tag or leave an attribute.
std::string html_escape(std::string_view text);

// Lower-case hexadecimal of bytes, and back; from_hex throws std::invalid_argument on an
// odd length or a character that is not a hex digit.
std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

// en-GB digit grouping: 1234567 -> "1,234,567".
std::string group_thousands(std::int64_t n);

}  // namespace kelvarn
