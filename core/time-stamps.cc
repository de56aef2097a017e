#include "core/time-stamps.h"

#include <array>
#include <cstdint>
#include <ctime>

namespace kelvarn {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days since 1970-01-01 to the civil date (the proleptic Gregorian calendar).
void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool local_tm(std::time_t t, std::tm& out) {
  // A zone's offset changes on whole quarter hours at most once in a while, so it is
  // looked up once per quarter hour: when both ends of the quarter agree, every second of
  // it has that offset; when they differ (a change falls inside), the library answers.
  constexpr std::int64_t QUARTER = 900;
  struct Slot {
    std::int64_t quarter = INT64_MIN;
    long gmtoff = 0;
    int isdst = 0;
    const char* zone = nullptr;
    bool even = false;
  };
  // Per thread, so no lock. A test that moves the process to another zone calls tzset(),
  // which changes these names or the offset: the cache starts again.
  thread_local std::array<Slot, 2048> cache;
  thread_local const char* seen_names[2] = {nullptr, nullptr};
  thread_local long seen_timezone = 0;
  if (seen_names[0] != tzname[0] || seen_names[1] != tzname[1] || seen_timezone != timezone) {
    cache.fill(Slot{});
    seen_names[0] = tzname[0], seen_names[1] = tzname[1], seen_timezone = timezone;
  }
  const std::int64_t quarter = floor_div(static_cast<std::int64_t>(t), QUARTER);
  Slot& slot = cache[static_cast<std::uint64_t>(quarter) % cache.size()];
  if (slot.quarter != quarter) {
    const std::time_t first = static_cast<std::time_t>(quarter * QUARTER), last = first + QUARTER - 1;
    std::tm a{}, z{};
    if (!localtime_r(&first, &a) || !localtime_r(&last, &z)) return localtime_r(&t, &out) != nullptr;
    slot = {quarter, a.tm_gmtoff, a.tm_isdst, a.tm_zone, a.tm_gmtoff == z.tm_gmtoff && a.tm_isdst == z.tm_isdst};
    // localtime_r may have read the zone for the first time and set the names.
    seen_names[0] = tzname[0], seen_names[1] = tzname[1], seen_timezone = timezone;
  }
  if (!slot.even) return localtime_r(&t, &out) != nullptr;
  const std::int64_t local = static_cast<std::int64_t>(t) + slot.gmtoff;
  const std::int64_t days = floor_div(local, 86400), secs = local - days * 86400;
  std::int64_t year = 0;
  int month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year - 1900 > INT32_MAX || year - 1900 < INT32_MIN) return localtime_r(&t, &out) != nullptr;
  static constexpr int BEFORE[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  out = std::tm{};
  out.tm_year = static_cast<int>(year - 1900);
  out.tm_mon = month - 1;
  out.tm_mday = day;
  out.tm_hour = static_cast<int>(secs / 3600);
  out.tm_min = static_cast<int>(secs / 60 % 60);
  out.tm_sec = static_cast<int>(secs % 60);
  out.tm_wday = static_cast<int>(floor_div(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  out.tm_yday = BEFORE[month - 1] + day - 1 + (month > 2 && leap(year));
  out.tm_isdst = slot.isdst;
  out.tm_gmtoff = slot.gmtoff;
  out.tm_zone = slot.zone;
  return true;
}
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
