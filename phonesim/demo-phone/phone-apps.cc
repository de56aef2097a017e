// The smaller Apple apps a backup carries: call history, voicemail with AMR audio,
// voice memos with M4A audio, the calendar, two Reminders stores (on the phone and in
// iCloud), and Safari's bookmarks and history. Each holds the cases its reader must get
// right: missed and FaceTime calls, a trashed voicemail and one whose audio is gone,
// a deleted memo, all-day events with places, done and undated reminders, the Reading
// List and bookmarklets.
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "phonesim/demo-phone/demo-world.h"
#include "phonesim/demo-phone/ios-schemas.h"
#include "phonesim/demo-phone/media-files.h"

namespace kelvarn::demo {
namespace {

// Number of seconds between the 1970 Unix epoch and the 2001 epoch.
constexpr double UNIX_TO_APPLE = 978307200.0;

// Voice Memos' library (no sample database exists; these are the columns iOS 14-17
// write and that forensic tools read).
const char* const VOICE_MEMOS[] = {
    R"SQL(CREATE TABLE ZCLOUDRECORDING (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZFLAGS INTEGER,
        ZSHAREDFLAGS INTEGER, ZFOLDER INTEGER, ZDATE TIMESTAMP, ZDURATION FLOAT, ZEVICTIONDATE TIMESTAMP,
        ZDELETIONDATE TIMESTAMP, ZLOCALDURATION FLOAT, ZCUSTOMLABEL VARCHAR, ZCUSTOMLABELFORSORTING VARCHAR,
        ZENCRYPTEDTITLE VARCHAR, ZPATH VARCHAR, ZUNIQUEID VARCHAR, ZAUDIODIGEST BLOB, ZAUDIOFUTURE BLOB,
        ZAUDIOFUTUREUUID VARCHAR))SQL",
    R"SQL(CREATE TABLE ZFOLDER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCOUNTOFRECORDINGS INTEGER,
        ZRANK INTEGER, ZENCRYPTEDNAME VARCHAR, ZUUID VARCHAR))SQL",
    "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)",
    "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB)",
    "CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB)",
    "CREATE INDEX ZCLOUDRECORDING_ZFOLDER_INDEX ON ZCLOUDRECORDING (ZFOLDER)",
};

// Cycles through the first w.size.contacts people, using at least one and never more than exist;
// with 5 contacts, i=12 gives people[2].
const Person& contact(const World& w, std::size_t i) {
  const std::size_t n = static_cast<std::size_t>(std::max(1, w.size.contacts));
  return w.people[i % std::min(n, w.people.size())];
}

// Picks from the people after the contacts, cycling; with 8 people and 5 contacts, i=4 gives
// people[6]. If nobody lies past the contacts, it cycles through everyone.
const Person& stranger(const World& w, std::size_t i) {
  const std::size_t c = static_cast<std::size_t>(std::max(0, w.size.contacts));
  return w.people.size() > c ? w.people[c + i % (w.people.size() - c)] : w.people[i % w.people.size()];
}

