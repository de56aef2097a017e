#include "core/time-stamps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace kelvarn {
namespace {

TEST(TimeStamps, LocalTimeInTheThreeForms) {
  ::setenv("TZ", "Europe/London", 1);
  ::tzset();
  // 2024-07-01 08:05:09 UTC is 09:05:09 British Summer Time.
  auto t = Clock::from_time_t(1719821109);
  EXPECT_EQ(stamp_minute(t), "20240701_0905");
  EXPECT_EQ(stamp_second(t), "20240701_090509");
  EXPECT_EQ(iso_local(t), "2024-07-01T09:05:09");
  // In winter local time equals UTC.
  auto w = Clock::from_time_t(1704067199);  // 2023-12-31 23:59:59 UTC
  EXPECT_EQ(stamp_second(w), "20231231_235959");
  ::unsetenv("TZ");
  ::tzset();
}

// The quick conversion must agree with localtime_r field by field, across summer-time
// changes, half-hour and quarter-hour zones, a zone whose summer shift is 30 minutes,
// dates before 1970 and far ahead, and after the zone is changed in the same thread.
TEST(TimeStamps, QuickLocalTimeMatchesTheLibrary) {
  const std::vector<std::string> zones = {"UTC", "Europe/London", "America/New_York", "Australia/Lord_Howe",
                                          "Asia/Kathmandu", "America/St_Johns", "Pacific/Chatham"};
  std::vector<std::time_t> times;
  // Two years around today's changes, every 7 minutes 13 seconds (odd, so the seconds and
  // the quarter hours vary), and the seconds either side of each quarter hour.
  for (std::time_t t = 1698000000; t < 1698000000 + 2 * 366 * 86400; t += 433) times.push_back(t);
  for (std::time_t q = 1710000000 - 1710000000 % 900; q < 1712000000; q += 900)
    for (std::time_t d : {-1, 0, 1}) times.push_back(q + d);
  for (std::time_t t : {std::time_t{-2208988800}, std::time_t{-86401}, std::time_t{-1}, std::time_t{0},
                        std::time_t{951782400}, std::time_t{4102444799}, std::time_t{253402300799}})
    times.push_back(t);
  for (const auto& zone : zones) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    int wrong = 0;
    for (std::time_t t : times) {
      std::tm want{}, got{};
      ASSERT_TRUE(localtime_r(&t, &want));
      ASSERT_TRUE(local_tm(t, got)) << zone << " " << t;
      const bool same = want.tm_year == got.tm_year && want.tm_mon == got.tm_mon && want.tm_mday == got.tm_mday &&
                        want.tm_hour == got.tm_hour && want.tm_min == got.tm_min && want.tm_sec == got.tm_sec &&
                        want.tm_wday == got.tm_wday && want.tm_yday == got.tm_yday &&
                        want.tm_isdst == got.tm_isdst && want.tm_gmtoff == got.tm_gmtoff &&
                        std::string(want.tm_zone) == got.tm_zone;
      if (!same && ++wrong <= 3) {
        char a[64], b[64];
        std::strftime(a, sizeof a, "%F %T %z %Z wday %w yday %j", &want);
        std::strftime(b, sizeof b, "%F %T %z %Z wday %w yday %j", &got);
        ADD_FAILURE() << zone << " at " << t << ": library " << a << ", quick " << b;
      }
    }
    EXPECT_EQ(wrong, 0) << zone;
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace kelvarn
