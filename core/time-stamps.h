// Local-time stamps for folder and file names and for JSON dates.
#pragma once

#include <chrono>
#include <string>

namespace kelvarn {

using Clock = std::chrono::system_clock;

std::string stamp_minute(Clock::time_point t = Clock::now());  // YYYYMMDD_HHMM
std::string stamp_second(Clock::time_point t = Clock::now());  // YYYYMMDD_HHMMSS
std::string iso_local(Clock::time_point t = Clock::now());     // YYYY-MM-DDTHH:MM:SS, no zone
// Local time in any strftime form (mail headers, people's dates); at most 63 bytes.
std::string format_local(Clock::time_point t, const char* format);

}  // namespace kelvarn
