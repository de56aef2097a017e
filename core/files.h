// Small file helpers shared by every tool: whole-file writes that never leave a torn
// file behind, and reads of small text files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvarn {

// Writes `bytes` to a temporary file in the same folder, then renames it over `path`.
// Creates missing parent folders. Throws std::system_error on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole (small) file. Throws std::system_error naming the file when it cannot.
std::string read_file(const std::filesystem::path& path);

}  // namespace kelvarn
