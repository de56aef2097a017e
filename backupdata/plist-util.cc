// libplist helpers for the backup's property lists.
#include "backupdata/plist-util.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/files.h"

namespace kelvarn::backup {

// The size is checked first because libplist takes a 32-bit length, so empty or oversized input
// gives nullptr without a parse. When the bytes are not a property list, root stays nullptr and
// the returned handle is empty.
Plist parse_plist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  return Plist(root);
}

Plist read_plist_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // Reads the whole file into memory. A file that cannot be opened gives nullptr before any parse.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_plist(bytes);
}

std::string plist_to_binary(plist_t root) {
  char* buf = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(root, &buf, &len);
  // plist_to_bin leaves the buffer null when encoding fails. Otherwise libplist allocates it, and
  // it is freed with std::free once copied.
  if (!buf) throw std::runtime_error("could not encode a property list");
  std::string out(buf, len);
  std::free(buf);
  return out;
}

void write_plist_file(const std::filesystem::path& path, plist_t root, bool binary) {
  char* buf = nullptr;
  std::uint32_t len = 0;
  if (binary)
    plist_to_bin(root, &buf, &len);
  else
    plist_to_xml(root, &buf, &len);
  if (!buf) throw std::runtime_error("could not encode " + path.string());
  // Copying into a string lets the buffer be freed before the write, so an exception from
  // write_file_atomic leaks nothing.
  std::string bytes(buf, len);
  std::free(buf);
  write_file_atomic(path, bytes);
}

plist_t dict_item(plist_t dict, const char* key) {
  // A null or non-dictionary node gives nullptr instead of being passed to plist_dict_get_item.
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

std::optional<std::string> as_string(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  // A null pointer from libplist becomes an empty string rather than a string built from null.
  return std::string(p ? p : "", p ? len : 0);
}

std::optional<std::string> as_data(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  std::uint64_t len = 0;
  const char* p = plist_get_data_ptr(node, &len);
  return std::string(p ? p : "", p ? len : 0);
}

std::optional<std::uint64_t> as_uint(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

std::optional<bool> as_bool(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

std::optional<std::int64_t> as_unix_date(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  std::int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  // Dates count seconds from 2001-01-01. Adding APPLE_EPOCH gives Unix time, so sec 0 becomes
  // 978307200. The microseconds are dropped.
  return static_cast<std::int64_t>(sec) + APPLE_EPOCH;
}

std::optional<std::uint64_t> as_uid(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UID) return std::nullopt;
  std::uint64_t v = 0;
  plist_get_uid_val(node, &v);
  return v;
}

plist_t new_unix_date(std::int64_t unix_seconds) {
  // This is the inverse of as_unix_date: Unix 978307200 is stored as 0 seconds, with zero
  // microseconds.
  return plist_new_date(static_cast<std::int32_t>(unix_seconds - APPLE_EPOCH), 0);
}

plist_t new_data(std::string_view bytes) { return plist_new_data(bytes.data(), bytes.size()); }

}  // namespace kelvarn::backup
