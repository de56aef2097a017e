#include "core/time-stamps.h"

#include <ctime>

namespace kelvarn {
std::string format_local(Clock::time_point t, const char* format) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

std::string stamp_minute(Clock::time_point t) { return format_local(t, "%Y%m%d_%H%M"); }
std::string stamp_second(Clock::time_point t) { return format_local(t, "%Y%m%d_%H%M%S"); }
std::string iso_local(Clock::time_point t) { return format_local(t, "%Y-%m-%dT%H:%M:%S"); }

}  // namespace kelvarn
