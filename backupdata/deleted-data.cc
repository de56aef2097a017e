// Photos' and Messages' Recently Deleted.
#include "backupdata/deleted-data.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "backupdata/attributed-body.h"
#include "backupdata/export-text.h"
#include "backupdata/more-data-sql.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;
using namespace more;

// Null, non-finite or zero values give "". Values above 1e11 are taken as nanoseconds, so 7e17
// becomes 7e8 seconds.
std::string apple_iso(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value == 0) return "";
  double v = *value;
  if (v > 1e11) v /= 1e9;
  const double unix = v + static_cast<double>(MAC_EPOCH);
  // Whole seconds are formatted with their offset. The fraction is inserted after the first 19
  // characters (date and time) and before the offset.
  auto whole = iso_with_offset(std::floor(unix));
  if (!whole) return "";
  const auto micro = static_cast<long>(std::llround((unix - std::floor(unix)) * 1e6));
  // A fraction that rounds to zero or to a full second is left off, so 0.25 s gives ".250000" but
  // 0.9999999 s gives no fraction.
  if (micro <= 0 || micro >= 1000000) return *whole;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06ld", micro);
  return whole->substr(0, 19) + frac + whole->substr(19);
}

std::map<std::string, PhotoFlags> photo_flags(const fs::path& path) {
  std::map<std::string, PhotoFlags> out;
  try {
    OpenDb db(path);
    std::string table = "ZASSET";
    auto c = db.cols(table);
    if (c.empty()) {
      table = "ZGENERICASSET";
      c = db.cols(table);
    }
    if (!c.count("ZDIRECTORY") || !c.count("ZFILENAME")) return out;
    auto col = [&](std::string_view n) { return sel(pick(c, {n})); };
    // Result positions: 2 trashed state, 3 trashed date, 4 hidden, 5 creation date.
    Statement st(db.db(), "SELECT ZDIRECTORY, ZFILENAME, " + col("ZTRASHEDSTATE") + ", " + col("ZTRASHEDDATE") + ", " +
                              col("ZHIDDEN") + ", " + col("ZDATECREATED") + " FROM " + quote_ident(table));
    try {
      while (st.step()) {
        const std::string dir = text_of(st, 0), name = text_of(st, 1);
        if (dir.empty() || name.empty()) continue;
        PhotoFlags f;
        f.deleted = flag(st, 2);
        f.hidden = flag(st, 4);
        f.date = mac_time(st.number(5));
        f.trashed = mac_time(st.number(3));
        // Two rows with the same path keep the later one.
        out["Media/" + dir + "/" + name] = f;
      }
    } catch (const SqlError&) {
      // A damaged page ends the scan; what was read stays.
    }
  } catch (const std::exception&) {
  }
  return out;
}