// Writes the call history in one transaction, with one ZCALLRECORD row per call and a Z_PRIMARYKEY
// maximum equal to the call count.
void write_calls(World& w) {
  Rng rng = w.rng("calls");
  Db db(w.domain_file("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata"));
  db.exec_all(schema::CALLS);
  // At least 12 calls, otherwise one per ten messages.
  const int n = std::max(12, w.size.messages / 10);
  {
    Stmt call = db.prepare(R"SQL(INSERT INTO ZCALLRECORD (Z_PK, Z_ENT, Z_OPT, ZANSWERED, ZCALL_CATEGORY, ZCALLTYPE,
        ZDISCONNECTED_CAUSE, ZFACE_TIME_DATA, ZHANDLE_TYPE, ZNUMBER_AVAILABILITY, ZORIGINATED, ZREAD, ZDATE,
        ZDURATION, ZISO_COUNTRY_CODE, ZLOCATION, ZNAME, ZSERVICE_PROVIDER, ZUNIQUE_ID, ZADDRESS, ZJUNKCONFIDENCE)
        VALUES (?1, 2, 1, ?2, ?3, ?4, 0, NULL, 2, 0, ?5, 1, ?6, ?7, 'gb', ?8, ?9, ?10, ?11, ?12, 0))SQL");
    db.begin();
    for (int i = 0; i < n; ++i) {
      // Every sixth call (i = 5, 11, …) is from a stranger. Known callers are chosen in steps of
      // three through the contacts.
      const bool unknown = i % 6 == 5;
      const Person& p = unknown ? stranger(w, static_cast<std::size_t>(i)) : contact(w, static_cast<std::size_t>(i) * 3);
      // Type 1 is written as category 1 with the Telephony provider; types 8 and 16 are written as
      // category 2 with FaceTime.
      const int type = i % 9 == 4 ? 8 : i % 9 == 7 ? 16 : 1;  // FaceTime video and audio now and then
      const bool out = rng.chance(0.45);
      // Outgoing calls always get a duration, but ZANSWERED is 1 only for incoming answered calls.
      // An unanswered incoming call has duration 0, which makes it a missed call.
      const bool answered = out || rng.chance(0.7);
      const double duration = answered ? rng.between(4, 1800) + rng.unit() : 0.0;
      // Spreads the calls evenly over 60 days: i=0 is 60 days back and the last call is 60/n days
      // back, each minus up to an hour.
      const double date = w.now - 86400.0 * 60 * (n - i) / n - rng.below(3600);
      // The number is text on most calls; iOS 11-era rows kept it as a blob.
      const std::string number = i % 4 == 0 ? p.phone_e164 : p.phone;
      // A place is stored only for stranger calls, and a cached name only for every fifth call
      // from a known person.
      call.run(i + 1, answered && !out ? 1 : 0, type == 1 ? 1 : 2, type, out ? 1 : 0, date, duration,
               unknown ? std::optional<std::string>("United Kingdom") : std::nullopt,
               i % 5 == 0 && !unknown ? std::optional<std::string>(p.display()) : std::nullopt,
               type == 1 ? "com.apple.Telephony" : "com.apple.FaceTime", rng.uuid(), number);
    }
    db.exec("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (2, 'CallRecord', 0, " +
            std::to_string(n) + ")");
    db.commit();
  }
  db.close();
}

void write_voicemail(World& w) {
  Rng rng = w.rng("voicemail");
  Db db(w.domain_file("HomeDomain", "Library/Voicemail/voicemail.db"));
  db.exec_all(schema::VOICEMAIL);
  // Sets the '_ClientVersion' property to 14.
  db.exec("INSERT INTO _SqliteDatabaseProperties (key, value) VALUES ('_ClientVersion', '14')");
  {
    Stmt vm = db.prepare(R"SQL(INSERT INTO voicemail (ROWID, remote_uid, date, token, sender, callback_num, duration,
        expiration, trashed_date, flags, receiver, label) VALUES (?1, ?2, ?3, 'Complete', ?4, ?5, ?6, ?7, ?8, ?9,
        '+447700900000', NULL))SQL");
    db.begin();
    for (int i = 1; i <= 6; ++i) {
      // Message 3 comes from a stranger; the others step through the contacts by five.
      const Person& p = i == 3 ? stranger(w, 1) : contact(w, static_cast<std::size_t>(i) * 5);
      // voicemail.db counts seconds since 1970.
      const long long date = static_cast<long long>(w.now + UNIX_TO_APPLE - 86400.0 * (40 - i * 6));
      // Durations run from 5 to 15 seconds, and the same value sets the length of the generated
      // audio.
      const int seconds = 3 + i * 2;
      // Only message 4 is trashed. It gets a trashed date one hour after it arrived and a
      // different flags value from the rest.
      const bool trashed = i == 4;
      // Message 5 has a null sender but keeps its callback number. Every message expires 30 days
      // after its date.
      vm.run(i, 1000 + i, date, i == 5 ? std::optional<std::string>() : p.phone_e164, p.phone_e164, seconds,
             date + 30 * 86400, trashed ? std::optional<long long>(date + 3600) : std::nullopt, trashed ? 0x8B : 0x3);
      // The audio of the last one was never fetched from the carrier.
      if (i != 6)
        write_file(w.domain_file("HomeDomain", "Library/Voicemail/" + std::to_string(i) + ".amr"),
                   make_audio(w.size.seed * 101 + static_cast<std::uint64_t>(i), seconds, AudioFormat::AMR_NB));
    }
    // Adds one 'Voicemail' label to the map table under a random account UUID.
    db.exec("INSERT INTO map (account, label) VALUES ('" + rng.uuid() + "', 'Voicemail')");
    db.commit();
  }
  db.close();
}

