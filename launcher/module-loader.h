// The modules beside the executable that hold libraries most processes never need
// (pictures and audio, network and archives, recovery mode): each exports one function
// with C linkage that answers a table of function pointers.
#pragma once

#include <string>

namespace kelvarn {

// The table that `entry` of the module `file` (a name beside the executable) answers, or
// nullptr with the reason in `why`. The module stays loaded for the life of the process:
// its libraries keep global state.
[[nodiscard]] const void* open_module(const char* file, const char* entry, std::string& why);

// The same for callers that have no way to answer "not available" but an exception: throws
// std::runtime_error "<what>: <why>" when the module cannot be opened.
[[nodiscard]] const void* require_module(const char* file, const char* entry, const std::string& what);

}  // namespace kelvarn
