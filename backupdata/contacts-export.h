// The iPhone address book (AddressBook.sqlitedb) as contact records, and the two files a
// customer takes away: a vCard 3.0 file any phone or mail program imports, and a CSV.
// The reader is shared by the other exports, which turn numbers into names with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::exports {

inline constexpr std::string_view AB_DOMAIN = "HomeDomain";
inline constexpr std::string_view AB_PATH = "Library/AddressBook/AddressBook.sqlitedb";

inline constexpr int PROP_PHONE = 3;
inline constexpr int PROP_EMAIL = 4;
inline constexpr int PROP_ADDRESS = 5;
inline constexpr int PROP_URL = 22;

// Cleaned label -> vCard TYPE value.
extern const std::map<std::string, std::string, std::less<>> TYPE_MAP;

using Labelled = std::pair<std::string, std::string>;                       // label, value
using AddressParts = std::vector<std::pair<std::string, std::string>>;      // part name, text
using Address = std::pair<std::string, AddressParts>;                       // label, parts

struct Contact {
  std::int64_t id = 0;  // ABPerson.ROWID
  // The person columns that were read and are not NULL, in their text form.
  std::map<std::string, std::string, std::less<>> fields;
  std::vector<Labelled> phones, emails, urls;
  std::vector<Address> addresses;
  std::string display;
  std::string bday;  // YYYY-MM-DD or ""

  // The column's text, "" when absent.
  [[nodiscard]] const std::string& field(std::string_view name) const;
};

// "_$!<Mobile>!$_" -> "Mobile".
[[nodiscard]] std::string clean_label(std::string_view label);

// vCard value escaping: backslash, line feed, comma, semicolon.
[[nodiscard]] std::string vesc(std::string_view value);

// Reads a copied address book (with its -wal beside it). Missing tables and columns give
// fewer fields, never an error; a file that is not a database throws SqlError.
[[nodiscard]] std::vector<Contact> read_contacts(const std::filesystem::path& db);

void write_vcf(const std::vector<Contact>& contacts, const std::filesystem::path& path);
void write_csv(const std::vector<Contact>& contacts, const std::filesystem::path& path);

}  // namespace kelvarn::exports
