// Local-time stamps for folder and file names and for JSON dates.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace kelvarn {

using Clock = std::chrono::system_clock;

std::string stamp_minute(Clock::time_point t = Clock::now());  // YYYYMMDD_HHMM
std::string stamp_second(Clock::time_point t = Clock::now());  // YYYYMMDD_HHMMSS
std::string iso_local(Clock::time_point t = Clock::now());     // YYYY-MM-DDTHH:MM:SS, no zone
// Local time in any strftime form (mail headers, people's dates); at most 63 bytes.
std::string format_local(Clock::time_point t, const char* format);

// localtime_r for the many dates of one backup (every message, every photo): the same
// result, tm_gmtoff and tm_zone included, but without the C library's time-zone lock on
// every call, which threads reading a backup together queued on. False where localtime_r
// fails.
bool local_tm(std::time_t t, std::tm& out);

}  // namespace kelvarn
