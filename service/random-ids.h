// Ids made from the system's secure random source (task ids, selection file names).
#pragma once

#include <string>

namespace kelvarn::service {

// `digits` lower-case hexadecimal characters.
[[nodiscard]] std::string random_hex(size_t digits);

}  // namespace kelvarn::service
