// Messages (HomeDomain Library/SMS/sms.db) with its attachments in MediaDomain
// Library/SMS/Attachments. Besides ordinary one-to-one and named group chats it holds
// what a careful reader must handle: texts kept only in attributedBody (one long enough
// for the two-byte length form), reactions, old rows dated in seconds rather than
// nanoseconds, attachments missing from the phone, messages in Recently Deleted, rows
// deleted for good whose text stays in free pages, and the newest rows only in the -wal.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "phonesim/demo-phone/demo-world.h"
#include "phonesim/demo-phone/ios-schemas.h"
#include "phonesim/demo-phone/media-files.h"
#include "phonesim/demo-phone/typedstream.h"

namespace kelvarn::demo {
namespace {

// Tables iOS 16 added for Recently Deleted; the older sample databases predate them.
const char* const RECOVERABLE[] = {
    R"SQL(CREATE TABLE chat_recoverable_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
        message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, delete_date INTEGER,
        ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id), CHECK (delete_date != 0)))SQL",
    R"SQL(CREATE TABLE recoverable_message_part (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
        message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, part_index INTEGER, delete_date INTEGER,
        part_text BLOB NOT NULL, ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id, part_index),
        CHECK (delete_date != 0)))SQL",
    "CREATE INDEX chat_recoverable_message_join_message_id_idx ON chat_recoverable_message_join(message_id)",
};

// The owner's number and login. They are written as the account, the login and the destination
// caller of chats and messages.
const std::string ME_NUMBER = "+447700900000";
const std::string ME_ACCOUNT = "E:demo.owner@icloud.com";

struct Chat {
  long long rowid = 0;
  bool group = false;
  bool sms = false;
  std::string identifier, guid, name;
  std::vector<long long> members;  // handle rowids
};

// Text used for a reaction, as Messages words it for older devices.
const char* reaction_verb(int type) {
  // Reactions below draw types 2000 to 2005, so the default is reached for 2005.
  switch (type) {
    case 2000: return "Loved";
    case 2001: return "Liked";
    case 2002: return "Disliked";
    case 2003: return "Laughed at";
    case 2004: return "Emphasized";
    default: return "Questioned";
  }
}

