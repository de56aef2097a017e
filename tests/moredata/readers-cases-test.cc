// The cases real databases may not show: old and new column names, missing tables,
// damaged files, the rules for directions, titles, deleted flags and times.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "backupdata/more-data.h"
#include "tests/exports/export-fixtures.h"
#include "tests/moredata/note-body-helpers.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using exports::Record;
using exports::Records;

// Inserts a blob with a bound parameter (note bodies are binary).
void put_blob(const fs::path& db, const std::string& sql, const std::string& blob) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so blob only has to live for this call. Binding
  // also keeps zero bytes that a SQL text literal could not carry.
  sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  // One step completes an INSERT; any result other than SQLITE_DONE means the row was not written.
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST(MoreDataTimes, MacAndUnixTimes) {
  // Null, zero and a huge out-of-range value all give no time.
  EXPECT_FALSE(exports::mac_time(std::nullopt));
  EXPECT_FALSE(exports::mac_time(0.0));
  EXPECT_FALSE(exports::mac_time(1e300));
  EXPECT_FALSE(exports::unix_time(std::nullopt));
  // The same instant in seconds and in nanoseconds must give the same string, so mac_time accepts
  // both scales.
  auto s = exports::mac_time(700000000.0);
  auto ns = exports::mac_time(700000000.0 * 1e9);
  ASSERT_TRUE(s && ns);
  EXPECT_EQ(*s, *ns);
  // Mac times count from 2001-01-01 UTC, which is 978307200 seconds after the Unix epoch, so
  // adding that offset gives unix_time the same instant.
  EXPECT_EQ(*s, *exports::unix_time(700000000.0 + 978307200.0));
  // ISO with offset: 2023-03-07T...+HH:MM
  EXPECT_EQ(s->size(), 25u) << *s;
  // 700000000 seconds after 2001 falls in March 2023 in any zone. 19 characters of date and time
  // plus a six-character offset make 25.
  EXPECT_EQ(s->substr(0, 4), "2023");
  // Index 19 is the first character after the date and time, where the offset sign goes.
  EXPECT_TRUE((*s)[19] == '+' || (*s)[19] == '-');
}

TEST(NotesReader, OldColumnsZlibLockedAndRecentlyDeleted) {
  testing::TempDir tmp("notes");
  const fs::path db = tmp / "NoteStore.sqlite";
  // The iOS 9-era layout: ZTITLE, ZMODIFICATIONDATE, ZCREATIONDATE, no ZTITLE2.
  testing::make_db(db, R"SQL(
    CREATE TABLE ZICCLOUDSYNCINGOBJECT (Z_PK INTEGER PRIMARY KEY, ZTITLE TEXT, ZSNIPPET TEXT, ZNOTEDATA INTEGER,
      ZFOLDER INTEGER, ZFOLDERTYPE INTEGER, ZMODIFICATIONDATE REAL, ZCREATIONDATE REAL, ZISPASSWORDPROTECTED INTEGER,
      ZMARKEDFORDELETION INTEGER);
    CREATE TABLE ZICNOTEDATA (Z_PK INTEGER PRIMARY KEY, ZDATA BLOB);
    INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, ZTITLE, ZFOLDERTYPE) VALUES (1, 'Notes', 0), (2, 'Recently Deleted', 0);
    INSERT INTO ZICCLOUDSYNCINGOBJECT VALUES (10, 'Zlib note', 's', 100, 1, NULL, 700000300, 700000000, 0, 0);
    INSERT INTO ZICCLOUDSYNCINGOBJECT VALUES (11, NULL, 'snip', 101, 2, NULL, 700000200, NULL, 0, 0);
    INSERT INTO ZICCLOUDSYNCINGOBJECT VALUES (12, 'Locked', 'hidden snippet', 102, 1, NULL, 700000100, NULL, 1, 0);
    INSERT INTO ZICCLOUDSYNCINGOBJECT VALUES (13, NULL, 'fallback snippet', 103, 1, NULL, NULL, NULL, 0, 1);
    INSERT INTO ZICNOTEDATA VALUES (102, X'00112233');
    INSERT INTO ZICNOTEDATA VALUES (103, X'1F8B0000');
  )SQL");
  // Note 100 is wrapped with zlib (window bits 15), and its U+FFFC character must come out as
  // [attachment].
  put_blob(db, "INSERT INTO ZICNOTEDATA VALUES (100, ?1)", testing::deflate_bytes(testing::note_proto("Body \xEF\xBF\xBC x"), 15));
  // Note 101 is wrapped with gzip and has no title, so its title comes from the body's first line,
  // cut to 80 characters.
  put_blob(db, "INSERT INTO ZICNOTEDATA VALUES (101, ?1)",
           testing::deflate_bytes(testing::note_proto("First line of a note that has no title at all and goes on beyond eighty characters for sure\nsecond"), 31));
  Records n = exports::read_notes(db);
  // The two folder rows have no ZNOTEDATA, so they are not notes.
  ASSERT_EQ(n.size(), 4u);
  // The order is newest modification first: 10 (700000300), 11 (700000200), 12 (700000100), then
  // 13 with no date.
  EXPECT_EQ(n[0]["id"], 10);
  EXPECT_EQ(n[0]["text"], "Body [attachment] x");
  // ZFOLDER 1 is the row titled Notes. Its name is read from ZTITLE because this layout has no
  // ZTITLE2.
  EXPECT_EQ(n[0]["folder"], "Notes");
  EXPECT_FALSE(n[0]["deleted"].get<bool>());
  EXPECT_TRUE(n[0]["created"].is_string());
  EXPECT_EQ(n[1]["id"], 11);
  EXPECT_EQ(n[1]["title"].get<std::string>().size(), 80u);
  EXPECT_TRUE(n[1]["deleted"].get<bool>());  // folder titled Recently Deleted
  // Note 12 is password protected, so its text is the fixed locked text and its 00112233 body is
  // not decoded.
  EXPECT_EQ(n[2]["text"], std::string(exports::LOCKED_NOTE_TEXT));
  EXPECT_TRUE(n[2]["locked"].get<bool>());
  // A body that does not decode falls back to the snippet; marked for deletion; undated last.
  EXPECT_EQ(n[3]["id"], 13);
  // The body is only the gzip magic 1F 8B with nothing after it, so decoding yields nothing and
  // the snippet is used.
  EXPECT_EQ(n[3]["text"], "fallback snippet");
  // With no title and no body text, the title is the default Note.
  EXPECT_EQ(n[3]["title"], "Note");
  EXPECT_TRUE(n[3]["deleted"].get<bool>());
  // A NULL ZMODIFICATIONDATE gives JSON null, not a string.
  EXPECT_TRUE(n[3]["modified"].is_null());
}

