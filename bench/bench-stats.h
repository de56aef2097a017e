// The figure every benchmark prints for its interleaved runs: their median.
#pragma once

#include <algorithm>
#include <vector>

namespace kelvarn::bench {

// The middle value, or the mean of the two middle ones; 0 for no runs.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace kelvarn::bench