class Writer {
 public:
  // Each statement is prepared once and reused for every row, so a Writer must be destroyed before
  // its Db is closed. The account GUID is drawn once and shared by every chat and message.
  Writer(World& w, Db& db, Rng& rng)
      : w_(w), db_(db), rng_(rng),
        handle_(db.prepare("INSERT INTO handle (id, country, service, uncanonicalized_id, person_centric_id) "
                           "VALUES (?1, 'gb', ?2, ?3, NULL)")),
        chat_(db.prepare(R"SQL(INSERT INTO chat (guid, style, state, account_id, chat_identifier, service_name,
            room_name, account_login, is_archived, last_addressed_handle, display_name, group_id, is_filtered,
            successful_query, last_read_message_timestamp) VALUES (?1, ?2, 3, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10,
            0, 1, 0))SQL")),
        chat_handle_(db.prepare("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?1, ?2)")),
        message_(db.prepare(R"SQL(INSERT INTO message (guid, text, handle_id, attributedBody, service, account,
            account_guid, date, date_read, date_delivered, is_delivered, is_finished, is_from_me, is_read, is_sent,
            cache_has_attachments, cache_roomnames, associated_message_guid, associated_message_type,
            associated_message_range_length, destination_caller_id, was_data_detected, item_type)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, 1, ?11, ?12, ?11, ?13, ?14, ?15, ?16, ?17, ?18, 1, 0))SQL")),
        chat_message_(db.prepare("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)")),
        attachment_(db.prepare(R"SQL(INSERT INTO attachment (guid, created_date, start_date, filename, uti, mime_type,
            transfer_state, is_outgoing, transfer_name, total_bytes, is_sticker, hide_attachment, original_guid)
            VALUES (?1, ?2, ?2, ?3, ?4, ?5, 5, ?6, ?7, ?8, 0, 0, ?1))SQL")),
        message_attachment_(db.prepare("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?1, ?2)")),
        account_guid_(rng.uuid()) {}

  // Handles are cached by address plus service. The same person therefore gets one row per
  // service, and another row when reached by email rather than phone. uncanonicalized_id holds the
  // spaced phone form or the email.
  long long handle_for(const Person& p, bool sms, bool by_email = false) {
    const std::string id = by_email && !p.email.empty() ? p.email : p.phone_e164;
    const std::string key = id + (sms ? "|SMS" : "|iMessage");
    auto it = handles_.find(key);
    if (it != handles_.end()) return it->second;
    handle_.run(id, sms ? "SMS" : "iMessage", by_email ? id : p.phone);
    return handles_[key] = db_.last_rowid();
  }

  Chat add_chat(std::vector<long long> members, std::vector<std::string> ids, bool sms, const std::string& name) {
    Chat c;
    c.group = members.size() > 1;
    c.sms = sms;
    const std::string service = sms ? "SMS" : "iMessage";
    if (c.group) {
      char buf[32];
      // Group identifiers are "chat" plus 18 digits from the shared stream, giving guids such as
      // "iMessage;+;chat…". One-to-one chats use ";-;" followed by the address.
      std::snprintf(buf, sizeof buf, "chat%018llu", static_cast<unsigned long long>(rng_.next() % 1000000000000000000ULL));
      c.identifier = buf;
      c.guid = service + ";+;" + c.identifier;
    } else {
      c.identifier = ids.front();
      c.guid = service + ";-;" + c.identifier;
    }
    c.name = name;
    // Style is 43 for groups and 45 for one-to-one chats. room_name is set only for groups, and
    // display_name is NULL when no name is given.
    chat_.run(c.guid, c.group ? 43 : 45, account_guid_, c.identifier, service,
              c.group ? std::optional<std::string>(c.identifier) : std::nullopt, ME_ACCOUNT, ME_NUMBER,
              name.empty() ? std::optional<std::string>() : name, rng_.uuid());
    c.rowid = db_.last_rowid();
    for (long long h : members) chat_handle_.run(c.rowid, h);
    c.members = std::move(members);
    return c;
  }

  struct Msg {
    std::string guid;
    std::string text;
    long long rowid = 0;
  };

  // One message. `body_only` leaves text NULL and keeps the words in attributedBody;
  // `date` is already in the stored unit (seconds or nanoseconds).
  Msg add_message(const Chat& c, long long handle, bool from_me, const std::string& text, long long date,
                  bool body_only, bool has_attachment, const std::string& assoc_guid = {}, int assoc_type = 0) {
    Msg m;
    m.guid = rng_.uuid();
    m.text = text;
    // A date above 1e11 is taken as nanoseconds. Apple seconds stay far below that, while the same
    // moment in nanoseconds is a billion times larger. Either way, the read or delivery time lands
    // 60 seconds after the message.
    const long long read = date + (date > 100000000000LL ? 60000000000LL : 60);
    // attributedBody is always filled from the text; body_only only leaves text NULL. ?11 fills
    // both is_from_me and is_sent. Incoming rows get date_read and outgoing rows get
    // date_delivered. A reaction's associated guid gets the "p:0/" prefix, and its range length is
    // the reaction text's byte length.
    message_.run(m.guid, body_only ? std::optional<std::string>() : text, handle, attributed_body(text),
                 c.sms ? "SMS" : "iMessage", c.sms ? "p:" + ME_NUMBER : ME_ACCOUNT, account_guid_, date,
                 from_me ? 0LL : read, from_me ? read : 0LL, from_me, from_me ? 0 : 1, has_attachment ? 1 : 0,
                 c.group ? std::optional<std::string>(c.identifier) : std::nullopt,
                 assoc_guid.empty() ? std::optional<std::string>() : "p:0/" + assoc_guid, assoc_type,
                 assoc_type ? static_cast<long long>(text.size()) : 0LL, ME_NUMBER);
    m.rowid = db_.last_rowid();
    return m;
  }

  void join(const Chat& c, long long message, long long date) { chat_message_.run(c.rowid, message, date); }

  // An attachment row and, unless `missing`, its file in MediaDomain.
  void attach(long long message, long long date, bool from_me, int number, bool missing, bool old_path_form) {
    // The shared stream is drawn the same way whether or not the file is missing, and file
    // contents use their own seeded streams. So a missing file does not shift later draws.
    const std::string guid = rng_.uuid();
    const int pick = static_cast<int>(rng_.below(10));
    std::string name, uti, mime;
    Bytes data;
    const std::uint64_t seed = w_.size.seed * 31337ULL + static_cast<std::uint64_t>(number);
    char buf[32];
    // pick 0–5 makes a JPEG. pick 6–7 makes a HEIC while libheif can write it and the budget of 60
    // lasts; otherwise it falls to the clip branch. pick 8 makes a clip and pick 9 a vCard. The
    // budget counts down only when HEIC can be written. Attachment 7 is named IMG_4007.
    if (pick < 6) {
      std::snprintf(buf, sizeof buf, "IMG_%04d.jpeg", 4000 + number % 5000);
      name = buf, uti = "public.jpeg", mime = "image/jpeg";
      if (!missing) data = make_image(seed, 160, 120, ImageFormat::JPEG);
    } else if (pick < 8 && can_write_heic() && heic_left_-- > 0) {
      std::snprintf(buf, sizeof buf, "IMG_%04d.HEIC", 4000 + number % 5000);
      name = buf, uti = "public.heic", mime = "image/heic";
      if (!missing) data = make_image(seed, 160, 120, ImageFormat::HEIC);
    } else if (pick < 9) {
      std::snprintf(buf, sizeof buf, "IMG_%04d.MOV", 4000 + number % 5000);
      name = buf, uti = "com.apple.quicktime-movie", mime = "video/quicktime";
      if (!missing) data = make_clip(seed, 64, 48, 5, ClipFormat::MOV);
    } else {
      name = "Contact card.vcf", uti = "public.vcard", mime = "text/vcard";
      const std::string v = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Plumber;Dave;;;\r\nFN:Dave Plumber\r\n"
                            "TEL;TYPE=CELL:+44 7700 900" + std::to_string(100 + number % 800) + "\r\nEND:VCARD\r\n";
      if (!missing) data.assign(v.begin(), v.end());
    }
    // Attachments/<two lower-case hex digits>/<two digits>/<GUID>/<name>, as Messages files them.
    std::string bucket = rng_.hex(2);
    // hex yields upper-case digits, so the bucket is lowered here.
    for (auto& ch : bucket) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string rel = "Library/SMS/Attachments/" + bucket + "/" + std::to_string(10 + rng_.below(90)) + "/" +
                            guid + "/" + name;
    // The old form spells out /var/mobile/, where newer rows use ~/.
    const std::string stored = old_path_form ? "/var/mobile/" + rel : "~/" + rel;
    // created_date is stored in seconds, so a nanosecond date is divided down. A missing
    // attachment still records 1843000 bytes, although no file is written.
    attachment_.run(guid, date > 100000000000LL ? date / 1000000000LL : date, stored, uti, mime, from_me ? 1 : 0,
                    name, static_cast<long long>(missing ? 1843000 : data.size()));
    message_attachment_.run(message, db_.last_rowid());
    if (!missing) write_file(w_.domain_file("MediaDomain", rel), data);
  }

 private:
  World& w_;
  Db& db_;
  Rng& rng_;
  Stmt handle_, chat_, chat_handle_, message_, chat_message_, attachment_, message_attachment_;
  std::string account_guid_;
  std::map<std::string, long long> handles_;
  // The HEIC budget counts across the whole database.
  int heic_left_ = 60;
};

