// Leftovers of deleted rows in SQLite files: the database and its -wal journal are read
// page by page (never the whole file at once), and each page is searched for readable
// text, phone numbers and e-mail addresses that are no longer in the live data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::exports {

// Calls `page` with each page of `db` and then each page image of `<db>-wal`, so that no
// fragment spans two pages. A file without a valid header is cut into 4096-byte pieces;
// a journal with a short or bad header yields nothing. Gives the number of pages.
std::size_t for_each_page(const std::filesystem::path& db, const std::function<void(std::string_view)>& page);

// The same cut for bytes in memory (the database part only), for tests and fuzzing.
void pages_of_bytes(std::string_view file, const std::function<void(std::string_view)>& page);
void wal_pages_of_bytes(std::string_view wal, const std::function<void(std::string_view)>& page);

// Runs of at least 12 printable ASCII or well-formed UTF-8 characters in `bytes`.
void text_runs(std::string_view bytes, const std::function<void(std::string_view)>& run);

// A raw run made readable: invalid UTF-8 dropped, WhatsApp JIDs, GUIDs, base64-like runs and
// control characters turned into spaces, stray punctuation trimmed from both ends, white
// space collapsed.
[[nodiscard]] std::string clean_fragment(std::string_view raw);

// Every text value of every table of a database copy: what is still live in it, to leave
// out of its fragments. Empty for a file SQLite cannot read.
[[nodiscard]] std::vector<std::string> live_texts(const std::filesystem::path& db);

// Readable leftover texts not present in `live` (compared case-folded), best first.
[[nodiscard]] std::vector<std::string> text_fragments(const std::filesystem::path& db,
                                                      const std::vector<std::string>& live, long limit = 2000);

// The same with the live texts as views, which a caller holding many texts need not copy.
[[nodiscard]] std::vector<std::string> text_fragments_from_views(const std::filesystem::path& db,
                                                                 const std::vector<std::string_view>& live,
                                                                 long limit = 2000);

struct ContactFragment {
  std::string type;  // "phone" or "email"
  std::string value;
};

// Phone numbers and addresses in the pages that belong to no live contact: numbers
// first, then addresses.
[[nodiscard]] std::vector<ContactFragment> contact_fragments(const std::filesystem::path& db,
                                                             const std::vector<std::string>& live_numbers,
                                                             const std::vector<std::string>& live_emails,
                                                             long limit = 300);

}  // namespace kelvarn::exports