// Writes four Voice Memos recordings, each with its M4A file, and sets the Z_PRIMARYKEY maxima to
// 4 recordings and 0 folders.
void write_memos(World& w) {
  Rng rng = w.rng("memos");
  const std::string domain = "AppDomainGroup-group.com.apple.VoiceMemos.shared";
  Db db(w.domain_file(domain, "Recordings/CloudRecordings.db"));
  db.exec_all(VOICE_MEMOS);
  struct Memo {
    const char* title;
    double seconds;
    bool deleted;
  };
  // The third memo's empty title becomes null in the label columns.
  const Memo memos[] = {{"Band practice", 6.5, false}, {"Landlord call notes", 4.0, false},
                        {"", 3.0, false}, {"Old idea", 2.5, true}};
  {
    Stmt rec = db.prepare(R"SQL(INSERT INTO ZCLOUDRECORDING (Z_PK, Z_ENT, Z_OPT, ZFLAGS, ZSHAREDFLAGS, ZFOLDER, ZDATE,
        ZDURATION, ZEVICTIONDATE, ZDELETIONDATE, ZLOCALDURATION, ZCUSTOMLABEL, ZCUSTOMLABELFORSORTING, ZENCRYPTEDTITLE,
        ZPATH, ZUNIQUEID) VALUES (?1, 2, 1, ?2, 0, NULL, ?3, ?4, NULL, ?5, ?4, ?6, ?6, ?6, ?7, ?8))SQL");
    db.begin();
    for (int i = 0; i < 4; ++i) {
      const Memo& m = memos[i];
      // Memos are 20, 16, 12 and 8 days old.
      const double date = w.now - 86400.0 * (20 - i * 4);
      char name[64];
      // The file name comes from the loop index plus a random hex suffix: i=0 gives "20240110
      // 091530-….m4a".
      std::snprintf(name, sizeof name, "2024%02d%02d %02d%02d%02d-%s.m4a", 1 + i, 10 + i, 9 + i, 15, 30,
                    rng.hex(8).c_str());
      // Older memos stored the full path on the phone; newer ones only the name.
      const std::string path = i == 1 ? std::string("/var/mobile/Media/Recordings/") + name : std::string(name);
      // The deleted memo gets flags 4 and a deletion date one day back. ?4 fills both duration
      // columns, and ?6 fills the label, sort label and title.
      rec.run(i + 1, m.deleted ? 4 : 0, date, m.seconds,
              m.deleted ? std::optional<double>(w.now - 86400) : std::nullopt,
              *m.title ? std::optional<std::string>(m.title) : std::nullopt, path, rng.uuid());
      // Audio is written for every memo, including the deleted one.
      write_file(w.domain_file(domain, std::string("Recordings/") + name),
                 make_audio(w.size.seed * 53 + static_cast<std::uint64_t>(i), m.seconds, AudioFormat::M4A_AAC));
    }
    db.exec("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (2, 'CloudRecording', 0, 4), "
            "(3, 'Folder', 0, 0)");
    db.commit();
  }
  db.close();
}