// Written into each planted record to name the database that holds it.
constexpr const char* SMS_DB = "HomeDomain/Library/SMS/sms.db";

// Texts that the customer deleted for good; they must turn up only as leftovers.
const std::vector<std::string> GONE_FOR_GOOD = {
    "Meet me behind the old boathouse at nine and bring the spare keys",
    "The alarm code for the shop is four four seven one, do not share it",
    "Sorry about last night, I will pay you back the forty pounds on Friday",
};

}  // namespace

void write_messages(World& w) {
  // The "messages" stream keeps these draws apart from other parts of the phone. Db replaces any
  // earlier sms.db and its journals.
  Rng rng = w.rng("messages");
  Db db(w.domain_file("HomeDomain", "Library/SMS/sms.db"));
  db.exec_all(schema::SMS);
  db.exec_all(RECOVERABLE);
  db.exec("INSERT INTO _SqliteDatabaseProperties (key, value) VALUES ('_ClientVersion', '17002'), "
          "('__CSDBRecordSequenceNumber', '0'), ('counter_in_all', '0'), ('counter_out_all', '0')");
  // Chat 0 is always one-to-one and finds nothing used yet, so when there are any people, chats is
  // never empty. chats.front() below relies on that.
  const int n_chats = std::max(1, w.size.chats);
  const int n_messages = std::max(0, w.size.messages);
  const std::size_t contacts = static_cast<std::size_t>(std::max(0, w.size.contacts));
  const std::size_t everyone = w.people.size();

  std::vector<Chat> chats;
  std::vector<Writer::Msg> recent;  // messages a reaction may point at
  {
    // The Writer lives in this block, so its statements are gone before keep_wal_and_close.
    // Everything up to commit is one transaction.
    Writer out(w, db, rng);
    db.begin();
    static const std::vector<std::string> GROUP_NAMES = {"Family 🏡", "Five-a-side ⚽", "Book club", "Work drinks",
                                                         "Flat 3B", "Hen do 💃", "School run", "Allotment"};
    std::set<std::string> used;  // one-to-one chats already made, by person and service
    for (int i = 0; i < n_chats; ++i) {
      // Chats 1, 5, 9, … are groups with 2 to 5 member draws from the contacts, or from everyone
      // when there are no contacts. Repeated handles are dropped.
      const bool group = i % 4 == 1;
      if (group) {
        std::vector<long long> members;
        std::vector<std::string> ids;
        const int size = rng.between(2, 5);
        for (int k = 0; k < size; ++k) {
          const Person& p = w.people[rng.below(contacts ? contacts : everyone)];
          const long long h = out.handle_for(p, false);
          if (std::find(members.begin(), members.end(), h) == members.end()) members.push_back(h), ids.push_back(p.phone_e164);
        }
        // If fewer than two distinct members were drawn, the next person by index is added.
        if (members.size() < 2) {
          const Person& p = w.people[(static_cast<std::size_t>(i) + 1) % everyone];
          members.push_back(out.handle_for(p, false));
          ids.push_back(p.phone_e164);
        }
        // Most groups are named; an unnamed one shows its members instead.
        const std::string name = i % 8 == 5 ? "" : GROUP_NAMES[static_cast<std::size_t>(i / 4) % GROUP_NAMES.size()];
        chats.push_back(out.add_chat(members, ids, false, name));
      } else {
        // Chats cycle through the contacts; every ninth is with a number not saved. A
        // person has one chat per service, so when the people run out the chat is skipped.
        std::size_t who = i % 9 == 8 && everyone > contacts
                              ? contacts + static_cast<std::size_t>(i) % (everyone - contacts)
                              : static_cast<std::size_t>(i) % std::max<std::size_t>(1, contacts ? contacts : everyone);
        // Chats 2, 8, 14, … are SMS. Chats 3, 10, 17, … go by email when the person has one and
        // the chat is iMessage.
        const bool sms = i % 6 == 2;
        std::size_t tries = 0;
        while (used.count(std::to_string(who) + (sms ? "s" : "i")) && tries++ < everyone) who = (who + 1) % everyone;
        if (tries > everyone) continue;
        used.insert(std::to_string(who) + (sms ? "s" : "i"));
        const Person& p = w.people[who];
        const bool by_email = !sms && i % 7 == 3 && !p.email.empty();
        const long long h = out.handle_for(p, sms, by_email);
        chats.push_back(out.add_chat({h}, {by_email ? p.email : p.phone_e164}, sms, ""));
      }
    }

    // Messages span the 400 days before now and end an hour before it. With 1000 messages, each
    // step is about 34556 seconds (9.6 hours). Jitter of at most 0.8 of a step keeps the messages
    // in order.
    const double start = w.now - 400.0 * 86400;
    const double step = (w.now - 3600 - start) / std::max(1, n_messages);
    int attachments = 0;
    const int attachment_cap = 2000;
    std::vector<std::pair<const Chat*, Writer::Msg>> deleted_candidates;
    std::vector<long long> gone_rows;
    std::size_t gone_next = 0;
    // The product of two uniform draws falls below 0.25 about 60% of the time, so about 60% of
    // messages land in the first quarter of chats. The min keeps the index in range.
    for (int m = 0; m < n_messages; ++m) {
      // The first chats are the busy ones, as on a real phone.
      const Chat& c = chats[std::min<std::size_t>(chats.size() - 1,
                                                  static_cast<std::size_t>(rng.unit() * rng.unit() * static_cast<double>(chats.size())))];
      const double t = start + step * (m + rng.unit() * 0.8);
      // Rows from before the phone's iOS counted in nanoseconds keep their seconds.
      const bool seconds_form = m < n_messages / 20;
      // The first 5% of messages (rows 0–49 of 1000) store seconds; the rest store nanoseconds.
      const long long date = seconds_form ? static_cast<long long>(t) : apple_ns(t);
      const bool from_me = rng.chance(0.42);
      // In a group, an outgoing message has handle 0. In a one-to-one chat, the handle is the
      // other person in both directions.
      const long long handle = c.group ? (from_me ? 0 : c.members[rng.below(c.members.size())]) : c.members.front();
      // A leftover that the customer deleted for good sits among ordinary rows.
      if (gone_next < GONE_FOR_GOOD.size() && m == (n_messages * static_cast<int>(gone_next + 1)) / 5) {
        // The three texts land at m = n/5, 2n/5 and 3n/5 (200, 400 and 600 of 1000). They are
        // stored like any row and deleted later in this transaction. The continue keeps them out
        // of recent and out of the deletion candidates.
        w.planted.push_back({"text_fragment", SMS_DB, GONE_FOR_GOOD[gone_next], "", 0, 0});
        auto gm = out.add_message(c, handle, from_me, GONE_FOR_GOOD[gone_next++], date, false, false);
        out.join(c, gm.rowid, date);
        gone_rows.push_back(gm.rowid);
        continue;
      }
      // Once any message has been remembered, 3% of messages are reactions. Each quotes a
      // remembered message's text, as in Liked “…”.
      if (!recent.empty() && rng.chance(0.03)) {
        const auto& target = recent[rng.below(recent.size())];
        const int type = 2000 + static_cast<int>(rng.below(6));
        const std::string text = std::string(reaction_verb(type)) + " “" + target.text + "”";
        auto rm = out.add_message(c, handle, from_me, text, date, false, false, target.guid, type);
        out.join(c, rm.rowid, date);
        continue;
      }
      // No attachments are drawn after 2000. An attachment message's text is a placeholder
      // character, either alone or in front of a sentence.
      const bool with_attachment = attachments < attachment_cap && rng.chance(0.06);
      std::string text = with_attachment ? (rng.chance(0.5) ? "\xEF\xBF\xBC" : "\xEF\xBF\xBC" + chat_line(rng)) : chat_line(rng);
      bool body_only = rng.chance(0.15);
      if (m == n_messages / 3) {
        // Long enough for the archived string's two-byte length form.
        text = "Right, plan for Saturday: meet at the car park at 8, bring waterproofs, lunch is on me, "
               "we walk the ridge to the café and back by the river path, about 14 km in all. "
               "If it pours we go to the museum instead. 🌧️ Text me if you can't make it!";
        body_only = true;
      }
      auto msg = out.add_message(c, handle, from_me, text, date, body_only, with_attachment);
      out.join(c, msg.rowid, date);
      if (with_attachment) {
        ++attachments;
        // The running count is the attachment's number. Attachments 4, 13, 22, … get no file, and
        // 7, 20, 33, … use the old path form.
        out.attach(msg.rowid, date, from_me, attachments, attachments % 9 == 4, attachments % 13 == 7);
      } else {
        // The first 64 plain messages are kept; after that, a random slot is replaced, so
        // reactions can point at both older and newer rows.
        if (recent.size() < 64) recent.push_back(msg);
        else recent[rng.below(recent.size())] = msg;
        // Candidates come only from the second half, at a 5% chance, capped at max(3, n/50). The
        // Chat pointer stays valid because chats is not changed after it is built.
        if (m > n_messages / 2 && deleted_candidates.size() < static_cast<std::size_t>(std::max(3, n_messages / 50)) && rng.chance(0.05))
          deleted_candidates.push_back({&c, msg});
      }
    }
    // Recently Deleted: moved from the chat to the recoverable join, kept 30 days.
    {
      Stmt unjoin = db.prepare("DELETE FROM chat_message_join WHERE chat_id = ?1 AND message_id = ?2");
      Stmt keep = db.prepare("INSERT INTO chat_recoverable_message_join (chat_id, message_id, delete_date) VALUES (?1, ?2, ?3)");
      Stmt part = db.prepare("INSERT INTO recoverable_message_part (chat_id, message_id, part_index, delete_date, part_text) "
                             "VALUES (?1, ?2, 0, ?3, ?4)");
      // Each candidate leaves its chat and goes into the recoverable tables. Its delete date is 1
      // to 25 days ago (k % 25), and its archived body is stored as part 0.
      for (std::size_t k = 0; k < deleted_candidates.size(); ++k) {
        const auto& [c, msg] = deleted_candidates[k];
        const long long when = apple_ns(w.now - 86400.0 * (1 + static_cast<double>(k % 25)));
        unjoin.run(c->rowid, msg.rowid);
        keep.run(c->rowid, msg.rowid, when);
        part.run(c->rowid, msg.rowid, when, attributed_body(msg.text));
        w.planted.push_back({"recently_deleted_message", SMS_DB, msg.text, "", c->rowid, msg.rowid});
      }
      // One whose words went with it: no text, no archived body, no parts.
      if (!chats.empty()) {
        const Chat& c = chats.front();
        const long long date = apple_ns(w.now - 86400 * 2);
        // This message is never joined to its chat. Only a recoverable join row, deleted a day
        // ago, points at it; the message itself is dated two days ago.
        auto empty = out.add_message(c, c.members.front(), false, "", date, true, false);
        db.exec("UPDATE message SET attributedBody = NULL WHERE ROWID = " + std::to_string(empty.rowid));
        keep.run(c.rowid, empty.rowid, apple_ns(w.now - 86400));
        w.planted.push_back({"recently_deleted_message", SMS_DB, "", "", c.rowid, empty.rowid});
      }
    }
    // Deleted for good: the rows go, their bytes stay in the pages' free space.
    {
      Stmt log = db.prepare("INSERT INTO sync_deleted_messages (guid, recordID) VALUES (?1, ?2)");
      Stmt guid_of = db.prepare("SELECT guid FROM message WHERE ROWID = ?1");
      for (long long row : gone_rows) {
        // guid_of is bound, stepped and reset by hand so it can be reused for the next row. A row
        // that is not found gives an empty guid.
        guid_of.bind(1, row);
        std::string guid = guid_of.step() ? guid_of.column_text(0) : std::string();
        guid_of.reset();
        // Each deletion is logged with its guid and a 40-digit hex record id. Then the join row
        // and the message row are removed.
        log.run(guid, rng.hex(40));
        db.exec("DELETE FROM chat_message_join WHERE message_id = " + std::to_string(row));
        db.exec("DELETE FROM message WHERE ROWID = " + std::to_string(row));
      }
    }
    // Ends the single transaction, so everything above reaches the main file before WAL starts.
    db.commit();

    // The newest messages arrived after the last checkpoint: they live only in the
    // -wal, and one was deleted there too, so its text stays in an older frame.
    db.start_wal();
    const Chat& c = chats.front();
    const long long d1 = apple_ns(w.now - 600);
    auto newest = out.add_message(c, c.members.front(), false, "See you at the station at seven, I will wait by the big clock", d1, false, false);
    out.join(c, newest.rowid, d1);
    const long long d2 = apple_ns(w.now - 300);
    // The owner's reply (handle 0) is inserted and then deleted, both inside the -wal.
    auto regretted = out.add_message(c, 0, true, "Ignore my last text, the locker number is 2316 not 2361", d2, false, false);
    out.join(c, regretted.rowid, d2);
    w.planted.push_back({"text_fragment", SMS_DB, "Ignore my last text, the locker number is 2316 not 2361", "", 0, 0});
    db.exec("DELETE FROM chat_message_join WHERE message_id = " + std::to_string(regretted.rowid));
    db.exec("DELETE FROM message WHERE ROWID = " + std::to_string(regretted.rowid));
  }
  // Runs after the Writer's scope has ended, so none of its statements are left on the connection.
  db.keep_wal_and_close();
}

}  // namespace kelvarn::demo
