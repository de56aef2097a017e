#include "core/time-stamps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace kelvarn
