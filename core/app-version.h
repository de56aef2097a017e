// The application's version: shown by the update check, sent with support requests and
// written into support bundles.
#pragma once

#include <string_view>

namespace kelvarn {
inline constexpr std::string_view APP_VERSION = "1.3.0";
}
