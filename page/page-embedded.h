// The assembled page as the build step embedded it (see page-embed.cc).
#pragma once

#include <string_view>

namespace kelvarn::page_detail {

extern const std::string_view EMBEDDED_PAGE;

}  // namespace kelvarn::page_detail
