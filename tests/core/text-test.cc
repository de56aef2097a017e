/*
 * Checks the helpers from core/text.h against fixed expected strings: UTF-8 repair, gigabyte and
 * thousands formatting, hex encoding and decoding, and HTML escaping. Each test calls a helper
 * directly and compares the result with a literal, so any change in a format shows up as a string
 * mismatch.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

// Pairs an input with its expected output so one loop can drive the whole table.
struct Utf8Case {
  std::string in;
  std::string out;
};

TEST(Utf8ReplaceInvalid, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                    // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xC0\xAF", R + R},                // overlong form: each byte is invalid
      {"\xED\xA0\x80", R + R + R},        // surrogate code point
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},                // stray continuation bytes
      {"\xF0\x9F\x98", R},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  // Streaming the input into the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << c.in;
}

TEST(SizeText, GbUsesDecimalUnitsAndTwoDecimals) {
  EXPECT_EQ(gb(4'500'000'000), "4.50 GB");
  EXPECT_EQ(gb(0), "0.00 GB");
  // 128035676160 / 10^9 is 128.0357, which rounds up to 128.04.
  EXPECT_EQ(gb(128'035'676'160), "128.04 GB");
  // 999999 bytes is 0.000999999 GB, well under 0.005, so it rounds to zero.
  EXPECT_EQ(gb(999'999), "0.00 GB");
}

TEST(SizeText, GroupThousands) {
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1234), "1,234");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  EXPECT_EQ(group_thousands(-1234), "-1,234");
}

}  // namespace
}  // namespace kelvarn

namespace kelvarn {
namespace {

TEST(Hex, RoundTripAndBadInput) {
  const std::string bytes("\x00\x7f\x80\xff" "A", 5);
  EXPECT_EQ(to_hex(bytes), "007f80ff41");
  EXPECT_EQ(from_hex("007F80fF41"), bytes);
  // An odd count of digits and characters that are not hex digits must both throw rather than
  // decode part of the input.
  EXPECT_THROW(from_hex("abc"), std::invalid_argument);
  EXPECT_THROW(from_hex("zz"), std::invalid_argument);
}

TEST(HtmlEscape, MarkupFromOutsideStaysText) {
  EXPECT_EQ(html_escape(R"x(<img src=x onerror="a('b')">&)x"),
            "&lt;img src=x onerror=&quot;a(&#x27;b&#x27;)&quot;&gt;&amp;");
}

}  // namespace
}  // namespace kelvarn
