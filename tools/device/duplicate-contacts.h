// Duplicate contacts on the live phone, over the contact sync service: reading the
// address book's records, grouping contacts that share a phone number or an e-mail
// address, and deleting the ones the user picked (with their numbers and addresses).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"

namespace kelvarn::device {

inline constexpr std::string_view DATA_CLASS = "com.apple.Contacts";
inline constexpr std::string_view CONTACT_ENTITY = "com.apple.contacts.Contact";
inline constexpr std::string_view PHONE_ENTITY = "com.apple.contacts.Phone Number";
inline constexpr std::string_view EMAIL_ENTITY = "com.apple.contacts.Email Address";

// NFKC, trimmed, case-folded, every run of white space one space.
[[nodiscard]] std::string normal_text(std::string_view text);

// "prefix first middle last suffix", else the company, else "Unnamed contact".
[[nodiscard]] std::string display_name(const Json& contact);

// "tel:<digits>" / "email:<address>", or "" when the value makes no key.
[[nodiscard]] std::string phone_key(std::string_view value);
[[nodiscard]] std::string email_key(std::string_view value);

// All records of the contacts data class: id -> record. Throws DeviceError.
[[nodiscard]] Json read_records();

// Groups of two or more contacts sharing a key, each {"keep", "contacts": [{id, name,
// phones, emails}, ...]} with the member to keep first. Pure.
[[nodiscard]] Json find_groups(const Json& records);

// Deletes the chosen contacts that are still contacts on the phone, with their phone and
// e-mail records. Returns how many contacts were deleted (0: nothing was changed).
int delete_contacts(const std::vector<std::string>& ids);

}  // namespace kelvarn::device