TEST(AppReaders, MissingTablesGiveEmptyListsAndDamagedFilesThrow) {
  testing::TempDir tmp("empty");
  const fs::path empty = tmp / "empty.sqlite";
  testing::make_db(empty, "CREATE TABLE other (x);");
  // When the expected tables are absent, each reader gives an empty list rather than an error.
  EXPECT_TRUE(exports::read_notes(empty).empty());
  EXPECT_TRUE(exports::read_calls(empty).empty());
  EXPECT_TRUE(exports::read_voicemail(empty).empty());
  EXPECT_TRUE(exports::read_memos(empty, "MediaDomain").empty());
  EXPECT_TRUE(exports::read_calendar(empty).empty());
  EXPECT_TRUE(exports::read_reminders(empty).empty());
  EXPECT_TRUE(exports::read_bookmarks(empty).empty());
  EXPECT_TRUE(exports::read_history(empty).empty());
  const fs::path junk = tmp / "junk.sqlite";
  // 8192 bytes of x is not a SQLite file, so the readers report DamagedDatabase.
  testing::write_text(junk, std::string(8192, 'x'));
  EXPECT_THROW((void)exports::read_notes(junk), exports::DamagedDatabase);
  EXPECT_THROW((void)exports::read_calls(junk), exports::DamagedDatabase);
  // A path that does not exist throws too, rather than giving an empty list.
  EXPECT_THROW((void)exports::read_history(tmp / "absent.db"), exports::DamagedDatabase);
}

