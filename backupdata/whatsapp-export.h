// WhatsApp and WhatsApp Business chats (ChatStorage.sqlite): the reader shared with the
// Manage session and the transfer counter, and the per-app export of pages, index and CSV.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backupdata/backup-files.h"
#include "backupdata/messages-export.h"

namespace kelvarn::exports {

struct WaApp {
  std::string_view name;
  std::string_view domain;
};

// The position is the app number of --chats, Manage keys and the save tool.
inline constexpr std::array<WaApp, 2> WA_APPS = {{
    {"WhatsApp", "AppDomainGroup-group.net.whatsapp.WhatsApp.shared"},
    {"WhatsApp Business", "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared"},
}};
inline constexpr std::string_view WA_DB = "ChatStorage.sqlite";
// The server part of group-chat JIDs.
inline constexpr std::string_view WA_GROUP_SUFFIX = "@g.us";

// Label of a message type; empty for types without one.
[[nodiscard]] std::string_view type_label(std::int64_t type);

// "4915112345678@s.whatsapp.net" -> "+4915112345678"; a JID whose user part is not all
// digits keeps it unchanged; a text without "@" is returned as it is.
[[nodiscard]] std::string jid_phone(std::string_view jid);

struct WaChat {
  std::int64_t pk = 0;
  std::string contact_jid, partner_name;
  std::int64_t session_type = 0;
};

struct WaMessage {
  std::optional<LocalTime> time;
  bool from_me = false;
  std::string jid;
  std::optional<std::string> wa_name;
  std::string text;
  std::int64_t type = 0;
  std::optional<std::string> media, title;
};

struct WhatsAppData {
  std::unordered_map<std::int64_t, WaChat> chats;
  // In the order of each chat's first message; messages by ascending date.
  std::vector<std::pair<std::int64_t, std::vector<WaMessage>>> messages;
};

// Reads a copied ChatStorage.sqlite; older layouts without member or media tables give
// senders from ZFROMJID and no media.
[[nodiscard]] WhatsAppData read_whatsapp(const std::filesystem::path& db);

struct WaAppSummary {
  std::string app;
  std::int64_t chats = 0, messages = 0, media_saved = 0, media_missing = 0;
  std::filesystem::path folder;
};

// Pages, index and CSV of one app into `<result>/<app name with "_">`.
WaAppSummary write_whatsapp_app(const WhatsAppData& data, std::string_view app_name, std::string_view domain,
                                const BackupFiles& backup, const std::filesystem::path& result,
                                const ContactLookup& lookup, bool no_attachments,
                                const std::optional<std::set<std::int64_t>>& only);

// Copies the app's database out of the backup into `<result>/_tmp`, reads it, removes the
// copy and exports the app; nothing when the backup has no database for it.
std::optional<WaAppSummary> export_app(const BackupFiles& backup, std::string_view app_name, std::string_view domain,
                                       const std::filesystem::path& result, const ContactLookup& lookup,
                                       bool no_attachments, const std::optional<std::set<std::int64_t>>& only);

// "0:12, 1:7, 2:3, 1:x" -> {0: {12}, 1: {7}}.
[[nodiscard]] std::unordered_map<int, std::set<std::int64_t>> parse_wa_chats(std::string_view list);

}  // namespace kelvarn::exports
