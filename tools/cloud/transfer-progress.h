// The progress lines of a cloud copy: "  Uploaded 1.20 GB of 3.00 GB (40%) - 25.3 MB/s -
// about 1m 11s left", at most every 5 seconds and every 2 percent, plus the final one.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace kelvarn::cloud {

// "{h}h {mm}m" from one hour up, else "{m}m {ss}s".
[[nodiscard]] std::string duration(double seconds);

class Progress {
 public:
  // `now` gives seconds on a steady clock (tests pass their own).
  Progress(std::string verb, std::uint64_t total, std::ostream& out, std::function<double()> now = {});

  // `n` more bytes went through.
  void add(std::uint64_t n);
  [[nodiscard]] std::uint64_t done() const { return done_; }

 private:
  std::string verb_;
  std::uint64_t total_;
  std::ostream& out_;
  std::function<double()> now_;
  double start_ = 0, last_print_ = 0;
  std::uint64_t done_ = 0;
  int next_mark_ = 0;
  bool printed_ = false;
};

}  // namespace kelvarn::cloud