// Groups rows of chat_recoverable_message_join into one record per chat, each with its messages in
// date order. Conversations are ordered by their latest message, newest first.
Records deleted_messages(const fs::path& path, const Lookup& lookup) {
  // Without a lookup the raw handle text is shown.
  auto name_of = [&](const std::string& h) { return lookup ? lookup(h) : h; };
  try {
    OpenDb db(path);
    const auto join = db.cols("chat_recoverable_message_join");
    // A missing join or message table means nothing can be recovered, so the result is empty.
    if (join.empty()) return {};
    const auto mc = db.cols("message");
    if (mc.empty()) return {};
    std::unordered_map<std::int64_t, std::string> handles;
    std::unordered_map<std::int64_t, std::pair<std::string, std::string>> chats;
    if (!db.cols("handle").empty()) {
      Statement h(db.db(), "SELECT ROWID, id FROM handle");
      while (h.step()) handles[h.integer(0)] = text_of(h, 1);
    }
    const auto cc = db.cols("chat");
    if (!cc.empty()) {
      Statement ch(db.db(), "SELECT ROWID, " + sel(pick(cc, {"chat_identifier"})) + ", " +
                                sel(pick(cc, {"display_name"})) + " FROM chat");
      while (ch.step()) chats[ch.integer(0)] = {text_of(ch, 1), text_of(ch, 2)};
    }
    std::unordered_map<std::int64_t, std::vector<std::string>> parts;
    const auto pc = db.cols("recoverable_message_part");
    if (pc.count("message_id") && pc.count("part_text")) {
      Statement p(db.db(), "SELECT message_id, part_text FROM recoverable_message_part ORDER BY rowid");
      while (p.step()) parts[p.integer(0)].push_back(decode_attributed_body(p.bytes(1)).value_or(""));
    }
    // Result positions: 0 chat, 1 message ROWID, 2 text, 3 date, 4 is_from_me, 5 handle_id, 6
    // attributedBody, 7 delete_date. The last two are NULL when the column is absent.
    Statement st(db.db(), "SELECT j.chat_id, m.ROWID, m.text, m.date, m.is_from_me, m.handle_id, " +
                              std::string(mc.count("attributedBody") ? "m.attributedBody" : "NULL") + ", " +
                              (join.count("delete_date") ? "j.delete_date" : "NULL") +
                              " FROM chat_recoverable_message_join j JOIN message m ON m.ROWID = j.message_id "
                              "ORDER BY m.date");
    Records convs;
    std::unordered_map<std::int64_t, std::size_t> index;
    while (st.step()) {
      const std::int64_t chat = st.integer(0), rowid = st.integer(1);
      std::string text = text_of(st, 2);
      // Text falls back from the text column to the decoded attributedBody, then to the
      // recoverable parts joined with spaces.
      if (text.empty() && !st.is_null(6)) text = decode_attributed_body(st.bytes(6)).value_or("");
      if (text.empty()) {
        auto it = parts.find(rowid);
        if (it != parts.end()) {
          for (std::size_t i = 0; i < it->second.size(); ++i) text += (i ? " " : "") + it->second[i];
        }
      }
      std::string clean;
      // Removes every occurrence of this three-byte sequence before trimming.
      for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "\xEF\xBF\xBC") == 0) i += 3;
        else clean.push_back(text[i++]);
      }
      clean = trim_space(clean);
      if (clean.empty()) clean = "[attachment or empty message]";
      const bool me = flag(st, 4);
      std::string who = "Me";
      if (!me) {
        // A NULL or unknown handle passes "" to the lookup.
        auto h = st.is_null(5) ? handles.end() : handles.find(st.integer(5));
        who = name_of(h == handles.end() ? std::string() : h->second);
      }
      // Only a chat's first message creates its record. The title is the chat's display_name, or
      // else the looked-up chat_identifier.
      auto [it, fresh] = index.emplace(chat, convs.size());
      if (fresh) {
        auto c = chats.find(chat);
        std::string title = c == chats.end() ? "" : c->second.second;
        if (title.empty()) title = name_of(c == chats.end() ? std::string() : c->second.first);
        convs.push_back(Record{{"chat", chat}, {"title", title}, {"messages", Record::array()}});
      }
      convs[it->second]["messages"].push_back(Record{{"t", apple_iso(st.number(3))},
                                                     {"me", me},
                                                     {"who", who},
                                                     {"text", clean},
                                                     {"deleted", apple_iso(st.number(7))}});
    }
    // Rows arrive in date order, so the last message holds the newest time. ISO strings compare as
    // text; "" sorts after every time, and the stable sort keeps ties in first-seen order.
    auto last_t = [](const Record& c) { return c["messages"].back()["t"].get<std::string>(); };
    std::stable_sort(convs.begin(), convs.end(), [&](const Record& a, const Record& b) { return last_t(a) > last_t(b); });
    return convs;
  } catch (const std::exception&) {
    // An SQL error abandons the scan: half a conversation list would mislead.
    return {};
  }
}

}  // namespace kelvarn::exports
