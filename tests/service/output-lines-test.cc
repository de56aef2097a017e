// Cutting and cleaning a child's output into the lines the page shows.
#include <gtest/gtest.h>

#include "service/output-lines.h"

namespace kelvarn::service {
namespace {

using Lines = std::vector<std::string>;

// Feeds the reads at one-second steps; returns the kept lines and what finish() leaves.
Lines run(const std::vector<std::string>& reads, double step = 1.0) {
  // Times start at 100 and advance by step per read. After each read any waiting prompt is moved
  // into the output, and finish() adds any unterminated rest at the end.
  OutputLines cut;
  Lines out;
  double t = 100;
  for (const auto& r : reads) {
    cut.feed(r, t, out);
    if (auto p = cut.take_prompt()) out.push_back(*p);
    t += step;
  }
  if (auto last = cut.finish()) out.push_back(*last);
  return out;
}

TEST(OutputLines, LineEndsEscapesAndBlankLines) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"LF, CR LF and trailing white space", {"one\ntwo\r\nthree  \t\n"}, {"one", "two", "three"}},
      {"CR LF split across two reads is one line end", {"alpha\r", "\nbeta\n"}, {"alpha", "beta"}},
      {"colour escapes around a word", {"\x1b[32mDone\x1b[0m\n"}, {"Done"}},
      {"cursor and mode escapes", {"\x1b[?25l\x1b[2K\x1b[1;31mRed\x1b[0m text\n"}, {"Red text"}},
      {"lines of only spaces or only escapes are dropped", {"   \n\x1b[0m\x1b[2K\n\n\r\nok\n"}, {"ok"}},
      {"an ESC that starts no sequence stays", {"a\x1b" "b\n"}, {"a\x1b" "b"}},
      {"invalid UTF-8 is replaced", {"caf\xe9 ok\n"}, {"caf\xef\xbf\xbd ok"}},
      {"a rest without line end at the end is the last line", {"first\nlast words"}, {"first", "last words"}},
      {"a rest of only white space is no line", {"first\n   \t"}, {"first"}},
      {"a line split across reads", {"hel", "lo wor", "ld\n"}, {"hello world"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.reads), c.lines) << c.what;
}

// Text redrawn in place with CR is throttled by time, while text ended by LF is not.
TEST(OutputLines, ProgressRedrawsKeptOncePerFiveSeconds) {
  OutputLines cut;
  Lines out;
  // 121 redraws 100 ms apart: 12 seconds of a bar drawn in place.
  for (int i = 0; i <= 120; ++i) cut.feed("Copying " + std::to_string(i) + "%\r", 1000.0 + i * 0.1, out);
  // Redraws are 0.1 s apart from t=1000: 0% at 1000, 50% at 1005 and 100% at 1010 are kept. Up to
  // 120% (t=1012) falls inside the next five seconds, so it is dropped.
  EXPECT_EQ(out, (Lines{"Copying 0%", "Copying 50%", "Copying 100%"}));

  // The same text ended by LF is always kept.
  OutputLines plain;
  Lines kept;
  for (int i = 0; i < 30; ++i) plain.feed("Copying " + std::to_string(i) + "%\n", 1000.0 + i * 0.1, kept);
  // All 30 lines ended by LF are kept, although they arrive within three seconds.
  EXPECT_EQ(kept.size(), 30u);
}

// A rest with no line end becomes a prompt only if, after trailing spaces are trimmed, it ends in
// ':' or '?' and is under 400 bytes: 399 bytes is taken, 400 is not.
TEST(OutputLines, QuestionWithoutLineEndShowsAtOnce) {
  struct Case {
    std::string rest;
    std::optional<std::string> prompt;
  } cases[] = {
      {"Enter the 6-digit code: ", "Enter the 6-digit code:"},
      {"Continue? ", "Continue?"},
      {"Choose [1-3]:", "Choose [1-3]:"},
      {"\x1b[1mPassword:\x1b[0m ", std::nullopt},  // ends with an escape, not ":"
      {"Working", std::nullopt},
      {std::string(399, 'x') + ":", std::nullopt},  // 400 bytes: not a question
      {std::string(398, 'x') + ":", std::string(398, 'x') + ":"},
  };
  for (const auto& c : cases) {
    OutputLines cut;
    Lines out;
    cut.feed("before\n" + c.rest, 0, out);
    EXPECT_EQ(out, Lines{"before"});
    EXPECT_EQ(cut.take_prompt(), c.prompt) << c.rest;
    if (c.prompt) {
      // take_prompt moved the rest into the prompt, so finish() has nothing left to return.
      EXPECT_EQ(cut.finish(), std::nullopt) << "the prompt leaves the buffer empty";
    }
  }
}

}  // namespace
}  // namespace kelvarn::service
