// logs/app_errors.log: what went wrong inside a route that the route did not handle, so
// support can find the fault (time, request, error chain and the throw site's trace).
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvarn::service {

inline constexpr std::string_view INTERNAL_ERROR =
    "Something went wrong inside the app - it was written to the log file (Help > Create log file).";

// The error's type and message, each nested cause on its own line, then the call trace of
// the throw (when this thread recorded one).
[[nodiscard]] std::string describe_error(std::exception_ptr error);

// Appends one entry: an empty line, "[DD/MM/YYYY HH:MM:SS] <METHOD> <path>", the
// description. Never throws; a log that cannot be written is left at that.
void log_route_error(const std::filesystem::path& log_file, std::string_view method, std::string_view path,
                     const std::string& description);

}  // namespace kelvarn::service
