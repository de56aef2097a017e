// SMS and iMessage (sms.db) as conversations: the reader, the pieces the other exports
// share (Apple time, the contact lookup, page names) and the export of pages, index and
// CSV from an opened backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backupdata/backup-files.h"
#include "backupdata/contacts-export.h"

namespace kelvarn::exports {

inline constexpr std::string_view SMS_DOMAIN = "HomeDomain";
inline constexpr std::string_view SMS_PATH = "Library/SMS/sms.db";
inline constexpr std::string_view MEDIA_DOMAIN = "MediaDomain";
inline constexpr std::int64_t APPLE_EPOCH_UNIX = 978307200;

// A moment in the computer's local time zone.
struct LocalTime {
  double unix = 0;  // seconds since 1970 UTC, for ordering
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int weekday = 0;  // 0 = Sunday
};

// Apple time stamp (seconds since 2001, or nanoseconds when above 1e11) to local time;
// nothing for a missing or zero value or one outside the calendar.
[[nodiscard]] std::optional<LocalTime> apple_time(std::optional<double> value);

[[nodiscard]] std::string day_text(const LocalTime& t);   // Monday 05 February 2024
[[nodiscard]] std::string date_dmy(const LocalTime& t);   // 05/02/2024
[[nodiscard]] std::string time_hm(const LocalTime& t);    // 09:07
[[nodiscard]] std::string iso_text(const LocalTime& t);   // 2024-02-05T09:07:03

// Comparison key of a phone number: its digits, the last 10 when there are more.
[[nodiscard]] std::string norm_phone(std::string_view number);

// Phone number or e-mail address (a message handle) to the name of a contact.
class ContactLookup {
 public:
  ContactLookup() = default;
  explicit ContactLookup(const std::vector<Contact>& contacts);
  // "Unknown" for an empty handle; the handle itself when no contact has it.
  [[nodiscard]] std::string operator()(std::string_view handle) const;

 private:
  std::unordered_map<std::string, std::string> phones_, emails_;
};

[[nodiscard]] ContactLookup contact_lookup(const std::vector<Contact>& contacts);

// Attachment path in the database ("~/Library/SMS/Attachments/..") to its relative path
// in MediaDomain.
[[nodiscard]] std::string attachment_rel(std::string_view filename);

struct Attachment {
  std::int64_t message_id = 0;
  std::string filename, mime_type, transfer_name;
};

struct Message {
  std::optional<LocalTime> time;
  bool from_me = false;
  std::optional<std::string> sender;
  std::string text;
  std::vector<Attachment> attachments;
  std::string service;
};

struct ChatInfo {
  std::int64_t rowid = 0;
  std::string chat_identifier, display_name, service_name;
};

struct MessagesData {
  std::unordered_map<std::int64_t, ChatInfo> chats;
  std::unordered_map<std::int64_t, std::vector<std::string>> members;
  // In the order of each chat's first message; messages by ascending date.
  std::vector<std::pair<std::int64_t, std::vector<Message>>> messages;
};

// Reads a copied sms.db. Missing tables and columns give fewer fields or nothing.
[[nodiscard]] MessagesData read_messages(const std::filesystem::path& db);

struct MessagesOptions {
  bool no_attachments = false;
  std::optional<std::set<std::int64_t>> only;  // --chats
  LocalTime exported{};                          // start of the run, for the index
};

struct MessagesSummary {
  std::int64_t conversations = 0, messages = 0, attachments_saved = 0, attachments_missing = 0;
};

// Pages, index and CSV into `result` (which exists), attachments out of `backup`.
MessagesSummary write_messages_export(const MessagesData& data, const ContactLookup& lookup,
                                      const BackupFiles& backup, const std::filesystem::path& result,
                                      const MessagesOptions& options);

// "1, 2,x, 3" -> {1, 2, 3}: items that are not all digits after trimming are ignored.
[[nodiscard]] std::set<std::int64_t> parse_id_list(std::string_view list);

// The local time now, as the pages show it.
[[nodiscard]] LocalTime local_now();

}  // namespace kelvarn::exports
