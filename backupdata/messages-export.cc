// Messages export: sms.db reader, contact lookup and the conversation pages.
#include "core/files.h"
#include "backupdata/messages-export.h"

#include "backupdata/backup-discovery.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <unordered_set>

#include "backupdata/attributed-body.h"
#include "backupdata/csv-writer.h"
#include "backupdata/export-page-style.h"
#include "backupdata/export-text.h"
#include "backupdata/sqlite-read.h"
#include "core/parallel.h"
#include "core/text.h"
#include "core/time-stamps.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;

namespace {

const char* const WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

// Non-finite values and values beyond 1e12 seconds are refused before the time_t conversion. floor
// makes a negative fraction round down, so -0.5 becomes -1. The fractional value is kept in
// out.unix for ordering.
std::optional<LocalTime> local_of(double unix) {
  if (!std::isfinite(unix) || std::fabs(unix) > 1e12) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(std::floor(unix));
  std::tm tm{};
  if (!local_tm(t, tm)) return std::nullopt;
  LocalTime out;
  out.unix = unix;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.weekday = tm.tm_wday;
  return out;
}

// The text after the last '/', or the whole text when there is no slash; "a/b/c.jpg" gives
// "c.jpg".
std::string last_element(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A message date as SQLite orders it: NULL first, then numbers by value (whole numbers
// exactly: nanosecond dates lose their last digits as doubles), then texts by their bytes.
struct DateKey {
  int kind = 0;  // 0 NULL, 1 number, 2 text or blob
  bool whole = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;

  bool operator<(const DateKey& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (kind == 1) {
      // Two whole numbers compare exactly. Nanosecond dates such as 700000000123456789 and
      // 700000000123456788 can be equal as doubles but differ here.
      if (whole && o.whole) return integer < o.integer;
      // A whole number compared with a real one is widened to long double on both sides.
      const long double a = whole ? static_cast<long double>(integer) : real;
      const long double b = o.whole ? static_cast<long double>(o.integer) : o.real;
      return a < b;
    }
    // Texts compare by their bytes. Two NULL keys are equal, so the stable sorts keep their join
    // order.
    return kind == 2 && text < o.text;
  }
};

// The key follows the column's SQLite storage class. Blobs are stored as text and compare with
// texts, matching kind 2.
DateKey date_key(const Statement& st, int col) {
  DateKey k;
  if (st.is_integer(col)) k.kind = 1, k.whole = true, k.integer = st.integer(col);
  else if (st.is_real(col)) k.kind = 1, k.real = st.real(col);
  else if (!st.is_null(col)) k.kind = 2, k.text = std::string(st.bytes(col));
  return k;
}

std::string remove_object_marks(std::string text) {
  static constexpr std::string_view mark = "\xEF\xBF\xBC";  // U+FFFC
  std::size_t at;
  while ((at = text.find(mark)) != std::string::npos) text.erase(at, mark.size());
  return text;
}

// Only ASCII A-Z in s are lowered, so the suffix must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

// NULL and 0 mean no date. Values above 1e11 are taken as nanoseconds since the Apple epoch and
// anything else as seconds: 7e17 and 7e8 both become 700000000 seconds past APPLE_EPOCH_UNIX.
std::optional<LocalTime> apple_time(std::optional<double> value) {
  if (!value || *value == 0 || !std::isfinite(*value)) return std::nullopt;
  double v = *value;
  if (v > 1e11) v /= 1e9;
  return local_of(v + static_cast<double>(APPLE_EPOCH_UNIX));
}

// When the local time cannot be computed, an all-zero LocalTime is returned.
LocalTime local_now() {
  auto now = std::chrono::system_clock::now();
  double unix = std::chrono::duration<double>(now.time_since_epoch()).count();
  return local_of(unix).value_or(LocalTime{});
}

std::string day_text(const LocalTime& t) {
  char buf[96];
  // (month + 11) % 12 maps months 1 to 12 onto 0 to 11, and keeps a zero month in range (it gives
  // 11, December).
  std::snprintf(buf, sizeof buf, "%s %02d %s %04d", WEEKDAYS[t.weekday % 7], t.day, MONTHS[(t.month + 11) % 12],
                t.year);
  return buf;
}

std::string date_dmy(const LocalTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", t.day, t.month, t.year);
  return buf;
}

std::string time_hm(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
  return buf;
}

std::string iso_text(const LocalTime& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

// Only the last ten digits are kept, so "+1 (555) 123-4567" and "5551234567" give the same key
// "5551234567". Shorter numbers stay whole, and a handle with no digits gives an empty key.
std::string norm_phone(std::string_view number) {
  std::string digits;
  for (char c : number)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() >= 10) digits.erase(0, digits.size() - 10);
  return digits;
}

ContactLookup::ContactLookup(const std::vector<Contact>& contacts) {
  for (const auto& c : contacts) {
    for (const auto& [label, number] : c.phones) {
      std::string key = norm_phone(number);
      // emplace keeps the first contact for a number or address that several contacts share.
      if (!key.empty()) phones_.emplace(key, c.display);
    }
    for (const auto& [label, address] : c.emails) emails_.emplace(lower_utf8(address), c.display);
  }
}

// Handles containing '@' are matched against the lowercased email addresses, and anything else by
// its normalized phone key. A handle that matches nothing is returned unchanged, and an empty one
// becomes "Unknown". No empty phone key is ever stored, so a handle without digits always comes
// back as itself.
std::string ContactLookup::operator()(std::string_view handle) const {
  if (handle.empty()) return "Unknown";
  if (handle.find('@') != std::string_view::npos) {
    auto it = emails_.find(lower_utf8(handle));
    return it == emails_.end() ? std::string(handle) : it->second;
  }
  auto it = phones_.find(norm_phone(handle));
  return it == phones_.end() ? std::string(handle) : it->second;
}

ContactLookup contact_lookup(const std::vector<Contact>& contacts) { return ContactLookup(contacts); }

std::string attachment_rel(std::string_view filename) {
  // "~/Library/SMS/x.jpg" becomes "Library/SMS/x.jpg", and any path containing "/mobile/" keeps
  // only what follows it. Every other name is returned as it is.
  if (filename.substr(0, 2) == "~/") return std::string(filename.substr(2));
  auto at = filename.find("/mobile/");
  if (at != std::string_view::npos) return std::string(filename.substr(at + 8));
  return std::string(filename);
}

// Items are trimmed. Empty items, items with non-digits and items longer than 18 digits (which
// always fit an int64) are skipped. "12, x, 7," gives {7, 12}; the trailing comma yields an empty
// last item, which is ignored.
std::set<std::int64_t> parse_id_list(std::string_view list) {
  std::set<std::int64_t> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string item = trim_space(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start));
    if (!item.empty() && item.size() <= 18 && item.find_first_not_of("0123456789") == std::string::npos)
      out.insert(std::stoll(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Reads the handles, chats, members and attachments first, then the messages, which look up the
// first two. A table for which cols finds no columns is skipped, and col_or_null stands in for
// columns the database lacks.
MessagesData read_messages(const fs::path& path) {
  SqliteDb db(path);
  MessagesData data;

  std::unordered_map<std::int64_t, std::string> handles;
  auto hc = cols(db, "handle");
  if (!hc.empty()) {
    Statement st(db, "SELECT ROWID, " + col_or_null(hc, "id") + " FROM handle");
    while (st.step()) handles[st.integer(0)] = utf8_replace_invalid(st.text(1).value_or(""));
  }
  auto cc = cols(db, "chat");
  if (!cc.empty()) {
    Statement st(db, "SELECT ROWID, " + col_or_null(cc, "chat_identifier") + ", " + col_or_null(cc, "display_name") +
                         ", " + col_or_null(cc, "service_name") + " FROM chat");
    while (st.step()) {
      ChatInfo chat;
      chat.rowid = st.integer(0);
      chat.chat_identifier = utf8_replace_invalid(st.text(1).value_or(""));
      chat.display_name = utf8_replace_invalid(st.text(2).value_or(""));
      chat.service_name = utf8_replace_invalid(st.text(3).value_or(""));
      data.chats[chat.rowid] = std::move(chat);
    }
  }
  auto chj = cols(db, "chat_handle_join");
  if (chj.count("chat_id") && chj.count("handle_id")) {
    Statement st(db, "SELECT chat_id, handle_id FROM chat_handle_join ORDER BY rowid");
    while (st.step()) {
      auto h = handles.find(st.integer(1));
      // An unknown or NULL handle is kept as an empty entry, so the member count, which decides
      // whether a chat is a group, still includes it.
      data.members[st.integer(0)].push_back(h == handles.end() || st.is_null(1) ? std::string() : h->second);
    }
  }

  std::unordered_map<std::int64_t, std::vector<Attachment>> attachments;
  try {
    Statement st(db,
                 "SELECT j.message_id, a.filename, a.mime_type, a.transfer_name FROM message_attachment_join j "
                 "JOIN attachment a ON a.ROWID = j.attachment_id ORDER BY j.rowid");
    while (st.step()) {
      Attachment a;
      a.message_id = st.integer(0);
      a.filename = utf8_replace_invalid(st.text(1).value_or(""));
      a.mime_type = utf8_replace_invalid(st.text(2).value_or(""));
      a.transfer_name = utf8_replace_invalid(st.text(3).value_or(""));
      attachments[a.message_id].push_back(std::move(a));
    }
  } catch (const SqlError&) {
    attachments.clear();  // messages go out without their attachments
  }

  auto mc = cols(db, "message");
  auto cmj = cols(db, "chat_message_join");
  // Without the message table or the join columns, chats and members come back with no messages.
  if (mc.empty() || !cmj.count("message_id") || !cmj.count("chat_id")) return data;
  // Read in the join's own order and sorted by date here, chat by chat: SQLite's ORDER BY
  // copies every row with its text into a sorter first, which was a third of the read. The
  // join is read in ranges of its row ids, each on its own connection and thread.
  const std::string sql =
      "SELECT m.ROWID, " + col_or_null(mc, "text", "m.") + ", " + col_or_null(mc, "date", "m.") + ", " +
      col_or_null(mc, "is_from_me", "m.") + ", " + col_or_null(mc, "handle_id", "m.") + ", " +
      col_or_null(mc, "attributedBody", "m.") + ", " + col_or_null(mc, "associated_message_type", "m.") + ", " +
      col_or_null(mc, "service", "m.") + ", j.chat_id FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID";
  struct Chat {
    std::vector<Message> messages;
    std::vector<DateKey> keys;
    std::vector<std::uint64_t> seq;  // position in the join, which settles equal dates
  };
  using Chats = std::vector<std::pair<std::int64_t, Chat>>;
  // Rows with a nonzero associated_message_type are skipped. The text comes from the text column,
  // or from attributedBody when that is empty. A message with neither text nor attachments is
  // dropped. Chats are grouped in the order in which they first appear in this share, and row
  // numbers their join order.
  auto read_rows = [&](Statement& st, Chats& chats, std::uint64_t seq_base) {
    std::unordered_map<std::int64_t, std::size_t> chat_index;
    for (std::uint64_t row = seq_base; st.step(); ++row) {
      if (!st.is_null(6) && st.integer(6) != 0) continue;  // reactions, edits and the like
      std::string text = utf8_replace_invalid(st.bytes(1));
      if (text.empty()) {
        if (auto decoded = decode_attributed_body(st.bytes(5))) text = *decoded;
      }
      text = trim_space(remove_object_marks(std::move(text)));
      auto att = attachments.find(st.integer(0));
      bool has_attachments = att != attachments.end() && !att->second.empty();
      if (text.empty() && !has_attachments) continue;
      Message m;
      m.time = apple_time(st.number(2));
      m.from_me = !st.is_null(3) && st.integer(3) != 0;
      if (!st.is_null(4)) {
        auto h = handles.find(st.integer(4));
        if (h != handles.end()) m.sender = h->second;
      }
      m.text = std::move(text);
      if (has_attachments) m.attachments = att->second;
      m.service = utf8_replace_invalid(st.bytes(7));
      std::int64_t chat_id = st.integer(8);
      auto [it, fresh] = chat_index.emplace(chat_id, chats.size());
      if (fresh) chats.emplace_back(chat_id, Chat{});
      Chat& chat = chats[it->second].second;
      chat.messages.push_back(std::move(m));
      chat.keys.push_back(date_key(st, 2));
      chat.seq.push_back(row);
    }
  };
  std::optional<std::pair<std::int64_t, std::int64_t>> span;  // the join's first and last row id
  try {
    Statement b(db, "SELECT min(rowid), max(rowid) FROM chat_message_join");
    // min() of an empty table is NULL, which leaves span unset, so an empty join is read as one
    // piece.
    if (b.step() && !b.is_null(0)) span = std::pair{b.integer(0), b.integer(1)};
  } catch (const SqlError&) {
    // a table without row ids: read in one piece
  }
  // Join row ids 5 to 100004 give a range of 100000. The ids need not be dense, and gaps only make
  // some shares smaller.
  const std::uint64_t range = span ? static_cast<std::uint64_t>(span->second - span->first) + 1 : 0;
  const std::size_t shares = span ? share_count(range, 40000) : 1;
  std::vector<Chats> parts(shares);
  for_each_share(range, shares, [&](std::size_t share, std::size_t from, std::size_t to) {
    if (!span) {
      Statement st(db, sql);
      read_rows(st, parts[0], 0);
      return;
    }
    std::optional<SqliteDb> own;
    if (share > 0) own.emplace(path);
    Statement st(share > 0 ? *own : db, sql + " WHERE j.rowid >= ?1 AND j.rowid <= ?2");
    // from and to are offsets into the range, with to exclusive, hence the -1. With a first id of
    // 5, offsets 40000 to 80000 read row ids 40005 to 80004.
    st.bind(1, span->first + static_cast<std::int64_t>(from));
    st.bind(2, span->first + static_cast<std::int64_t>(to) - 1);
    Chats mine;  // put in place at the end: the shares' vectors share cache lines
    // A share's rows are numbered from share << 40, so ordering by seq puts share 0 before share 1
    // and so on, with each share's own order inside, as long as no share reads 2^40 rows or more.
    // Share 2's fourth row is 2 * 2^40 + 3.
    read_rows(st, mine, static_cast<std::uint64_t>(share) << 40);
    parts[share] = std::move(mine);
  });
  // Each chat's pieces, the chats in the order they first appear in the join.
  std::vector<std::pair<std::int64_t, std::vector<Chat*>>> chats;
  {
    // The pieces are visited in share order, so each chat's list holds its pieces in ascending
    // join position.
    std::unordered_map<std::int64_t, std::size_t> chat_index;
    for (auto& part : parts)
      for (auto& [chat_id, piece] : part) {
        auto [it, fresh] = chat_index.emplace(chat_id, chats.size());
        if (fresh) chats.emplace_back(chat_id, std::vector<Chat*>{});
        chats[it->second].second.push_back(&piece);
      }
  }
  // Each chat's messages by date, equal dates in the join's order, moved once into their
  // list; the chats in the order of their first message, as one ORDER BY over all of them
  // gives them. The chats are sorted on several threads, a share of the chats each.
  struct First {
    const DateKey* key = nullptr;
    std::uint64_t seq = 0;
  };
  // For each chat, the key and join position of its earliest message, used below to order the
  // chats.
  std::vector<First> firsts(chats.size());
  std::vector<std::vector<Message>> lists(chats.size());
  for_each_share(chats.size(), share_count(chats.size(), 8), [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t c = from; c < to; ++c) {
      const auto& pieces = chats[c].second;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // piece, message
      for (std::uint32_t p = 0; p < pieces.size(); ++p)
        for (std::uint32_t i = 0; i < pieces[p]->messages.size(); ++i) order.emplace_back(p, i);
      // The pieces are in join order already, so a stable sort by date keeps it for ties.
      std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return pieces[a.first]->keys[a.second] < pieces[b.first]->keys[b.second];
      });
      auto& list = lists[c];
      list.reserve(order.size());
      for (auto [p, i] : order) list.push_back(std::move(pieces[p]->messages[i]));
      // order is never empty here: a chat piece is only created when a message is added to it.
      firsts[c] = {&pieces[order[0].first]->keys[order[0].second], pieces[order[0].first]->seq[order[0].second]};
      // The emptied pieces go at once: a large database holds its messages twice otherwise.
      for (auto* piece : pieces) std::vector<Message>().swap(piece->messages);
    }
  });
  std::vector<std::size_t> chat_order(chats.size());
  for (std::size_t c = 0; c < chat_order.size(); ++c) chat_order[c] = c;
  std::sort(chat_order.begin(), chat_order.end(), [&](std::size_t a, std::size_t b) {
    // Chats whose first messages have equal dates fall back to join position, which is unique.
    if (*firsts[a].key < *firsts[b].key) return true;
    if (*firsts[b].key < *firsts[a].key) return false;
    return firsts[a].seq < firsts[b].seq;
  });
  data.messages.reserve(chats.size());
  // Each chat's list is moved into data.messages in chat order, once.
  for (std::size_t c : chat_order) data.messages.emplace_back(chats[c].first, std::move(lists[c]));
  return data;
}

namespace {

struct IndexRow {
  std::string page, title;
  std::int64_t count = 0;
  std::optional<LocalTime> last;
};

// "<k>_<name>", made unique within one conversation's media folder: iPhones name many
// pictures alike ("image0.jpeg"), and one must never overwrite another.
std::string unique_media_name(std::unordered_set<std::string>& used, const std::string& wanted) {
  // With "1_image0.jpeg" already taken, the next ones are "1_image0_2.jpeg", "1_image0_3.jpeg" and
  // so on. Names are compared lowercased, so names differing only in case never share a file. A
  // name with no dot, or only a leading one, gets the number at its end.
  std::string name = wanted;
  auto dot = wanted.find_last_of('.');
  std::string stem = dot == std::string::npos || dot == 0 ? wanted : wanted.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : wanted.substr(dot);
  for (int n = 2; !used.insert(lower_utf8(name)).second; ++n) name = stem + "_" + std::to_string(n) + ext;
  return name;
}

}  // namespace

// First settles every page name in data.messages order, then writes the pages in batches on
// several threads and merges each batch's CSV rows and counts in page order. Finally it writes
// index.html, sorted by last message.
MessagesSummary write_messages_export(const MessagesData& data, const ContactLookup& lookup,
                                      const BackupFiles& backup, const fs::path& result,
                                      const MessagesOptions& options) {
  MessagesSummary summary;
  fs::path conversations = result / "conversations";
  // Only below a result folder that is still there: a drive pulled out before the first
  // write must not get the folder tree made again.
  require_folder(result);
  fs::create_directory(conversations);
  // The CSV gets one row per exported message, in page order and then message order.
  CsvWriter csv(result / "messages.csv",
                {"Conversation", "Date", "Time", "From", "Message", "Attachments", "Service"});
  std::unordered_set<std::string> used_pages;
  std::vector<IndexRow> index;
  static const std::vector<std::string> no_members;

  // The pages' names are settled first, in order (a second chat of the same name gets
  // "_"); then the pages are written on several threads, a batch at a time, and each
  // batch's CSV rows added in order, so the files come out as from one thread.
  struct Page {
    std::size_t at;  // in data.messages
    std::string title, page;
    bool group = false;
  };
  std::vector<Page> pages;
  for (std::size_t at = 0; at < data.messages.size(); ++at) {
    const auto& [chat_id, messages] = data.messages[at];
    if (messages.empty()) continue;
    // Chats not in the requested list are skipped before they take a page name, so names do not
    // depend on skipped chats.
    if (options.only && !options.only->count(chat_id)) continue;
    auto chat_it = data.chats.find(chat_id);
    // A chat id with no chat row gets an empty ChatInfo carrying only its row id.
    ChatInfo chat = chat_it == data.chats.end() ? ChatInfo{chat_id, {}, {}, {}} : chat_it->second;
    auto mem_it = data.members.find(chat_id);
    const auto& members = mem_it == data.members.end() ? no_members : mem_it->second;

    std::vector<std::string> people;
    for (const auto& h : members)
      if (!h.empty()) people.push_back(lookup(h));
    // With no known members, the chat identifier itself is looked up to name the chat.
    if (people.empty()) people.push_back(lookup(chat.chat_identifier));
    std::string title = chat.display_name;
    if (title.empty()) {
      for (std::size_t i = 0; i < people.size(); ++i) title += (i ? ", " : "") + people[i];
    }
    // safe(title) is extended with "_" until it is unused, comparing lowercased: two chats named
    // "Anna" get "Anna" and "Anna_", and "anna" after them gets "anna__".
    std::string page = safe(title);
    while (used_pages.count(lower_utf8(page))) page += "_";
    used_pages.insert(lower_utf8(page));
    // A chat with more than one member entry is a group, and its incoming bubbles show the sender.
    pages.push_back({at, std::move(title), std::move(page), members.size() > 1});
  }

  struct Written {
    std::string csv;
    std::int64_t messages = 0, saved = 0, missing = 0;
  };
  // Runs on worker threads. Each call writes only into its own Written, its own page file and its
  // own media folder (page names are distinct) and only reads data, lookup and options.
  auto write_page = [&](const Page& p, Written& out) {
    const auto& messages = data.messages[p.at].second;
    const std::string& title = p.title;
    const std::string& page = p.page;
    const bool group = p.group;
    std::string body;
    body.reserve(messages.size() * 200);
    std::string last_day;
    std::unordered_set<std::string> used_media;
    // One look-up per sender, not per message.
    std::unordered_map<std::string, std::string> names;
    auto name_of = [&](const std::string& handle) -> const std::string& {
      auto it = names.find(handle);
      if (it == names.end()) it = names.emplace(handle, lookup(handle)).first;
      return it->second;
    };
    static const std::string ME = "Me", NOBODY;
    fs::path media_dir = conversations / "media" / page;
    for (const auto& m : messages) {
      // Undated messages get no divider. A dated message after one or more undated messages starts
      // its day's divider again.
      std::string day = m.time ? day_text(*m.time) : "";
      if (day != last_day) {
        if (!day.empty()) body += "<div class=\"day\"><span>" + day + "</span></div>\n";
        last_day = day;
      }
      // A message without a sender handle looks up the empty handle, which names it "Unknown".
      const std::string& sender = m.from_me ? ME : name_of(m.sender ? *m.sender : NOBODY);
      std::string bubble = html_escape(m.text);
      std::vector<std::string> shown_names;
      // Attachments are numbered from 1 within each message, and that number starts each saved
      // file name.
      int k = 0;
      for (const auto& a : m.attachments) {
        ++k;
        std::string shown = a.transfer_name.empty() ? last_element(a.filename) : a.transfer_name;
        shown_names.push_back(shown);
        std::string piece;
        // With attachments turned off, or no file name in the database, the attachment is shown by
        // name in brackets and nothing is extracted.
        if (options.no_attachments || a.filename.empty()) {
          piece = "<em>[" + html_escape(shown) + "]</em>";
        } else {
          std::string rel = attachment_rel(a.filename);
          std::string file = unique_media_name(used_media, std::to_string(k) + "_" + safe(last_element(rel)));
          require_folder(result);
          try {
            backup.extract(MEDIA_DOMAIN, rel, media_dir / file);
            ++out.saved;
            std::string src = html_escape(url_path("media/" + page + "/" + file));
            // HEIC images are given a link instead of an inline image.
            if (a.mime_type.rfind("image/", 0) == 0 && !ends_with_ci(file, ".heic")) {
              piece = "<img loading=\"lazy\" src=\"" + src + "\" alt=\"" + html_escape(shown) + "\">";
            } else if (a.mime_type.rfind("video/", 0) == 0) {
              piece = "<video controls preload=\"none\" src=\"" + src + "\"></video>";
            } else {
              piece = "<a href=\"" + src + "\">" + html_escape(shown) + "</a>";
            }
          } catch (const std::exception&) {
            // A full or removed drive stops the export; only a file the backup lacks
            // (or holds damaged) is counted as not in the backup.
            rethrow_write_failure();
            // Counted only when rethrow_write_failure has returned.
            ++out.missing;
            piece = "<em>[" + html_escape(shown) + " - not in backup]</em>";
          }
        }
        if (!bubble.empty()) bubble += "<br>";
        bubble += piece;
      }
      std::string cls = "m";
      if (m.from_me) cls += " me";
      if (m.service == "SMS") cls += " sms";
      body += m.from_me ? "<div class=\"r me\">" : "<div class=\"r\">";
      if (group && !m.from_me) body += "<div class=\"who\">" + html_escape(sender) + "</div>";
      body += "<div class=\"" + cls + "\">" + bubble + "</div><div class=\"t\">" + (m.time ? time_hm(*m.time) : "") +
              "</div></div>\n";

      std::string joined;
      for (std::size_t i = 0; i < shown_names.size(); ++i) joined += (i ? "; " : "") + shown_names[i];
      append_row(out.csv, {title, m.time ? date_dmy(*m.time) : "", m.time ? time_hm(*m.time) : "", sender, m.text,
                           joined, m.service});
      ++out.messages;
    }
    // messages has at least one entry: chats without messages never got a Page.
    const auto& first = messages.front().time;
    const auto& last = messages.back().time;
    std::string sub = group_thousands(static_cast<std::int64_t>(messages.size())) + " messages";
    if (first && last) sub += " · " + date_dmy(*first) + " – " + date_dmy(*last);
    require_folder(conversations);
    write_file_atomic(conversations / (page + ".html"), page_start(title, sub) + body + page_end());
  };
  // Each batch waits for all of its pages before the next starts, so no more than 64 pages' CSV
  // rows are held in memory.
  constexpr std::size_t BATCH = 64;  // pages whose CSV rows wait in memory at once
  const std::size_t threads = share_count(pages.size(), 4);
  for (std::size_t from = 0; from < pages.size(); from += BATCH) {
    const std::size_t n = std::min(BATCH, pages.size() - from);
    std::vector<Written> written(n);
    for_each_index(n, threads, [&](std::size_t i) {
      Written w;
      write_page(pages[from + i], w);
      written[i] = std::move(w);
    });
    // Merged in page order on this thread, so the CSV and index come out the same for any thread
    // count.
    for (std::size_t i = 0; i < n; ++i) {
      csv.rows(written[i].csv);
      summary.messages += written[i].messages;
      summary.attachments_saved += written[i].saved;
      summary.attachments_missing += written[i].missing;
      ++summary.conversations;
      const Page& p = pages[from + i];
      const auto& messages = data.messages[p.at].second;
      index.push_back({p.page, p.title, static_cast<std::int64_t>(messages.size()), messages.back().time});
    }
  }
  csv.close();

  // Chats with a dated last message come first, newest first; undated ones follow in page order.
  std::stable_sort(index.begin(), index.end(), [](const IndexRow& a, const IndexRow& b) {
    if (a.last.has_value() != b.last.has_value()) return a.last.has_value();
    return a.last && a.last->unix > b.last->unix;
  });
  std::string sub = group_thousands(summary.conversations) + " conversations · " +
                    group_thousands(summary.messages) + " messages · exported " + date_dmy(options.exported) + " " +
                    time_hm(options.exported);
  std::string html = page_start("Messages", sub);
  html += "<table class=\"idx\">\n<thead><tr><th>Conversation</th><th>Messages</th><th>Last message</th></tr></thead>\n<tbody>\n";
  for (const auto& row : index) {
    // Chats whose last message has no date still count in the totals but get no index row.
    if (!row.last) continue;
    html += "<tr><td><a href=\"" + html_escape(url_path("conversations/" + row.page + ".html")) + "\">" +
            html_escape(row.title) + "</a></td><td>" + group_thousands(row.count) + "</td><td>" +
            date_dmy(*row.last) + " " + time_hm(*row.last) + "</td></tr>\n";
  }
  html += "</tbody>\n</table>\n";
  // The empty note appears only when no page was written at all.
  if (index.empty()) html += "<p class=\"empty\">No conversations in this backup.</p>\n";
  html += page_end();
  require_folder(result);
  write_file_atomic(result / "index.html", html);
  return summary;
}

}  // namespace kelvarn::exports
