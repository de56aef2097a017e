// WhatsApp export: ChatStorage reader and the chat pages of one app.
#include "core/files.h"
#include "backupdata/whatsapp-export.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <unordered_set>

#include "backupdata/backup-discovery.h"
#include "backupdata/csv-writer.h"
#include "backupdata/export-page-style.h"
#include "backupdata/export-text.h"
#include "backupdata/sqlite-read.h"
#include "core/text.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;

namespace {

// These sets pick how an extracted attachment is embedded: an image tag, a video player, or an
// audio link with a player. Any other extension, including none, gets a plain file link.
const std::set<std::string> IMG = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
const std::set<std::string> VID = {".m4v", ".mov", ".mp4"};
const std::set<std::string> AUD = {".aac", ".caf", ".m4a", ".mp3", ".ogg", ".opus"};

// Empty text is not all digits, so jid_phone never prefixes "+" to an empty user part.
bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Returns the text after the last '/', or the whole text when there is none: "Media/a/b.jpg" gives
// "b.jpg", and a trailing slash gives "".
std::string last_element(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Returns the extension with its dot, lower-cased in ASCII only: "IMG.JPG" gives ".jpg", and a
// name without a dot gives "". The sets above use the same lower-case, dotted form, so the two
// always match.
std::string extension_lower(std::string_view name) {
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return ext;
}

// Reserves a name in used, ignoring case, and returns it. On a clash it appends _2, _3 and so on
// before the extension: with "a.jpg" taken, "A.JPG" becomes "A_2.JPG". A dot at position 0 counts
// as no extension, so ".x" becomes ".x_2".
std::string unique_name(std::unordered_set<std::string>& used, const std::string& wanted) {
  std::string name = wanted;
  auto dot = wanted.find_last_of('.');
  std::string stem = dot == std::string::npos || dot == 0 ? wanted : wanted.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : wanted.substr(dot);
  // The loop ends only once insert succeeds, so the returned name is always recorded in used.
  for (int n = 2; !used.insert(lower_utf8(name)).second; ++n) name = stem + "_" + std::to_string(n) + ext;
  return name;
}

}  // namespace

// Codes not listed, 0 among them, give an empty label, which callers treat as having no label.
std::string_view type_label(std::int64_t type) {
  switch (type) {
    case 1: return "Photo";
    case 2: return "Video";
    case 3: return "Voice note";
    case 4: return "Contact card";
    case 5: return "Location";
    case 8: return "Document";
    case 15: return "Sticker";
    default: return "";
  }
}

std::string jid_phone(std::string_view jid) {
  if (jid.empty()) return "";
  auto at = jid.find('@');
  if (at == std::string_view::npos) return std::string(jid);
  std::string_view user = jid.substr(0, at);
  if (all_digits(user)) return "+" + std::string(user);
  return std::string(user);
}

// Splits on commas and trims each item. It keeps an "app:id" pair only when app is 0 or 1 and id
// is 1 to 18 digits, so stoll cannot overflow. Other items are dropped silently. Empty text gives
// an empty map.
std::unordered_map<int, std::set<std::int64_t>> parse_wa_chats(std::string_view list) {
  std::unordered_map<int, std::set<std::int64_t>> out;
  std::size_t start = 0;
  // The `<=` lets a last, empty item after a trailing comma be read; the break on a missing comma
  // ends the loop.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string item =
        trim_space(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto colon = item.find(':');
    if (colon != std::string::npos) {
      std::string app = trim_space(item.substr(0, colon));
      std::string id = trim_space(item.substr(colon + 1));
      if ((app == "0" || app == "1") && all_digits(id) && id.size() <= 18) out[app[0] - '0'].insert(std::stoll(id));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Reads chat sessions, group members and media items into maps first, then streams the messages
// and joins each one to those maps by key. A table whose key columns are absent is skipped. All
// text passes through utf8_replace_invalid.
WhatsAppData read_whatsapp(const fs::path& path) {
  SqliteDb db(path);
  WhatsAppData data;
  auto sc = cols(db, "ZWACHATSESSION");
  if (sc.count("Z_PK")) {
    Statement st(db, "SELECT Z_PK, " + col_or_null(sc, "ZCONTACTJID") + ", " + col_or_null(sc, "ZPARTNERNAME") + ", " +
                         col_or_null(sc, "ZSESSIONTYPE") + " FROM ZWACHATSESSION");
    while (st.step()) {
      WaChat chat;
      chat.pk = st.integer(0);
      chat.contact_jid = utf8_replace_invalid(st.text(1).value_or(""));
      chat.partner_name = utf8_replace_invalid(st.text(2).value_or(""));
      chat.session_type = st.integer(3);
      data.chats[chat.pk] = std::move(chat);
    }
  }
  struct Member {
    std::string jid;
    std::optional<std::string> name;
  };
  std::unordered_map<std::int64_t, Member> members;
  auto gc = cols(db, "ZWAGROUPMEMBER");
  if (gc.count("ZMEMBERJID") && gc.count("Z_PK")) {
    // Prefers ZCONTACTNAME, then ZFIRSTNAME. With neither, NULL is selected, so no member gets a
    // name.
    std::string name_col = gc.count("ZCONTACTNAME") ? "ZCONTACTNAME" : gc.count("ZFIRSTNAME") ? "ZFIRSTNAME" : "";
    Statement st(db, "SELECT Z_PK, ZMEMBERJID, " + (name_col.empty() ? std::string("NULL") : name_col) +
                         " FROM ZWAGROUPMEMBER");
    while (st.step()) {
      Member m{utf8_replace_invalid(st.text(1).value_or("")), std::nullopt};
      // An empty name is treated like a missing one, so the sender later falls back to the contact
      // lookup.
      if (auto n = st.text(2); n && !n->empty()) m.name = utf8_replace_invalid(*n);
      members[st.integer(0)] = std::move(m);
    }
  }
  std::unordered_map<std::int64_t, std::pair<std::optional<std::string>, std::optional<std::string>>> media;
  auto mc = cols(db, "ZWAMEDIAITEM");
  // Rows are assigned by message key in Z_PK order, so when several media rows point at one
  // message, the one with the highest Z_PK wins.
  if (mc.count("ZMEDIALOCALPATH") && mc.count("ZMESSAGE")) {
    Statement st(db, "SELECT ZMESSAGE, ZMEDIALOCALPATH, " + col_or_null(mc, "ZTITLE") +
                         " FROM ZWAMEDIAITEM ORDER BY Z_PK");
    while (st.step()) {
      if (st.is_null(0)) continue;
      auto p = st.text(1);
      auto t = st.text(2);
      if (p) p = utf8_replace_invalid(*p);
      if (t) t = utf8_replace_invalid(*t);
      // An empty path or title becomes nullopt, so a set m.media later always means a non-empty
      // path.
      media[st.integer(0)] = {p && !p->empty() ? p : std::nullopt, t && !t->empty() ? t : std::nullopt};
    }
  }
  auto wc = cols(db, "ZWAMESSAGE");
  if (!wc.count("Z_PK")) return data;
  // Ordering by date, then Z_PK, puts each chat's messages in ascending time. Because slots are
  // opened in stream order, the chats end up ordered by their first message.
  Statement st(db, "SELECT Z_PK, " + col_or_null(wc, "ZCHATSESSION") + ", " + col_or_null(wc, "ZISFROMME") + ", " +
                       col_or_null(wc, "ZFROMJID") + ", " + col_or_null(wc, "ZTEXT") + ", " +
                       col_or_null(wc, "ZMESSAGEDATE") + ", " + col_or_null(wc, "ZMESSAGETYPE") + ", " +
                       col_or_null(wc, "ZGROUPMEMBER") + " FROM ZWAMESSAGE ORDER BY " +
                       col_or_null(wc, "ZMESSAGEDATE") + ", Z_PK");
  std::unordered_map<std::int64_t, std::size_t> chat_index;
  while (st.step()) {
    // A NULL type reads as 0.
    std::int64_t type = st.is_null(6) ? 0 : st.integer(6);
    if (type == 6 || type == 10) continue;  // system and group events
    WaMessage m;
    m.text = utf8_replace_invalid(st.text(4).value_or(""));
    auto md = media.find(st.integer(0));
    if (md != media.end()) {
      m.media = md->second.first;
      m.title = md->second.second;
    }
    // A type-0 row with neither text nor media would give an empty bubble, so it is dropped. Other
    // types are kept even when empty, because they show a label.
    if (type == 0 && m.text.empty() && !m.media) continue;
    m.type = type;
    m.time = apple_time(st.number(5));
    m.from_me = !st.is_null(2) && st.integer(2) != 0;
    m.jid = utf8_replace_invalid(st.text(3).value_or(""));
    // When the message links to a group member that was read, that member's JID replaces ZFROMJID
    // and the member's name becomes wa_name.
    if (!st.is_null(7)) {
      auto mem = members.find(st.integer(7));
      if (mem != members.end()) {
        m.jid = mem->second.jid;
        m.wa_name = mem->second.name;
      }
    }
    // Messages without a chat session are grouped under key 0.
    std::int64_t chat = st.is_null(1) ? 0 : st.integer(1);
    // chat_index maps a chat key to its slot in data.messages. emplace inserts only on a chat's
    // first message, and that message then opens a new slot at the end.
    auto [it, fresh] = chat_index.emplace(chat, data.messages.size());
    if (fresh) data.messages.emplace_back(chat, std::vector<WaMessage>{});
    data.messages[it->second].second.push_back(std::move(m));
  }
  return data;
}

namespace {
struct WaIndexRow {
  std::string page, title;
  bool group = false;
  std::int64_t count = 0;
  std::optional<LocalTime> last;
};
}  // namespace

// For each chat with messages, and only for listed keys when only is set, this writes one HTML
// page under chats/ and adds a CSV row per message and an index row per chat. Once all chats are
// done, the CSV is closed and index.html is written. The summary counters total over every chat
// page written.
WaAppSummary write_whatsapp_app(const WhatsAppData& data, std::string_view app_name, std::string_view domain,
                                const BackupFiles& backup, const fs::path& result, const ContactLookup& lookup,
                                bool no_attachments, const std::optional<std::set<std::int64_t>>& only) {
  WaAppSummary summary;
  summary.app = std::string(app_name);
  std::string folder_name(app_name);
  // Spaces become underscores: "WhatsApp Business" gives the folder "WhatsApp_Business".
  std::replace(folder_name.begin(), folder_name.end(), ' ', '_');
  summary.folder = result / folder_name;
  fs::path chats_dir = summary.folder / "chats";
  // Only below a result folder that is still there (see the messages export).
  require_folder(result);
  fs::create_directory(summary.folder);
  fs::create_directory(chats_dir);
  CsvWriter csv(summary.folder / "whatsapp.csv", {"Chat", "Date", "Time", "From", "Message", "Media", "Type"});
  std::unordered_set<std::string> used_pages;
  std::vector<WaIndexRow> index;

  for (const auto& [pk, messages] : data.messages) {
    if (messages.empty()) continue;
    if (only && !only->count(pk)) continue;
    auto chat_it = data.chats.find(pk);
    // A chat key missing from data.chats, such as 0, gets an empty record, so its title becomes
    // "Unknown".
    WaChat chat = chat_it == data.chats.end() ? WaChat{pk, {}, {}, 0} : chat_it->second;
    // A chat counts as a group when its JID ends with WA_GROUP_SUFFIX; only then is the sender
    // shown above other people's bubbles.
    bool group = chat.contact_jid.size() >= WA_GROUP_SUFFIX.size() &&
                 chat.contact_jid.compare(chat.contact_jid.size() - WA_GROUP_SUFFIX.size(), WA_GROUP_SUFFIX.size(),
                                          WA_GROUP_SUFFIX) == 0;
    std::string title = chat.partner_name;
    if (title.empty()) title = chat.contact_jid.empty() ? "Unknown" : lookup(jid_phone(chat.contact_jid));
    std::string page = safe(title);
    while (used_pages.count(lower_utf8(page))) page += "_";
    used_pages.insert(lower_utf8(page));

    std::string body;
    body.reserve(messages.size() * 200);
    std::string last_day;
    std::unordered_set<std::string> used_media;
    for (const auto& m : messages) {
      std::string day = m.time ? day_text(*m.time) : "";
      // A message without a time resets last_day to "" and adds no separator. The next dated
      // message therefore opens a new separator, even on the same day.
      if (day != last_day) {
        if (!day.empty()) body += "<div class=\"day\"><span>" + day + "</span></div>\n";
        last_day = day;
      }
      std::string sender;
      if (m.from_me) {
        sender = "Me";
      } else if (m.jid.empty()) {
        sender = "Unknown";
      } else {
        std::string phone = jid_phone(m.jid);
        sender = lookup(phone);
        // When lookup returns the phone text itself, the member name from the group table is used
        // instead, if there is one.
        if (sender == phone && m.wa_name) sender = *m.wa_name;
      }
      std::string label(type_label(m.type));
      std::string bubble = html_escape(m.text);
      std::string media_name;
      // Puts a piece on its own line below whatever the bubble already holds.
      auto add_line = [&](const std::string& piece) {
        if (!bubble.empty()) bubble += "<br>";
        bubble += piece;
      };
      if (m.media) {
        media_name = last_element(*m.media);
        std::string kind = label.empty() ? "Media" : label;
        if (no_attachments) {
          add_line("<em>[" + html_escape(kind) + ": " + html_escape(media_name) + "]</em>");
        } else {
          // Media names need only be unique within one chat: used_media starts empty for each
          // chat, and each chat has its own media/<page> folder.
          std::string file = unique_name(used_media, safe(media_name));
          // The stored path is placed under "Message/" in the app's domain, with one leading slash
          // dropped: "/Media/x.jpg" gives "Message/Media/x.jpg".
          std::string rel = "Message/" + (m.media->rfind('/', 0) == 0 ? m.media->substr(1) : *m.media);
          require_folder(result);
          try {
            backup.extract(domain, rel, chats_dir / "media" / page / file);
            ++summary.media_saved;
            std::string src = html_escape(url_path("media/" + page + "/" + file));
            std::string ext = extension_lower(file);
            if (IMG.count(ext)) {
              add_line("<img loading=\"lazy\" src=\"" + src + "\" alt=\"" + html_escape(kind) + "\">");
            } else if (VID.count(ext)) {
              add_line("<video controls preload=\"none\" src=\"" + src + "\"></video>");
            } else if (AUD.count(ext)) {
              add_line("🎤 <a href=\"" + src + "\">" + html_escape(label.empty() ? "Audio" : label) +
                       "</a><audio controls preload=\"none\" src=\"" + src + "\"></audio>");
            } else {
              add_line("📎 <a href=\"" + src + "\">" + html_escape(m.title ? *m.title : media_name) + "</a>");
            }
          } catch (const std::exception&) {
            // rethrow_write_failure runs first. Only when it returns is the attachment counted as
            // missing and marked as such in the bubble.
            rethrow_write_failure();
            ++summary.media_missing;
            add_line("<em>[" + html_escape(kind) + " - not in backup]</em>");
          }
        }
      } else if (m.text.empty() && !label.empty()) {
        bubble = "<em>[" + html_escape(label) + "]</em>";
      }
      body += m.from_me ? "<div class=\"r me\">" : "<div class=\"r\">";
      if (group && !m.from_me) body += "<div class=\"who\">" + html_escape(sender) + "</div>";
      body += std::string("<div class=\"") + (m.from_me ? "m me" : "m") + "\">" + bubble + "</div><div class=\"t\">" +
              (m.time ? time_hm(*m.time) : "") + "</div></div>\n";
      // The CSV gets the raw text and bare media name, not the HTML. Undated messages get an empty
      // date and time.
      csv.row({title, m.time ? date_dmy(*m.time) : "", m.time ? time_hm(*m.time) : "", sender, m.text, media_name,
               label});
      ++summary.messages;
    }
    const auto& first = messages.front().time;
    const auto& last = messages.back().time;
    std::string sub = std::string(app_name) + " · " + group_thousands(static_cast<std::int64_t>(messages.size())) +
                      " messages";
    // The date range appears only when both the first and the last message carry a time.
    if (first && last) sub += " · " + date_dmy(*first) + " – " + date_dmy(*last);
    require_folder(chats_dir);
    write_file_atomic(chats_dir / (page + ".html"), page_start(title, sub, WA_CSS) + body + page_end());
    ++summary.chats;
    index.push_back({page, title, group, static_cast<std::int64_t>(messages.size()), last});
  }
  csv.close();

  // Dated chats come first, newest last message first. Undated chats go to the end, and
  // stable_sort keeps them in their read order.
  std::stable_sort(index.begin(), index.end(), [](const WaIndexRow& a, const WaIndexRow& b) {
    if (a.last.has_value() != b.last.has_value()) return a.last.has_value();
    return a.last && a.last->unix > b.last->unix;
  });
  std::string html = page_start(app_name, group_thousands(summary.chats) + " chats · " +
                                              group_thousands(summary.messages) + " messages",
                                WA_CSS);
  html += "<table class=\"idx\">\n<thead><tr><th>Chat</th><th>Messages</th><th>Last message</th></tr></thead>\n<tbody>\n";
  for (const auto& row : index) {
    // Undated chats get a page and count in the totals, but they get no row here.
    if (!row.last) continue;
    html += "<tr><td><a href=\"" + html_escape(url_path("chats/" + row.page + ".html")) + "\">" +
            html_escape(row.title) + "</a>" + (row.group ? " 👥" : "") + "</td><td>" + group_thousands(row.count) +
            "</td><td>" + date_dmy(*row.last) + " " + time_hm(*row.last) + "</td></tr>\n";
  }
  html += "</tbody>\n</table>\n";
  // The note appears only when no chat page was written; a backup holding only undated chats gives
  // an empty table without it.
  if (index.empty()) html += "<p class=\"empty\">No chats in this backup.</p>\n";
  html += page_end();
  require_folder(summary.folder);
  write_file_atomic(summary.folder / "index.html", html);
  return summary;
}

// The temporary copy is removed on every path before the function throws or moves on to the
// export, so it never outlives the call.
std::optional<WaAppSummary> export_app(const BackupFiles& backup, std::string_view app_name, std::string_view domain,
                                       const fs::path& result, const ContactLookup& lookup, bool no_attachments,
                                       const std::optional<std::set<std::int64_t>>& only) {
  fs::path tmp = result / "_tmp";
  WhatsAppData data;
  // Only a missing database means the app is not there; a damaged one, or one that
  // could not be copied for lack of space, is said to be so.
  fs::path db;
  try {
    db = extract_sqlite(backup, domain, WA_DB, tmp);
  } catch (const std::exception&) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
    rethrow_unless_missing(app_name);
    return std::nullopt;
  }
  try {
    data = read_whatsapp(db);
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
    require_folder(result);  // a pulled drive is not a damaged database
    throw_damaged(app_name, e);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  // The pages are built from the data already in memory, after the copied database is gone.
  return write_whatsapp_app(data, app_name, domain, backup, result, lookup, no_attachments, only);
}

}  // namespace kelvarn::exports
