/*
 * Tests for the JSON helpers: dump layout and key order, escaping of non-ASCII text, replacement
 * of invalid UTF-8, and reading and writing files.
 */
#include "core/json-io.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {

// Keys come out in the order they were set ("zeta" before "alpha"), not sorted, with a two-space
// indent per level.
TEST(JsonIo, KeysKeepInsertionOrderWithTwoSpaceIndent) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = Json::array({true, nullptr});
  j["mid"] = {{"b", "x"}, {"a", 2.5}};
  EXPECT_EQ(dump_json(j),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ],\n"
            "  \"mid\": {\n    \"b\": \"x\",\n    \"a\": 2.5\n  }\n}");
}

TEST(JsonIo, AsciiEscapesNonAsciiIncludingSurrogatePairs) {
  Json j = {{"name", "Zoë 😀"}};
  EXPECT_EQ(dump_json(j, JsonText::ascii_escaped), "{\n  \"name\": \"Zo\\u00eb \\ud83d\\ude00\"\n}");
  EXPECT_EQ(dump_json(j), "{\n  \"name\": \"Zoë 😀\"\n}");
}

// The stray 0xFF byte becomes U+FFFD (bytes EF BF BD), and dumping does not throw.
TEST(JsonIo, InvalidUtf8IsReplacedNotThrown) {
  Json j = {{"t", std::string("a\xff") + "b"}};
  EXPECT_EQ(dump_json(j), "{\n  \"t\": \"a\xEF\xBF\xBD" "b\"\n}");
}

TEST(JsonIo, FileRoundTripAndClearErrors) {
  testing::TempDir dir("json");
  Json j = {{"success", true}, {"count", 3}};
  write_json_file(dir / "sub/record.json", j);
  EXPECT_EQ(read_json_file(dir / "sub/record.json"), j);
  // After the write, the subfolder holds only record.json, so no temporary file may be left beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1) << "no temporary file left";

  write_file_atomic(dir / "bad.json", "{not json");
  EXPECT_THROW(read_json_file(dir / "bad.json"), std::runtime_error);
  // A missing file raises the same exception type as a file that cannot be parsed.
  EXPECT_THROW(read_json_file(dir / "missing.json"), std::runtime_error);
}

}  // namespace
}  // namespace kelvarn
