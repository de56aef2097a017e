// The phone's further data types read out of a backup: notes, call history, voicemail,
// voice memos, calendar, reminders and Safari's bookmarks and history. Each reader takes
// a copied SQLite database and gives plain records (JSON objects whose keys are always
// all present, null standing for "none"), so that Manage can preview them, the save tool
// can write the ticked ones and deleted items can be flagged. Apple renames columns
// between iOS versions, so every reader takes the columns a database has; a missing
// table gives an empty list, a file that is not a database throws DamagedDatabase.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backupdata/messages-export.h"

namespace kelvarn::backup {
class Backup;
}

namespace kelvarn::exports {

using Record = nlohmann::ordered_json;
using Records = std::vector<Record>;

// A database file that SQLite cannot read (not a database, truncated, encrypted):
// reported as damaged, never as an empty list.
struct DamagedDatabase : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Source {
  std::string_view domain, path;
};

inline constexpr Source NOTES{"AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite"};
inline constexpr Source CALLS{"HomeDomain", "Library/CallHistoryDB/CallHistory.storedata"};
inline constexpr Source VOICEMAIL{"HomeDomain", "Library/Voicemail/voicemail.db"};
inline constexpr Source MEMOS_NEW{"AppDomainGroup-group.com.apple.VoiceMemos.shared", "Recordings/CloudRecordings.db"};
inline constexpr Source MEMOS_OLD{"MediaDomain", "Media/Recordings/Recordings.db"};
inline constexpr Source CALENDAR{"HomeDomain", "Library/Calendar/Calendar.sqlitedb"};
inline constexpr std::string_view REMINDERS_DOMAIN = "AppDomainGroup-group.com.apple.reminders";
inline constexpr std::string_view REMINDERS_STORES = "Container_v1/Stores/Data-%.sqlite";  // SQL LIKE
inline constexpr Source BOOKMARKS{"HomeDomain", "Library/Safari/Bookmarks.db"};
inline constexpr Source HISTORY{"AppDomain-com.apple.mobilesafari", "Library/Safari/History.db"};

inline constexpr std::array<std::string_view, 3> AUDIO_DOMAINS = {
    "HomeDomain", "AppDomainGroup-group.com.apple.VoiceMemos.shared", "MediaDomain"};

// In this order.
inline constexpr std::array<std::string_view, 8> KINDS = {"notes",    "calls",     "voicemail", "memos",
                                                          "calendar", "reminders", "bookmarks", "history"};
// "Call history" for "calls"; "" for an unknown kind.
[[nodiscard]] std::string_view kind_label(std::string_view kind);

inline constexpr std::int64_t MAC_EPOCH = 978307200;
inline constexpr std::string_view LOCKED_NOTE_TEXT = "🔒 Locked note - unlock it on the iPhone to read it.";

// "Phone", "FaceTime video", "FaceTime audio"; "Phone" for any other value.
[[nodiscard]] std::string call_type(std::int64_t value);

// Mac absolute time (seconds since 2001; nanoseconds above 1e11) as local ISO 8601 with
// offset ("2024-02-05T09:07:03+01:00"); nothing for none, "", 0 or a value that is not a
// time. `unix_time` the same for seconds since 1970.
[[nodiscard]] std::optional<std::string> mac_time(std::optional<double> value);
[[nodiscard]] std::optional<std::string> unix_time(std::optional<double> value);
// Local ISO 8601 with offset of Unix seconds; nothing outside the calendar.
[[nodiscard]] std::optional<std::string> iso_with_offset(double unix_seconds);

// The full text of a note's stored body (gzip, else zlib, holding protocol buffers:
// document 2 -> note 3 -> text 2). U+FFFC becomes "[attachment]". "" for an empty body
// or any fault; never allocates more than the decompression cap.
[[nodiscard]] std::string note_text(std::string_view data);

// Protocol-buffer scanning of the note bodies, exposed for tests: the first
// length-delimited field `field` of `message`; nothing when absent. Throws
// std::runtime_error ("bad varint", "unsupported wire type") on a broken message.
[[nodiscard]] std::optional<std::string_view> proto_field(std::string_view message, std::uint64_t field);

// Phone number or address to a name; the default gives the handle itself.
using Lookup = std::function<std::string(std::string_view)>;

// Each reader opens the copied database read-only (with its -wal when present).
[[nodiscard]] Records read_notes(const std::filesystem::path& db);
[[nodiscard]] Records read_calls(const std::filesystem::path& db, const Lookup& lookup = {});
[[nodiscard]] Records read_voicemail(const std::filesystem::path& db, const Lookup& lookup = {});
[[nodiscard]] Records read_memos(const std::filesystem::path& db, std::string_view domain);
[[nodiscard]] Records read_calendar(const std::filesystem::path& db);
[[nodiscard]] Records read_reminders(const std::filesystem::path& db);
[[nodiscard]] Records read_bookmarks(const std::filesystem::path& db);
[[nodiscard]] Records read_history(const std::filesystem::path& db, int limit = 3000);

// A lookup over the address book's contacts (Part of the messages export).
[[nodiscard]] Lookup lookup_of(const ContactLookup& contacts);

// Copies (domain, relative path) into a folder and gives the copied database's path.
using CopyFunction =
    std::function<std::filesystem::path(std::string_view domain, std::string_view path, const std::filesystem::path& dest)>;
using ProgressFunction = std::function<void(const std::string&)>;

struct LoadResult {
  std::map<std::string, Records> kinds;  // every kind of KINDS, possibly empty
  // One line per database that could not be read ("Notes: damaged database (...)");
  // a database missing from the backup is not a warning.
  std::vector<std::string> warnings;
};

// Reads every kind from an open backup. `copy` defaults to extract_sqlite from the
// backup; `progress` is told "Reading notes…" and so on before each group.
[[nodiscard]] LoadResult load_all(const backup::Backup& backup, const std::filesystem::path& work,
                                  const Lookup& lookup = {}, CopyFunction copy = {}, const ProgressFunction& progress = {});

}  // namespace kelvarn::exports