TEST(AppReaders, CallsVoicemailAndMemosRules) {
  testing::TempDir tmp("apps");
  const fs::path calls = tmp / "CallHistory.storedata";
  testing::make_db(calls, R"SQL(
    CREATE TABLE ZCALLRECORD (Z_PK INTEGER PRIMARY KEY, ZADDRESS, ZNAME, ZDATE, ZDURATION, ZORIGINATED, ZANSWERED, ZCALLTYPE);
    INSERT INTO ZCALLRECORD VALUES (1, ' +447700900001 ', NULL, 700000000, 2.5, 0, 0, 16);
    INSERT INTO ZCALLRECORD VALUES (2, '+447700900002', 'Named', 700000100, 3.5, 1, 0, 8);
    INSERT INTO ZCALLRECORD VALUES (3, '+447700900003', '', 700000050, NULL, 0, 1, 1);
  )SQL");
  // Maps one number to Ann and returns any other number unchanged.
  exports::Lookup lookup = [](std::string_view n) { return n == "+447700900001" ? std::string("Ann") : std::string(n); };
  Records c = exports::read_calls(calls, lookup);
  ASSERT_EQ(c.size(), 3u);
  // Newest first: row 2 (700000100), row 3 (700000050), then row 1 (700000000).
  EXPECT_EQ(c[0]["id"], 2);
  // ZORIGINATED 1 gives Outgoing. ZCALLTYPE 8 gives FaceTime video and 16 gives FaceTime audio.
  EXPECT_EQ(c[0]["direction"], "Outgoing");
  EXPECT_EQ(c[0]["type"], "FaceTime video");
  EXPECT_EQ(c[0]["duration"], 4);  // 3.5 to the even neighbour
  // Answered but not originated gives Incoming; neither gives Missed.
  EXPECT_EQ(c[1]["direction"], "Incoming");
  // An empty ZNAME counts as no name, so the lookup's result, here the number itself, is shown.
  EXPECT_EQ(c[1]["name"], "+447700900003");
  // A NULL duration gives 0.
  EXPECT_EQ(c[1]["duration"], 0);
  EXPECT_EQ(c[2]["direction"], "Missed");
  EXPECT_EQ(c[2]["type"], "FaceTime audio");
  // The address is trimmed of spaces before the lookup, which is how Ann is found.
  EXPECT_EQ(c[2]["number"], "+447700900001");
  EXPECT_EQ(c[2]["name"], "Ann");
  EXPECT_EQ(c[2]["duration"], 2);  // 2.5 to the even neighbour

  const fs::path vm = tmp / "voicemail.db";
  testing::make_db(vm, R"SQL(
    CREATE TABLE voicemail (ROWID INTEGER PRIMARY KEY, sender, callback_num, date, duration, trashed_date);
    INSERT INTO voicemail VALUES (5, NULL, '+447700900009', 1700000000, 12.9, 0);
    INSERT INTO voicemail VALUES (6, NULL, NULL, 1700000100, NULL, 1700000200);
  )SQL");
  Records v = exports::read_voicemail(vm);
  ASSERT_EQ(v.size(), 2u);
  // Row 6 is the newest. With no sender it is named Unknown, and its nonzero trashed_date marks it
  // deleted.
  EXPECT_EQ(v[0]["name"], "Unknown");
  EXPECT_TRUE(v[0]["deleted"].get<bool>());
  EXPECT_EQ(v[1]["number"], "+447700900009");
  // 12.9 gives 12: voicemail durations are cut down, while call durations round.
  EXPECT_EQ(v[1]["duration"], 12);
  // The audio entry is HomeDomain, Library/Voicemail/<ROWID>.amr.
  EXPECT_EQ(v[1]["file"], Record::array({"HomeDomain", "Library/Voicemail/5.amr"}));
  // Voicemail dates are Unix seconds, not Mac times.
  EXPECT_EQ(v[1]["date"], *exports::unix_time(1700000000.0));

  const fs::path memos = tmp / "Recordings.db";
  testing::make_db(memos, R"SQL(
    CREATE TABLE ZRECORDING (Z_PK INTEGER PRIMARY KEY, ZPATH, ZDATE, ZDURATION, ZFLAGS);
    INSERT INTO ZRECORDING VALUES (1, '/var/mobile/Media/Recordings/20240101 090000.m4a', 700000000, 61.5, 4);
    INSERT INTO ZRECORDING VALUES (2, 'Media/Recordings/b.m4a', 700000100, 1, 0);
    INSERT INTO ZRECORDING VALUES (3, NULL, 700000200, 1, 0);
  )SQL");
  Records m = exports::read_memos(memos, "MediaDomain");
  // Row 3 has no path and is dropped.
  ASSERT_EQ(m.size(), 2u);
  // Newest first: row 2, then row 1. A path that is already relative is kept as it is, in the
  // given domain.
  EXPECT_EQ(m[0]["file"], Record::array({"MediaDomain", "Media/Recordings/b.m4a"}));
  // The title is the file name without its extension.
  EXPECT_EQ(m[1]["title"], "20240101 090000");
  // The absolute path is cut so that it starts at Media/.
  EXPECT_EQ(m[1]["file"], Record::array({"MediaDomain", "Media/Recordings/20240101 090000.m4a"}));
  // ZFLAGS 4 marks row 1 as deleted; row 2's 0 does not.
  EXPECT_TRUE(m[1]["deleted"].get<bool>());
  // 61.5 goes to the even neighbour, 62.
  EXPECT_EQ(m[1]["duration"], 62);
}

