// The one regular-expression engine of the program (PCRE2), set up so that patterns
// behave as they do in Python 3: \w, \d, \s and \b are Unicode-aware, and text that is
// not valid UTF-8 never raises an error while matching. Compile a pattern once and
// keep the object; matching is thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn {

struct RegexOptions {
  bool ignore_case = false;
  // "$" matches only at the very end, never before a final line break (for whole-value
  // checks, where "abc\n" must not pass as "abc").
  bool dollar_end_only = false;
};

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  std::vector<std::optional<std::string>> groups;  // [0] is the whole match

  [[nodiscard]] std::string group(std::size_t i) const {
    return i < groups.size() && groups[i] ? *groups[i] : std::string();
  }
};

class Regex {
 public:
  // Throws std::invalid_argument carrying PCRE2's message and the offset of the fault.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern is found anywhere (Python's re.search).
  [[nodiscard]] bool search(std::string_view subject) const;
  // The first match at or after byte offset `start`.
  [[nodiscard]] std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  // True when the pattern matches the whole subject (Python's re.fullmatch).
  [[nodiscard]] bool full_match(std::string_view subject) const;
  // Every match replaced by `replacement` taken literally.
  [[nodiscard]] std::string replace_all(std::string_view subject, std::string_view replacement) const;

  [[nodiscard]] const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  std::string pattern_;
  std::unique_ptr<Code> code_;
};

}  // namespace kelvarn