// Writes the calendar in one transaction: two stores, three calendars, two places and a run of
// events.
void write_calendar(World& w) {
  Rng rng = w.rng("calendar");
  Db db(w.domain_file("HomeDomain", "Library/Calendar/Calendar.sqlitedb"));
  db.exec_all(schema::CALENDAR);
  db.begin();
  db.exec("INSERT INTO Store (ROWID, name, type, persistent_id) VALUES (1, 'Default', 0, 'local'), "
          "(2, 'iCloud', 1, '" + rng.uuid() + "')");
  db.exec("INSERT INTO Calendar (ROWID, store_id, title, color, type) VALUES (1, 2, 'Home', '#1BADF8', 'caldav'), "
          "(2, 2, 'Work', '#FF9500', 'caldav'), (3, 1, 'Birthdays', '#8E8E93', 'birthday')");
  db.exec("INSERT INTO Location (ROWID, title, address, latitude, longitude) VALUES "
          "(1, 'Riverside Dental', '22 Quay Street, Bristol BS1 4DJ', 51, -2), "
          "(2, 'Ashton Gate Stadium', 'Ashton Road, Bristol', 51, -3)");
  {
    Stmt item = db.prepare(R"SQL(INSERT INTO CalendarItem (ROWID, summary, description, start_date, start_tz, end_date,
        end_tz, all_day, calendar_id, location_id, status, availability, privacy_level, creation_date, last_modified,
        entity_type, has_attendees, UUID) VALUES (?1, ?2, ?3, ?4, 'Europe/London', ?5, 'Europe/London', ?6, ?7, ?8,
        0, 0, 0, ?9, ?9, 2, 0, ?10))SQL");
    static const std::vector<std::string> TITLES = {"Dentist", "Team meeting", "Bin day", "Parents' evening",
                                                    "Football", "Dinner with Sam", "Car MOT", "Yoga"};
    const int n = std::max(10, w.size.messages / 15);
    for (int i = 0; i < n; ++i) {
      // Events straddle now: with n=10, i=0 starts five days ago and i=9 four days ahead, each at
      // a random hour from 8 to 19.
      const double start = w.now + 86400.0 * (i - n / 2) + 3600.0 * rng.between(8, 19);
      // Every seventh event (i = 2, 9, …) is all-day. Its start snaps down to a multiple of 86400
      // seconds and its end lies one day later.
      const bool all_day = i % 7 == 2;
      const std::string title = TITLES[static_cast<std::size_t>(i) % TITLES.size()];
      item.run(i + 1, title,
               i % 5 == 0 ? std::optional<std::string>("Bring the letter; ask about the follow-up.") : std::nullopt,
               all_day ? std::floor(start / 86400) * 86400 : start, all_day ? std::floor(start / 86400) * 86400 + 86400 : start + 3600,
               all_day ? 1 : 0, title == "Team meeting" ? 2 : 1,
               title == "Dentist" ? std::optional<long long>(1) : title == "Football" ? std::optional<long long>(2) : std::nullopt,
               start - 86400 * 10, rng.uuid());
    }
  }
  db.commit();
  db.close();
}

