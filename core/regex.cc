// PCRE2 behind the Regex class. UTF + UCP give Python 3's Unicode classes; MATCH_INVALID_UTF
// lets a pattern run over raw bytes from a phone without a validity error.
#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace kelvarn {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

// Runs one match; the number of captured pairs, or 0 for no match.
int run(const pcre2_code* code, MatchData& md, std::string_view subject, std::size_t start, uint32_t options) {
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, md.data,
                       nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) throw std::runtime_error("regular expression match failed: " + error_text(rc));
  // rc == 0 means the vector was too small, which cannot happen with a pattern-sized block.
  return rc == 0 ? static_cast<int>(pcre2_get_ovector_count(md.data)) : rc;
}

RegexMatch to_match(std::string_view subject, MatchData& md, int pairs) {
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  RegexMatch m;
  m.begin = ov[0];
  m.end = ov[1];
  uint32_t count = pcre2_get_ovector_count(md.data);
  m.groups.resize(count);
  for (uint32_t i = 0; i < count && static_cast<int>(i) < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
  }
  return m;
}

// Length of the UTF-8 sequence that starts at `i` (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return i + n > s.size() ? s.size() - i : n;
}

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern), code_(std::make_unique<Code>()) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset,
                              nullptr);
  if (!code_->code)
    throw std::invalid_argument("bad regular expression '" + pattern_ + "' at " + std::to_string(offset) + ": " +
                                error_text(err));
  // JIT is only a speed-up; where it is unavailable the interpreter gives the same results.
  (void)pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const {
  MatchData md(code_->code);
  return run(code_->code, md, subject, 0, 0) > 0;
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  MatchData md(code_->code);
  int pairs = run(code_->code, md, subject, start, 0);
  if (pairs == 0) return std::nullopt;
  return to_match(subject, md, pairs);
}

bool Regex::full_match(std::string_view subject) const {
  MatchData md(code_->code);
  return run(code_->code, md, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED) > 0;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  MatchData md(code_->code);
  std::string out;
  std::size_t pos = 0;  // next byte not yet copied
  std::size_t start = 0;
  while (start <= subject.size()) {
    int pairs = run(code_->code, md, subject, start, 0);
    if (pairs == 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    out.append(subject.substr(pos, ov[0] - pos));
    out.append(replacement);
    pos = ov[1];
    if (ov[1] == ov[0]) {
      // An empty match: step over one character so the search moves on.
      if (ov[1] >= subject.size()) break;
      std::size_t n = char_len(subject, ov[1]);
      out.append(subject.substr(ov[1], n));
      pos = ov[1] + n;
    }
    start = pos;
  }
  if (pos < subject.size()) out.append(subject.substr(pos));
  return out;
}

}  // namespace kelvarn
