// Line cutting and cleaning of child output.
#include "service/output-lines.h"

#include "core/text.h"

namespace kelvarn::service {
namespace {

// Matches the same six characters the C locale's isspace accepts, so trimming here never depends
// on the current locale.
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Drops each ESC [ run made of digits, ';' or '?' and closed by an ASCII letter, so "\x1b[1;32mok"
// gives "ok"; a run without that closing letter, such as "\x1b[1~", is kept byte for byte.
std::string without_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
      if (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) {
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

std::string clean_line(std::string_view raw) {
  // Escapes go before the trim, so "done \x1b[0m" ends as "done" rather than keeping its space.
  std::string s = without_escapes(utf8_replace_invalid(raw));
  while (!s.empty() && white(s.back())) s.pop_back();
  return s;
}

void OutputLines::feed(std::string_view bytes, double now, std::vector<std::string>& out) {
  buffer_.append(bytes);
  // Lines are cut in place and the consumed bytes are erased once at the end; bytes after the last
  // line end stay buffered for the next feed.
  size_t start = 0;
  while (true) {
    size_t end = buffer_.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    bool lone_cr = false;
    size_t next = end + 1;
    // A CR LF pair is one line end; a CR followed by anything else, as in "50%\r60%", marks a line
    // that redraws itself in place.
    if (buffer_[end] == '\r') {
      // A CR at the very end may be the first half of a CR LF: wait for the next read.
      if (end + 1 == buffer_.size()) break;
      if (buffer_[end + 1] == '\n') next = end + 2;
      else lone_cr = true;
    }
    std::string line = clean_line(std::string_view(buffer_).substr(start, end - start));
    start = next;
    // A blank line is skipped before the throttle, so it never moves bar_at_.
    if (line.empty()) continue;
    if (lone_cr) {
      // Only lines ended by a lone CR are throttled: with kept redraws at now 6.0, one at 9.0 is
      // dropped and one at 11.0 is kept.
      if (now - bar_at_ < BAR_EVERY) continue;
      bar_at_ = now;
    }
    out.push_back(std::move(line));
  }
  buffer_.erase(0, start);
}

std::optional<std::string> OutputLines::take_prompt() {
  // A rest of PROMPT_MAX bytes or more stays buffered until a line end or finish.
  if (buffer_.size() >= PROMPT_MAX) return std::nullopt;
  size_t end = buffer_.size();
  while (end > 0 && white(buffer_[end - 1])) --end;
  // "Password: " counts as a question: its trailing space is skipped and ':' is found.
  if (end == 0 || (buffer_[end - 1] != ':' && buffer_[end - 1] != '?')) return std::nullopt;
  std::string line = clean_line(buffer_);
  buffer_.clear();
  // A rest made only of escapes cleans to nothing; the buffer is still emptied.
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> OutputLines::finish() {
  // Takes whatever is left, with or without a closing ':' or '?', including a CR that feed held
  // back.
  std::string line = clean_line(buffer_);
  buffer_.clear();
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace kelvarn::service
