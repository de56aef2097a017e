// The one JSON style of every result file: keys in the order they were set, two-space
// indentation, and optionally every non-ASCII character as a \u escape (surrogate pairs
// above the BMP), for files that must survive tools that mangle UTF-8.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvarn {

using Json = nlohmann::ordered_json;

enum class JsonText { utf8, ascii_escaped };

// Invalid UTF-8 inside strings is replaced (U+FFFD), never an exception.
std::string dump_json(const Json& value, JsonText text = JsonText::utf8);

// Writes beside the target and renames, so a reader never sees half a record.
void write_json_file(const std::filesystem::path& path, const Json& value, JsonText text = JsonText::utf8);

// Throws std::runtime_error naming the file when it is missing or not JSON.
Json read_json_file(const std::filesystem::path& path);

}  // namespace kelvarn
