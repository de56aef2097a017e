// The regex wrapper must behave like Python 3's re for the patterns the tools carry.
#include "core/regex.h"

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

TEST(Regex, UnicodeWordClassesMatchPythonSemantics) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool found;
  };
  const Case cases[] = {
      {R"(\bmic1\b)", "Missing sensor(s): mic1 prs0", true},
      {R"(\bmic1\b)", "Missing sensor(s): mic10", false},
      // \w is Unicode-aware: "é" is a word character, so there is no boundary before "x".
      {R"(\bx\b)", "éx", false},
      {R"(\bTP\w+\b)", "TPé0 ", true},
      {R"(^\w+$)", "Zoë", true},
      {R"(\d{4})", "٢٠٢٤", true},  // Arabic-Indic digits are \d in Python 3 too
      {R"(Missing sensor\(s\):[^\n]*\bprs0\b)", "Missing sensor(s): mic1\nprs0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).search(c.subject), c.found) << c.pattern << " on " << c.subject;
}

TEST(Regex, GroupsFullMatchAndReplace) {
  Regex stamp(R"((\d{4}-\d{2}-\d{2})-(\d{2})(\d{2})(\d{2}))");
  auto m = stamp.find("panic-full-2024-05-01-102233.000.ips");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "2024-05-01");
  EXPECT_EQ(m->group(4), "33");
  EXPECT_FALSE(stamp.find("panic-full.ips"));

  Regex bundle("^[A-Za-z0-9][A-Za-z0-9._-]{1,200}$", {.dollar_end_only = true});
  EXPECT_TRUE(bundle.search("com.example.app"));
  EXPECT_FALSE(bundle.search("com.example.app\n"));  // Python's "$" would let this through
  EXPECT_FALSE(bundle.search("-rf"));
  EXPECT_TRUE(Regex("a+").full_match("aaa"));
  EXPECT_FALSE(Regex("a+").full_match("aaab"));

  EXPECT_EQ(Regex(R"(\s+)").replace_all("a \t b\u00a0\u00a0c", " "), "a b c");
  EXPECT_EQ(Regex("x*").replace_all("abc", "-"), "-a-b-c-");
  EXPECT_EQ(Regex("\\$").replace_all("a$b", "\\1$0"), "a\\1$0b");  // replacement is literal
}

TEST(Regex, BadInputIsReportedNotFatal) {
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  // Bytes that are not UTF-8 are searched, not rejected.
  EXPECT_TRUE(Regex("panic").search(std::string("\xff\xfe panic \xc3")));
  EXPECT_FALSE(Regex("panic").search(std::string("\xff\xfe")));
}

}  // namespace
}  // namespace kelvarn
