// Every reader on each real sample database it fits, checked against the sqlite3 program
// reading the same file: counts, and a few fields per kind.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "backupdata/more-data.h"
#include "core/process.h"
#include "tests/exports/export-fixtures.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using exports::Record;
using exports::Records;

// A sample's path under the real-data folder. Samples may be absent, so tests skip rather than
// fail.
fs::path real(const std::string& rel) { return testing::realdata_dir() / rel; }

// Skips the test when the sample is missing. Otherwise it copies the sample and its journal into a
// new temp folder and names the copy db, so readers never open the sample itself. It declares tmp
// and db in the caller's scope, so it can be used only once per block.
#define NEED_REAL(rel)                                                                 \
  if (!fs::exists(real(rel))) GTEST_SKIP() << "real sample " << rel << " not present"; \
  testing::TempDir tmp("real");                                                        \
  const fs::path db = testing::copy_with_journal(real(rel), tmp.path())

// One text value from the sqlite3 program.
std::string sqlite3_text(const fs::path& db, const std::string& sql) {
  // -batch and -noheader print bare values, one row per line.
  RunResult r = run_capture({"sqlite3", "-batch", "-noheader", db.string(), sql});
  EXPECT_EQ(r.status, 0) << r.output;
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Linear search on the id field. It returns null when the id is absent, which callers check with
// ASSERT_TRUE.
const Record* by_id(const Records& rs, long long id) {
  for (const auto& r : rs)
    if (r["id"].get<long long>() == id) return &r;
  return nullptr;
}

// Notes-macOS-15 expected text: title -> plain text, locked flag.
std::map<std::string, std::pair<std::string, bool>> expected_notes(const fs::path& file) {
  // A note.id= line starts a new note. The name, the password flag and the plain text come from
  // their prefixed lines. Every later line that matches none of those prefixes continues the text.
  std::ifstream in(file);
  std::map<std::string, std::pair<std::string, bool>> out;
  std::string line, name, text;
  bool locked = false, in_text = false;
  // Trims trailing newlines and spaces, then stores the note only if it has a name. The per-note
  // state always resets.
  auto flush = [&] {
    if (!name.empty()) {
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      out[name] = {text, locked};
    }
    name.clear(), text.clear(), locked = false, in_text = false;
  };
  while (std::getline(in, line)) {
    // At the first note.id= there is no name yet, so nothing is stored.
    if (line.rfind("note.id=", 0) == 0) flush();
    else if (line.rfind("note.name=", 0) == 0) name = line.substr(10);
    else if (line.rfind("note.password_protected=", 0) == 0) locked = line.find("True") != std::string::npos;
    else if (line.rfind("note.plaintext=", 0) == 0) in_text = true, text = line.substr(15) + "\n";
    else if (in_text) text += line + "\n";
  }
  // The last note has no note.id= after it, so it is flushed here.
  flush();
  return out;
}

TEST(NotesOnRealStores, CountsLockedAndDeletedMatchSqlite3) {
  for (const std::string rel : {"notes/ios17.3-hickman/NoteStore.sqlite", "notes/plaso-ios/NoteStore.sqlite",
                                "notes/macos15-with-expected/NoteStore-macOS-15-Seqoia.sqlite"}) {
    SCOPED_TRACE(rel);
    // GTEST_SKIP leaves the whole test, so the samples after a missing one are not checked either.
    if (!fs::exists(real(rel))) GTEST_SKIP() << "real sample " << rel << " not present";
    testing::TempDir tmp("notes");
    const fs::path db = testing::copy_with_journal(real(rel), tmp.path());
    Records notes = exports::read_notes(db);
    // Notes are the rows with ZNOTEDATA set; folder rows have none.
    EXPECT_EQ(static_cast<long long>(notes.size()),
              testing::sqlite3_count(db, "SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE ZNOTEDATA IS NOT NULL"));
    long long locked = 0, deleted = 0, decoded = 0;
    for (const auto& n : notes) {
      for (const char* key : {"id", "title", "folder", "snippet", "text", "modified", "created", "locked", "deleted"})
        EXPECT_TRUE(n.contains(key)) << key;
      if (n["locked"].get<bool>()) {
        ++locked;
        EXPECT_EQ(n["text"], std::string(exports::LOCKED_NOTE_TEXT));
      }
      deleted += n["deleted"].get<bool>();
      // Counts unlocked notes whose body gave text, and each store must have at least one.
      decoded += !n["locked"].get<bool>() && !n["text"].get<std::string>().empty();
    }
    EXPECT_EQ(locked, testing::sqlite3_count(db, "SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE ZNOTEDATA IS NOT NULL "
                                                 "AND ZISPASSWORDPROTECTED = 1"));
    // Deleted means marked for deletion, or in a folder of type 1 or one whose ZTITLE2 is Recently
    // Deleted. The LEFT JOIN keeps notes that have no folder.
    EXPECT_EQ(deleted, testing::sqlite3_count(
                           db, "SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT n LEFT JOIN ZICCLOUDSYNCINGOBJECT f ON "
                               "n.ZFOLDER = f.Z_PK WHERE n.ZNOTEDATA IS NOT NULL AND (n.ZMARKEDFORDELETION = 1 OR "
                               "f.ZFOLDERTYPE = 1 OR f.ZTITLE2 = 'Recently Deleted')"));
    EXPECT_GT(decoded, 0);
    // Newest first.
    for (std::size_t i = 1; i < notes.size(); ++i)
      if (notes[i]["modified"].is_string() && notes[i - 1]["modified"].is_string()) {
        EXPECT_GE(notes[i - 1]["modified"].get<std::string>(), notes[i]["modified"].get<std::string>());
      }
  }
}

TEST(NotesOnRealStores, BodiesDecodeToTheExpectedText) {
  NEED_REAL("notes/macos15-with-expected/NoteStore-macOS-15-Seqoia.sqlite");
  // Maps each title to its expected text and locked flag, taken from the text dump stored beside
  // the database.
  auto expected = expected_notes(real("notes/macos15-with-expected/Notes-macOS-15-Seqoia.txt"));
  ASSERT_GE(expected.size(), 5u);
  Records notes = exports::read_notes(db);
  int compared = 0;
  for (const auto& n : notes) {
    auto it = expected.find(n["title"].get<std::string>());
    // Notes whose title is not in the dump are skipped, and so are locked ones.
    if (it == expected.end() || it->second.second) continue;
    std::string text = n["text"].get<std::string>();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.find("[attachment]") != std::string::npos) {
      // The expected text leaves attachments out; everything before it must agree.
      const std::string before = text.substr(0, text.find("[attachment]"));
      // Only the part before the first [attachment] is checked, as a prefix of the expected text.
      EXPECT_EQ(it->second.first.substr(0, before.size()), before) << it->first;
    } else {
      EXPECT_EQ(text, it->second.first) << it->first;
    }
    ++compared;
  }
  EXPECT_GE(compared, 6);
  // The deleted note and the locked note.
  bool saw_deleted = false, saw_locked = false;
  for (const auto& n : notes) {
    // The note must be flagged deleted and sit in the folder named Recently Deleted.
    if (n["title"] == "This is a deleted note") saw_deleted = n["deleted"].get<bool>() && n["folder"] == "Recently Deleted";
    if (n["title"] == "This note is password protected")
      saw_locked = n["locked"].get<bool>() && n["text"] == std::string(exports::LOCKED_NOTE_TEXT);
  }
  EXPECT_TRUE(saw_deleted);
  EXPECT_TRUE(saw_locked);
}