// Writes one Reminders store under the Reminders group container. file names the database, stream
// seeds its RNG, and cloud selects the lists and titles.
void write_reminders_store(World& w, const std::string& file, const std::string& stream, bool cloud) {
  Rng rng = w.rng(stream);
  Db db(w.domain_file("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/" + file));
  db.exec_all(schema::REMINDERS);
  db.begin();
  // The cloud store gets two lists, Family and Groceries; the local store gets one Reminders list.
  db.exec(std::string("INSERT INTO ZREMCDBASELIST (Z_PK, Z_ENT, Z_OPT, ZNAME, ZISGROUP, ZSHARINGSTATUS, ZACCOUNT) VALUES ") +
          (cloud ? "(1, 3, 1, 'Family', 0, 1, 1), (2, 3, 1, 'Groceries', 0, 0, 1)" : "(1, 3, 1, 'Reminders', 0, 0, 1)"));
  db.exec("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (3, 'REMCDBaseList', 0, 2), "
          "(24, 'REMCDReminder', 0, 6)");
  {
    Stmt rem = db.prepare(R"SQL(INSERT INTO ZREMCDREMINDER (Z_PK, Z_ENT, Z_OPT, ZIDENTIFIER, ZTITLE, ZNOTES, ZCOMPLETED,
        ZCOMPLETIONDATE, ZFLAGGED, ZPRIORITY, ZALLDAY, ZCREATIONDATE, ZLASTMODIFIEDDATE, ZDUEDATE, ZMARKEDFORDELETION,
        ZLIST, ZACCOUNT) VALUES (?1, 24, 1, ?2, ?3, ?4, ?5, ?6, 0, 0, 0, ?7, ?7, ?8, ?9, ?10, 1))SQL");
    const char* const local_titles[] = {"Renew passport", "Call the boiler man", "Return library books", "Water plants"};
    const char* const cloud_titles[] = {"Buy oat milk", "Book Leo's swimming", "Pay window cleaner", "Birthday card for Gran"};
    for (int i = 0; i < 4; ++i) {
      const std::string uuid = rng.uuid();
      // The identifier is stored as a blob holding the UUID text's bytes.
      Bytes id(uuid.begin(), uuid.end());
      // Reminder 2 is done, completed one day after it was created. Reminder 4 has no due date,
      // and in the cloud store reminder 3 is marked for deletion.
      const bool done = i == 1;
      const double created = w.now - 86400.0 * (30 - i);
      rem.run(i + 1, id, cloud ? cloud_titles[i] : local_titles[i],
              i == 0 ? std::optional<std::string>("Form is in the kitchen drawer") : std::nullopt, done ? 1 : 0,
              done ? std::optional<double>(created + 86400) : std::nullopt, created,
              i == 3 ? std::optional<double>() : std::optional<double>(w.now + 86400.0 * (i + 1)), i == 2 && cloud ? 1 : 0,
              cloud ? 1 + i % 2 : 1);
    }
  }
  db.commit();
  db.close();
}

