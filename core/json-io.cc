/*
 * Serializes JSON with two-space indentation, replacing invalid UTF-8 instead of throwing, writes
 * it through the atomic file writer, and reads files, turning open and parse failures into
 * std::runtime_error naming the file.
 */
#include "core/json-io.h"

#include <fstream>
#include <stdexcept>

#include "core/files.h"

namespace kelvarn {

std::string dump_json(const Json& value, JsonText text) {
  return value.dump(2, ' ', text == JsonText::ascii_escaped, Json::error_handler_t::replace);
}

void write_json_file(const std::filesystem::path& path, const Json& value, JsonText text) {
  write_file_atomic(path, dump_json(value, text));
}

Json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  try {
    return Json::parse(in);
  } catch (const Json::parse_error& e) {
    throw std::runtime_error(path.string() + " is not valid JSON: " + e.what());
  }
}

}  // namespace kelvarn