TEST(AppReaders, CalendarRemindersAndBookmarksRules) {
  testing::TempDir tmp("cal");
  const fs::path cal = tmp / "Calendar.sqlitedb";
  // No Location table: locations are "".
  testing::make_db(cal, R"SQL(
    CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY, summary, start_date, end_date, all_day, calendar_id, location_id);
    CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY, title);
    INSERT INTO Calendar VALUES (1, 'Work');
    INSERT INTO CalendarItem VALUES (1, 'Stand-up', 700000000, 700001800, 0, 1, 3);
    INSERT INTO CalendarItem VALUES (2, NULL, 700000000, NULL, 0, 1, NULL);
    INSERT INTO CalendarItem VALUES (3, 'Holiday', 700100000, NULL, 1, 9, NULL);
  )SQL");
  Records e = exports::read_calendar(cal);
  // Row 2 has no summary and is dropped, which leaves two events.
  ASSERT_EQ(e.size(), 2u);
  // Holiday starts later (700100000), so it comes first.
  EXPECT_EQ(e[0]["title"], "Holiday");
  EXPECT_TRUE(e[0]["all_day"].get<bool>());
  EXPECT_TRUE(e[0]["end"].is_null());
  // calendar_id 9 matches no Calendar row, so the calendar name is empty.
  EXPECT_EQ(e[0]["calendar"], "");
  EXPECT_EQ(e[1]["calendar"], "Work");
  // location_id 3 is set, but with no Location table the location is empty. A missing notes column
  // gives an empty string too.
  EXPECT_EQ(e[1]["location"], "");
  EXPECT_EQ(e[1]["notes"], "");

  const fs::path rem = tmp / "Data-local.sqlite";
  testing::make_db(rem, R"SQL(
    CREATE TABLE ZREMCDREMINDER (Z_PK INTEGER PRIMARY KEY, ZTITLE, ZNOTES, ZLIST, ZCOMPLETED, ZDUEDATE, ZCREATIONDATE, ZMARKEDFORDELETION);
    CREATE TABLE ZREMCDBASELIST (Z_PK INTEGER PRIMARY KEY, ZNAME);
    INSERT INTO ZREMCDBASELIST VALUES (1, 'Shopping');
    INSERT INTO ZREMCDREMINDER VALUES (1, 'Done one', NULL, 1, 1, 700000000, NULL, 0);
    INSERT INTO ZREMCDREMINDER VALUES (2, 'Undated', NULL, 1, 0, NULL, NULL, 1);
    INSERT INTO ZREMCDREMINDER VALUES (3, 'Later', 'n', 7, 0, 700000500, NULL, 0);
    INSERT INTO ZREMCDREMINDER VALUES (4, 'Sooner', NULL, NULL, 0, 700000100, NULL, 0);
    INSERT INTO ZREMCDREMINDER VALUES (5, NULL, NULL, NULL, 0, NULL, NULL, 0);
  )SQL");
  Records r = exports::read_reminders(rem);
  // Row 5 has no title and is dropped.
  ASSERT_EQ(r.size(), 4u);
  // Open reminders come first, earliest due date first and undated after dated; completed ones
  // come last.
  EXPECT_EQ(r[0]["title"], "Sooner");
  EXPECT_EQ(r[1]["title"], "Later");
  // ZLIST 7 names no list, so the list is empty.
  EXPECT_EQ(r[1]["list"], "");
  EXPECT_EQ(r[2]["title"], "Undated");
  // ZMARKEDFORDELETION 1 marks it deleted.
  EXPECT_TRUE(r[2]["deleted"].get<bool>());
  EXPECT_EQ(r[3]["title"], "Done one");
  EXPECT_EQ(r[3]["list"], "Shopping");

  const fs::path bm = tmp / "Bookmarks.db";
  testing::make_db(bm, R"SQL(
    CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, type, title, url, parent);
    INSERT INTO bookmarks VALUES (1, 1, 'com.apple.ReadingList', NULL, 0);
    INSERT INTO bookmarks VALUES (2, 1, 'Favourites', NULL, 0);
    INSERT INTO bookmarks VALUES (3, 0, 'Read later', 'https://a.example/', 1);
    INSERT INTO bookmarks VALUES (4, 0, NULL, 'https://b.example/', 2);
    INSERT INTO bookmarks VALUES (5, 0, 'Bookmarklet', 'javascript:alert(1)', 2);
    INSERT INTO bookmarks VALUES (6, 0, 'Blank', 'about:blank', NULL);
    INSERT INTO bookmarks VALUES (7, 0, 'Loose', 'https://c.example/', NULL);
  )SQL");
  Records b = exports::read_bookmarks(bm);
  // Only type-0 rows with a URL that is not javascript: or about: are kept: rows 3, 4 and 7.
  ASSERT_EQ(b.size(), 3u);
  // The com.apple.ReadingList folder is shown as Reading List.
  EXPECT_EQ(b[0]["folder"], "Reading List");
  // With no title, the URL stands in as the title.
  EXPECT_EQ(b[1]["title"], "https://b.example/");
  EXPECT_EQ(b[1]["folder"], "Favourites");
  // A NULL parent gives an empty folder.
  EXPECT_EQ(b[2]["folder"], "");
}

}  // namespace
}  // namespace kelvarn