TEST(NotesOnRealStores, HickmanIos17NotesReadWithTheirJournal) {
  NEED_REAL("notes/ios17.3-hickman/NoteStore.sqlite");
  Records notes = exports::read_notes(db);
  const Record* first = by_id(notes, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["title"], "My First Note");
  // The body text of note 10 must contain its title.
  EXPECT_NE((*first)["text"].get<std::string>().find("My First Note"), std::string::npos);
  EXPECT_EQ((*first)["created"].is_string(), true);
  const Record* gone = by_id(notes, 42);
  ASSERT_TRUE(gone);
  EXPECT_TRUE((*gone)["deleted"].get<bool>());
  // The title-less deleted note takes its body's first line or "Note".
  const Record* untitled = by_id(notes, 43);
  ASSERT_TRUE(untitled);
  EXPECT_FALSE((*untitled)["title"].get<std::string>().empty());
  // The plaso note of 2020.
}

TEST(NotesOnRealStores, PlasoSecretNoteDate) {
  NEED_REAL("notes/plaso-ios/NoteStore.sqlite");
  Records notes = exports::read_notes(db);
  bool found = false;
  for (const auto& n : notes)
    if (n["title"] == "My Secret Note") {
      found = true;
      ASSERT_TRUE(n["created"].is_string());
      // Local time: within a day of 2020-03-28 whatever the zone.
      const std::string d = n["created"].get<std::string>().substr(0, 10);
      EXPECT_TRUE(d == "2020-03-27" || d == "2020-03-28" || d == "2020-03-29") << d;
    }
  EXPECT_TRUE(found);
}