// Writes Safari's bookmarks and history databases, each in its own transaction.
void write_safari(World& w) {
  Rng rng = w.rng("safari");
  {
    // The scope closes the bookmarks database and its statement before the history database is
    // opened.
    Db db(w.domain_file("HomeDomain", "Library/Safari/Bookmarks.db"));
    db.exec_all(schema::SAFARI_BOOKMARKS);
    db.begin();
    Stmt bm = db.prepare("INSERT INTO bookmarks (id, special_id, parent, type, title, url, num_children, hidden, "
                         "order_index, external_uuid, read, added, deleted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10, 1, 0)");
    // Rows form a tree through the parent column: type 1 marks folders and type 0 marks links. The
    // Reading List folder (id 3) holds the two items that carry a read value.
    bm.run(0, 0, NUL, 1, "Root", NUL, 3, 0, "Root", NUL);
    bm.run(1, 1, 0, 1, "BookmarksBar", NUL, 0, 0, rng.uuid(), NUL);
    bm.run(2, 0, 0, 1, "BookmarksMenu", NUL, 0, 1, rng.uuid(), NUL);
    bm.run(3, 0, 0, 1, "com.apple.ReadingList", NUL, 2, 2, rng.uuid(), NUL);
    // Recipes is a folder nested under BookmarksMenu (id 2), and bookmarks 6 and 7 sit inside it.
    bm.run(4, 0, 2, 1, "Recipes", NUL, 2, 0, rng.uuid(), NUL);
    bm.run(5, 0, 1, 0, "BBC Weather", "https://www.bbc.co.uk/weather", 0, 0, rng.uuid(), NUL);
    bm.run(6, 0, 4, 0, "Easy flapjacks", "https://www.example.org/recipes/flapjacks", 0, 0, rng.uuid(), NUL);
    bm.run(7, 0, 4, 0, "Sunday roast timings", "https://www.example.org/recipes/roast", 0, 1, rng.uuid(), NUL);
    bm.run(8, 0, 3, 0, "How to bleed a radiator", "https://www.example.com/diy/radiator", 0, 0, rng.uuid(), 0);
    bm.run(9, 0, 3, 0, "Train times", "https://www.nationalrail.co.uk/", 0, 1, rng.uuid(), 1);
    // A javascript: bookmarklet is stored as an ordinary link row.
    bm.run(10, 0, 2, 0, "Dark mode", "javascript:(function(){document.body.style.filter='invert(1)'})()", 0, 2, rng.uuid(), NUL);
    bm.run(11, 0, 2, 0, "Blank", "about:blank", 0, 3, rng.uuid(), NUL);
    db.commit();
    db.close();
  }
  Db db(w.domain_file("AppDomain-com.apple.mobilesafari", "Library/Safari/History.db"));
  db.exec_all(schema::SAFARI_HISTORY);
  db.begin();
  {
    Stmt item = db.prepare("INSERT INTO history_items (id, url, domain_expansion, visit_count, daily_visit_counts, "
                           "should_recompute_derived_visit_counts, visit_count_score) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?4)");
    Stmt visit = db.prepare("INSERT INTO history_visits (history_item, visit_time, title, load_successful, origin, "
                            "generation, attributes, score) VALUES (?1, ?2, ?3, 1, 0, 0, 0, 100)");
    struct Site {
      const char* url;
      const char* domain;
      const char* title;
    };
    const Site sites[] = {{"https://www.bbc.co.uk/news", "bbc", "Home - BBC News"},
                          {"https://www.google.com/search?q=phone+repair+near+me", "google", "phone repair near me - Google Search"},
                          {"https://www.example.com/diy/radiator", "example", "How to bleed a radiator"},
                          {"https://www.nationalrail.co.uk/", "nationalrail", "National Rail"},
                          {"https://www.amazon.co.uk/gp/cart", "amazon", nullptr},
                          {"https://maps.apple.com/?q=Bristol", "maps.apple", "Bristol – Apple Maps"}};
    const int visits = std::max(12, w.size.messages / 10);
    std::vector<int> counts(std::size(sites), 0);
    for (int v = 0; v < visits; ++v) ++counts[rng.below(std::size(sites))];
    // Every item gets a visit count of at least 1 and four zero bytes of daily counts.
    for (std::size_t i = 0; i < std::size(sites); ++i)
      item.run(static_cast<long long>(i) + 1, sites[i].url, sites[i].domain, std::max(1, counts[i]), Bytes{0, 0, 0, 0});
    for (int v = 0; v < visits; ++v) {
      const std::size_t s = rng.below(std::size(sites));
      // Visit times step evenly from 30 days back toward now. The Amazon cart has no title, so its
      // visits store null.
      visit.run(static_cast<long long>(s) + 1, w.now - 86400.0 * 30 * (visits - v) / visits,
                sites[s].title ? std::optional<std::string>(sites[s].title) : std::nullopt);
    }
  }
  // Records version 20 in the metadata table.
  db.exec("INSERT INTO metadata (key, value) VALUES ('version', 20)");
  db.commit();
  db.close();
}

}  // namespace

// Runs each writer in turn. The cloud Reminders file name takes a UUID from its own
// "reminders-store" stream.
void write_phone_apps(World& w) {
  write_calls(w);
  write_voicemail(w);
  write_memos(w);
  write_calendar(w);
  write_reminders_store(w, "Data-local.sqlite", "reminders-local", false);
  // The local and cloud stores share the writer but use different streams and files.
  write_reminders_store(w, "Data-" + w.rng("reminders-store").uuid() + ".sqlite", "reminders-cloud", true);
  write_safari(w);
}

}  // namespace kelvarn::demo
