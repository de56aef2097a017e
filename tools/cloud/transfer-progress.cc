/*
 * Turns a growing byte count into throttled progress lines: each add updates the count, decides
 * from the clock and the percentage whether a line is due, and prints the amount, percentage,
 * speed and time left. The clock is a function returning seconds, the steady clock unless one is
 * passed in, so the start time and every throttle check share one source.
 */
#include "tools/cloud/transfer-progress.h"

#include <chrono>
#include <cstdio>

#include "core/text.h"

namespace kelvarn::cloud {

std::string duration(double seconds) {
  // Rounds to the nearest second and clamps negatives to zero: 3725.4 gives "1h 02m", and 71 gives
  // "1m 11s".
  long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%ldh %02ldm", s / 3600, (s % 3600) / 60);
  else std::snprintf(buf, sizeof buf, "%ldm %02lds", s / 60, s % 60);
  return buf;
}

Progress::Progress(std::string verb, std::uint64_t total, std::ostream& out, std::function<double()> now)
    : verb_(std::move(verb)), total_(total), out_(out), now_(std::move(now)) {
  if (!now_)
    now_ = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  start_ = now_();
}

void Progress::add(std::uint64_t n) {
  done_ += n;
  const double t = now_();
  const std::uint64_t total = total_ > 0 ? total_ : 1;
  const int pct = static_cast<int>(done_ * 100 / total);
  const bool complete = done_ >= total_;
  bool print = !printed_;
  // The first call always prints. After that a line needs both 2 more percent and 5 seconds,
  // except that reaching the total prints at once if the percentage rose since the last line
  // (next_mark_ - 2 is the last printed percentage).
  if (!print) print = (pct >= next_mark_ && t - last_print_ >= 5) || (complete && pct > next_mark_ - 2);
  if (!print) return;
  const double elapsed = t - start_;
  const double rate = elapsed >= 1 ? static_cast<double>(done_) / elapsed : 0;  // bytes per second
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.1f", rate / 1e6);
  std::string rest;
  if (rate > 0 && pct < 100)
    rest = " - about " + duration(static_cast<double>(total_ > done_ ? total_ - done_ : 0) / rate) + " left";
  out_ << "  " << verb_ << " " << gb(static_cast<std::int64_t>(done_)) << " of " << gb(static_cast<std::int64_t>(total_))
       << " (" << pct << "%) - " << speed << " MB/s" << rest << std::endl;
  printed_ = true;
  last_print_ = t;
  next_mark_ = pct + 2;
}

}  // namespace kelvarn::cloud
