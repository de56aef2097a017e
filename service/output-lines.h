// Turning a child's raw output into the lines the page shows: line ends of every kind
// (a CR LF pair even when its two bytes arrive apart), colour escapes removed, blank lines
// dropped, a progress bar that redraws itself with CR kept once per 5 seconds, and a
// question printed without a line end shown at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::service {

// UTF-8 with invalid bytes replaced, ANSI escapes (ESC [ digits ; ? letter) removed,
// trailing white space removed.
[[nodiscard]] std::string clean_line(std::string_view raw);

class OutputLines {
 public:
  // Seconds between two kept redraws of an in-place progress line.
  static constexpr double BAR_EVERY = 5.0;
  // A rest of output at least this long is not taken for a question.
  static constexpr size_t PROMPT_MAX = 400;

  // Adds one read's bytes; the complete lines to keep go to `out`. `now` in seconds.
  void feed(std::string_view bytes, double now, std::vector<std::string>& out);
  // After each read: a rest that ends with ":" or "?" is a question waiting for an
  // answer; it is taken out and returned as a line.
  [[nodiscard]] std::optional<std::string> take_prompt();
  // At the end of output: whatever is left, when it is more than white space.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  std::string buffer_;
  double bar_at_ = 0;
};

}  // namespace kelvarn::service