TEST(CallsOnRealStores, RecordsMatchSqlite3) {
  NEED_REAL("more/calls-ios18-schema-synthetic/calls.1.CallHistory.storedata");
  Records calls = exports::read_calls(db);
  ASSERT_EQ(static_cast<long long>(calls.size()), testing::sqlite3_count(db, "SELECT count(*) FROM ZCALLRECORD"));
  ASSERT_FALSE(calls.empty());
  // The reader's first record must be the row with the latest ZDATE.
  const long long newest = std::stoll(sqlite3_text(db, "SELECT Z_PK FROM ZCALLRECORD ORDER BY ZDATE DESC LIMIT 1"));
  EXPECT_EQ(calls.front()["id"].get<long long>(), newest);
  for (const auto& c : calls) {
    const std::string id = std::to_string(c["id"].get<long long>());
    // The number is the trimmed address, or empty when the address is NULL.
    EXPECT_EQ(c["number"], sqlite3_text(db, "SELECT trim(coalesce(ZADDRESS,'')) FROM ZCALLRECORD WHERE Z_PK = " + id));
    // NULL durations give 0 on both sides.
    EXPECT_EQ(c["duration"].get<long long>(),
              std::stoll(sqlite3_text(db, "SELECT coalesce(round(ZDURATION), 0) FROM ZCALLRECORD WHERE Z_PK = " + id)));
    // The same rule as the reader: originated wins, then answered, and anything else is Missed.
    const std::string dir = sqlite3_text(db, "SELECT CASE WHEN ZORIGINATED THEN 'Outgoing' WHEN ZANSWERED THEN "
                                             "'Incoming' ELSE 'Missed' END FROM ZCALLRECORD WHERE Z_PK = " + id);
    EXPECT_EQ(c["direction"], dir);
  }
}

TEST(VoicemailOnRealStores, EmptyRealStoreGivesNoRecords) {
  NEED_REAL("more/voicemail-ios15.3.1-hickman-empty/voicemail.db");
  // The sample's table really is empty, so no records is the expected result here, not a failed
  // read.
  EXPECT_EQ(testing::sqlite3_count(db, "SELECT count(*) FROM voicemail"), 0);
  EXPECT_TRUE(exports::read_voicemail(db).empty());
}

TEST(CalendarOnRealStores, EventsMatchSqlite3) {
  NEED_REAL("more/calendar-ios18-schema-synthetic/calendar.1.Calendar.sqlitedb");
  Records events = exports::read_calendar(db);
  EXPECT_EQ(static_cast<long long>(events.size()),
            testing::sqlite3_count(db, "SELECT count(*) FROM CalendarItem WHERE summary IS NOT NULL AND summary != ''"));
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    const std::string id = std::to_string(e["id"].get<long long>());
    EXPECT_EQ(e["title"], sqlite3_text(db, "SELECT summary FROM CalendarItem WHERE ROWID = " + id));
    EXPECT_EQ(e["calendar"], sqlite3_text(db, "SELECT coalesce(c.title,'') FROM CalendarItem i LEFT JOIN Calendar c ON "
                                              "c.ROWID = i.calendar_id WHERE i.ROWID = " + id));
    // LEFT JOIN with coalesce turns a missing location into the empty string, as the reader does.
    EXPECT_EQ(e["location"], sqlite3_text(db, "SELECT coalesce(l.title,'') FROM CalendarItem i LEFT JOIN Location l ON "
                                              "l.ROWID = i.location_id WHERE i.ROWID = " + id));
  }
}

