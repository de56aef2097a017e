// The job number the technician types: 1 to 40 letters, digits, "-" or "_". It names
// folders and goes into search patterns, so nothing else may pass.
#pragma once

#include <string_view>

namespace kelvarn {

[[nodiscard]] bool valid_job(std::string_view job);

}  // namespace kelvarn