TEST(RemindersOnRealStores, BothStoresMatchSqlite3) {
  for (const std::string rel : {"more/reminders-ios18-schema-synthetic/reminders.1.local.sqlite",
                                "more/reminders-ios18-schema-synthetic/reminders.1.cloud.sqlite"}) {
    SCOPED_TRACE(rel);
    if (!fs::exists(real(rel))) GTEST_SKIP() << "real sample not present";
    testing::TempDir tmp("rem");
    const fs::path db = testing::copy_with_journal(real(rel), tmp.path());
    Records rs = exports::read_reminders(db);
    EXPECT_EQ(static_cast<long long>(rs.size()),
              testing::sqlite3_count(db, "SELECT count(*) FROM ZREMCDREMINDER WHERE ZTITLE IS NOT NULL"));
    bool seen_done = false;
    for (const auto& r : rs) {
      const std::string id = std::to_string(r["id"].get<long long>());
      EXPECT_EQ(r["title"], sqlite3_text(db, "SELECT ZTITLE FROM ZREMCDREMINDER WHERE Z_PK = " + id));
      EXPECT_EQ(r["list"], sqlite3_text(db, "SELECT coalesce(l.ZNAME,'') FROM ZREMCDREMINDER r LEFT JOIN "
                                            "ZREMCDBASELIST l ON l.Z_PK = r.ZLIST WHERE r.Z_PK = " + id));
      // Open reminders come first.
      if (r["done"].get<bool>()) {
        // Once a completed reminder has been seen, no open reminder may follow.
        seen_done = true;
      } else {
        EXPECT_FALSE(seen_done);
      }
    }
  }
}

TEST(SafariOnRealStores, BookmarksAndHistoryMatchSqlite3) {
  {
    // The braces scope NEED_REAL's tmp and db. Its skip still ends the whole test, history checks
    // included.
    NEED_REAL("more/safari-ios18-schema-synthetic/safari.1.Bookmarks.db");
    Records bs = exports::read_bookmarks(db);
    // Kept bookmarks are leaves (type 0) with a non-empty URL that is not javascript: or about:.
    EXPECT_EQ(static_cast<long long>(bs.size()),
              testing::sqlite3_count(db, "SELECT count(*) FROM bookmarks WHERE type = 0 AND url IS NOT NULL AND url != '' "
                                         "AND url NOT LIKE 'javascript:%' AND url NOT LIKE 'about:%'"));
    for (const auto& b : bs)
      EXPECT_EQ(b["url"], sqlite3_text(db, "SELECT url FROM bookmarks WHERE id = " + std::to_string(b["id"].get<long long>())));
  }
  for (const std::string rel : {"more/safari-history-plaso/History.db", "more/safari-ios18-schema-synthetic/safari.1.History.db"}) {
    SCOPED_TRACE(rel);
    if (!fs::exists(real(rel))) GTEST_SKIP() << "real sample not present";
    testing::TempDir tmp("hist");
    const fs::path db = testing::copy_with_journal(real(rel), tmp.path());
    Records hs = exports::read_history(db);
    EXPECT_EQ(static_cast<long long>(hs.size()),
              testing::sqlite3_count(db, "SELECT count(*) FROM history_visits v JOIN history_items i ON i.id = v.history_item"));
    ASSERT_FALSE(hs.empty());
    // The newest visit comes first.
    EXPECT_EQ(hs.front()["id"].get<long long>(),
              std::stoll(sqlite3_text(db, "SELECT id FROM history_visits ORDER BY visit_time DESC LIMIT 1")));
    for (const auto& h : hs) {
      const std::string id = std::to_string(h["id"].get<long long>());
      EXPECT_EQ(h["url"], sqlite3_text(db, "SELECT i.url FROM history_visits v JOIN history_items i ON i.id = "
                                           "v.history_item WHERE v.id = " + id));
      // visits is the item's visit_count, or 1 when it is NULL.
      EXPECT_EQ(h["visits"].get<long long>(),
                std::stoll(sqlite3_text(db, "SELECT coalesce(i.visit_count, 1) FROM history_visits v JOIN history_items i "
                                            "ON i.id = v.history_item WHERE v.id = " + id)));
    }
    // The second argument caps the number of records at 3.
    EXPECT_EQ(exports::read_history(db, 3).size(), std::min<std::size_t>(3, hs.size()));
  }
}

}  // namespace
}  // namespace kelvarn
