// The demo phone's content: real databases with Apple's layouts, repeatable output,
// and the awkward cases the readers must meet (bodies only in attributedBody, rows only
// in the journal, deleted text left in free space, iCloud-only and trashed photos).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "tests/support/test-support.h"
#include "phonesim/demo-phone/demo-content.h"
#include "phonesim/demo-phone/typedstream.h"

namespace fs = std::filesystem;
using kelvarn::testing::TempDir;

namespace {

// slurp reads the whole file in binary mode, so database files, journals and images compare byte
// for byte with nothing altered.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the sqlite3 program on a database and returns its output lines.
std::vector<std::string> sql(const fs::path& db, const std::string& query) {
  // The database is opened read-only, so a query cannot change the generated phone. sqlite3 may
  // still create a -shm file beside a database that has a -wal, which is why the seed test skips
  // those files.
  auto r = kelvarn::run_capture({"sqlite3", "-readonly", db.string(), query});
  // A failing query is recorded as a test failure, but its output lines are still returned, so the
  // calling test keeps running.
  EXPECT_EQ(r.status, 0) << db << ": " << query << "\n" << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  // Each output line becomes one entry; for a single-column query that is one row per line, unless
  // a value itself holds a newline.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// one returns the first output line, or an empty string when the query printed nothing; a
// std::stoi on that empty result throws, and the test fails there.
std::string one(const fs::path& db, const std::string& query) {
  auto lines = sql(db, query);
  return lines.empty() ? std::string() : lines.front();
}

std::set<std::string> columns(const fs::path& db, const std::string& table) {
  std::set<std::string> out;
  for (const auto& name : sql(db, "SELECT name FROM pragma_table_info('" + table + "')")) out.insert(name);
  return out;
}

// The three folders are generated once per suite and shared by every DemoPhone test, so the tests
// must only read them or work on copies. phone(), domain() and sms() always point into the first
// folder.
class DemoPhone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    first_ = new TempDir("demo-a");
    second_ = new TempDir("demo-b");
    other_ = new TempDir("demo-c");
    kelvarn::demo::DemoSize size;  // the defaults: 40 photos, 300 messages, 60 contacts, 10 chats
    kelvarn::demo::write_demo_content(first_->path(), size);
    kelvarn::demo::write_demo_content(second_->path(), size);
    // Only the seed differs for the third folder, so any change from the first folder comes from
    // the seed alone. The first two share both seed and size to check that output repeats.
    size.seed = 2;
    kelvarn::demo::write_demo_content(other_->path(), size);
  }
  // Runs once after the suite's last test and frees the three folders created in SetUpTestSuite.
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    delete other_;
  }
  static fs::path phone() { return first_->path(); }
  // domain builds paths as phone/domains/<domain>/<rel>. For example, domain("HomeDomain",
  // "Library/SMS/sms.db") is the path that sms() returns.
  static fs::path domain(const std::string& d, const std::string& rel) { return phone() / "domains" / d / rel; }
  static fs::path sms() { return domain("HomeDomain", "Library/SMS/sms.db"); }

  static TempDir* first_;
  static TempDir* second_;
  static TempDir* other_;
};
TempDir* DemoPhone::first_ = nullptr;
TempDir* DemoPhone::second_ = nullptr;
TempDir* DemoPhone::other_ = nullptr;

// Each case pairs one of our files with a real sample that has the same role. For each listed
// table, every column in the sample must also exist in ours, while extra columns in ours are
// allowed. Two samples for one file check it against two schema versions at once.
TEST_F(DemoPhone, DatabasesHoldTheTablesAndColumnsOfRealPhones) {
  const fs::path real = kelvarn::testing::realdata_dir();
  // The test skips rather than fails when the sample folder has no README.md, so it runs only
  // where the real samples are installed.
  if (!fs::exists(real / "README.md")) GTEST_SKIP() << "sample folder " << real << " is absent";
  struct Case {
    fs::path ours;
    std::string sample;
    std::vector<std::string> tables;
  };
  const std::vector<Case> cases = {
      {sms(), "messages/magnet-ctf-2020/sms.db",
       {"message", "chat", "handle", "attachment", "chat_message_join", "chat_handle_join", "message_attachment_join",
        "deleted_messages", "sync_deleted_messages", "_SqliteDatabaseProperties"}},
      {sms(), "messages/ios18-schema-synthetic/messages.1.sms.db", {"message", "chat", "handle", "attachment"}},
      {domain("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"), "contacts/ios15.3.1-hickman/AddressBook.sqlitedb",
       {"ABPerson", "ABMultiValue", "ABMultiValueLabel", "ABMultiValueEntry", "ABMultiValueEntryKey", "ABStore",
        "ABAccount", "ABGroup", "ABGroupMembers", "ABPhoneLastFour"}},
      {domain("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"),
       "contacts/ios18-schema-synthetic/contacts.1.AddressBook.sqlitedb", {"ABPerson", "ABMultiValue", "ABStore"}},
      {domain("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite"),
       "whatsapp/ios15.3.1-hickman/ChatStorage.sqlite",
       {"ZWACHATSESSION", "ZWAMESSAGE", "ZWAMEDIAITEM", "ZWAGROUPMEMBER", "ZWAGROUPINFO", "Z_PRIMARYKEY"}},
      {domain("AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared", "ChatStorage.sqlite"),
       "whatsapp/ios15.3.1-hickman/ChatStorage.sqlite", {"ZWACHATSESSION", "ZWAMESSAGE", "ZWAMEDIAITEM"}},
      {domain("AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite"), "notes/ios17.3-hickman/NoteStore.sqlite",
       {"ZICCLOUDSYNCINGOBJECT", "ZICNOTEDATA"}},
      {domain("AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite"), "notes/plaso-ios/NoteStore.sqlite",
       {"ZICCLOUDSYNCINGOBJECT", "ZICNOTEDATA"}},
      {domain("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata"),
       "more/calls-ios18-schema-synthetic/calls.1.CallHistory.storedata", {"ZCALLRECORD", "ZHANDLE"}},
      {domain("HomeDomain", "Library/Voicemail/voicemail.db"), "more/voicemail-ios15.3.1-hickman-empty/voicemail.db",
       {"voicemail", "deleted", "map", "_SqliteDatabaseProperties"}},
      {domain("HomeDomain", "Library/Calendar/Calendar.sqlitedb"),
       "more/calendar-ios18-schema-synthetic/calendar.1.Calendar.sqlitedb",
       {"CalendarItem", "Calendar", "Location", "Store", "Alarm", "Participant"}},
      {domain("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/Data-local.sqlite"),
       "more/reminders-ios18-schema-synthetic/reminders.1.local.sqlite", {"ZREMCDREMINDER", "ZREMCDBASELIST", "ZREMCDOBJECT"}},
      {domain("HomeDomain", "Library/Safari/Bookmarks.db"), "more/safari-ios18-schema-synthetic/safari.1.Bookmarks.db",
       {"bookmarks"}},
      {domain("AppDomain-com.apple.mobilesafari", "Library/Safari/History.db"), "more/safari-history-plaso/History.db",
       {"history_items", "history_visits"}},
      {phone() / "media/PhotoData/Photos.sqlite", "photos/macos10.15-library/Photos.sqlite", {"ZADDITIONALASSETATTRIBUTES"}},
  };
  for (const auto& c : cases) {
    // The ASSERT inside the loop ends the whole test at the first file missing from our phone,
    // because the later column checks on it would mean nothing.
    ASSERT_TRUE(fs::exists(c.ours)) << c.ours;
    for (const auto& table : c.tables) {
      const auto want = columns(real / c.sample, table);
      // An empty set from the sample means the sample lacks the table, and that is reported apart
      // from our file lacking a column.
      ASSERT_FALSE(want.empty()) << c.sample << " has no table " << table;
      const auto have = columns(c.ours, table);
      for (const auto& col : want) EXPECT_TRUE(have.count(col)) << c.ours.filename() << " " << table << " lacks " << col;
    }
  }
  // iOS 14 renamed the asset table; the columns stayed.
  const auto want = columns(real / "photos/macos10.15-library/Photos.sqlite", "ZGENERICASSET");
  // Columns are read from our ZASSET but compared with the sample's ZGENERICASSET, so only the
  // table name differs between the two sides.
  const auto have = columns(phone() / "media/PhotoData/Photos.sqlite", "ZASSET");
  for (const auto& col : want) EXPECT_TRUE(have.count(col)) << "ZASSET lacks " << col;
}

// Two folders made with the same seed and size must match file for file and byte for byte.
// Requiring more than 50 files keeps a nearly empty generator from passing.
TEST_F(DemoPhone, SameSeedGivesIdenticalFilesAndAnotherSeedDiffers) {
  // -shm files are not written by the generator: a reader that opens a database with a
  // -wal makes one, and other tests here do that.
  const auto load = [](const fs::path& root) {
    std::map<fs::path, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && !e.path().string().ends_with("-shm")) files[fs::relative(e.path(), root)] = slurp(e.path());
    return files;
  };
  // Each tree is loaded into a map keyed by relative path, so the folder names demo-a and demo-b
  // play no part in the comparison.
  auto a = load(first_->path());
  auto b = load(second_->path());
  ASSERT_GT(a.size(), 50u);
  // Equal counts, together with every path of a being found in b, mean the two trees hold exactly
  // the same paths.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [rel, bytes] : a) {
    auto it = b.find(rel);
    ASSERT_NE(it, b.end()) << rel;
    EXPECT_TRUE(it->second == bytes) << rel << " differs between two runs with the same seed";
  }
  const fs::path other = other_->path();
  // Only these four files are required to differ between seeds 1 and 2; other files may come out
  // the same.
  for (const char* rel : {"domains/HomeDomain/Library/SMS/sms.db", "domains/HomeDomain/Library/SMS/sms.db-wal",
                          "domains/HomeDomain/Library/AddressBook/AddressBook.sqlitedb", "media/DCIM/100APPLE/IMG_0001.JPG"})
    EXPECT_NE(slurp(other / rel), a[rel]) << rel << " is the same for seeds 1 and 2";
}

// A short string's archive must equal a real message's attributedBody sample byte for byte. The
// test is skipped when the sample file is absent.
TEST(TypedStream, PlainTextMatchesWhatMessagesArchives) {
  const fs::path blob = kelvarn::testing::realdata_dir() / "messages/attributedBody-blobs/AttributedBodyTextOnly";
  if (!fs::exists(blob)) GTEST_SKIP() << "sample " << blob << " is absent";
  const std::string real = slurp(blob);
  const auto ours = kelvarn::demo::attributed_body("Noter test");
  EXPECT_EQ(std::string(ours.begin(), ours.end()), real);
}

// At 200 characters the length is no longer stored as a single byte. After the '+' that follows
// "NSString" comes 0x81, then the length in two bytes with the low byte first (200 gives 200, 0),
// and then the text itself.
TEST(TypedStream, LongTextUsesTheTwoByteLength) {
  const std::string text(200, 'x');
  const auto body = kelvarn::demo::attributed_body(text);
  const std::string s(body.begin(), body.end());
  const auto plus = s.find("NSString");
  ASSERT_NE(plus, std::string::npos);
  // The search starts 8 bytes past the start of "NSString", which is that word's length, so the
  // '+' found is the first one after the class name.
  const auto at = s.find('+', plus + 8);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(s[at + 1]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(s[at + 2]), 200);
  EXPECT_EQ(static_cast<unsigned char>(s[at + 3]), 0);
  EXPECT_EQ(s.substr(at + 4, 200), text);
}

TEST_F(DemoPhone, MessagesHoldTheAwkwardCases) {
  const fs::path db = sms();
  // Text only in the archived body, among them one long enough for the 0x81 length form.
  EXPECT_GE(std::stoi(one(db, "SELECT COUNT(*) FROM message WHERE text IS NULL AND attributedBody IS NOT NULL")), 10);
  // hex(attributedBody) containing '2B81' matches the '+' followed by the 0x81 byte seen in the
  // test above. Exactly one such text-less message is over 300 bytes long.
  EXPECT_EQ(one(db, "SELECT COUNT(*) FROM message WHERE text IS NULL AND instr(hex(attributedBody), '2B81') > 0 "
                    "AND length(attributedBody) > 300"), "1");
  // Reactions point at a real message.
  EXPECT_GE(std::stoi(one(db, "SELECT COUNT(*) FROM message r JOIN message t ON r.associated_message_guid = 'p:0/' || t.guid "
                              "WHERE r.associated_message_type BETWEEN 2000 AND 2005")), 1);
  // Named group chats with several members, and one-to-one chats.
  EXPECT_GE(std::stoi(one(db, "SELECT COUNT(*) FROM chat WHERE style = 43 AND display_name <> '' AND "
                              "(SELECT COUNT(*) FROM chat_handle_join WHERE chat_id = chat.ROWID) > 1")), 1);
  EXPECT_GE(std::stoi(one(db, "SELECT COUNT(*) FROM chat WHERE style = 45")), 5);
  // Both time units.
  EXPECT_GE(std::stoi(one(db, "SELECT COUNT(*) FROM message WHERE date > 0 AND date < 100000000000")), 1);
  EXPECT_GE(std::stoi(one(db, "SELECT COUNT(*) FROM message WHERE date > 100000000000")), 100);
  // Recently Deleted: out of the chat, in the recoverable join; one with nothing left.
  EXPECT_GE(std::stoi(one(db, "SELECT COUNT(*) FROM chat_recoverable_message_join j WHERE NOT EXISTS "
                              "(SELECT 1 FROM chat_message_join c WHERE c.message_id = j.message_id)")), 3);
  // Exactly one recoverable message has no text, no archived body and no recoverable_message_part
  // row, so nothing of its content is left.
  EXPECT_EQ(one(db, "SELECT COUNT(*) FROM chat_recoverable_message_join j JOIN message m ON m.ROWID = j.message_id "
                    "WHERE m.text IS NULL AND m.attributedBody IS NULL AND NOT EXISTS "
                    "(SELECT 1 FROM recoverable_message_part p WHERE p.message_id = m.ROWID)"), "1");
  // Attachments: files where the rows say, except the ones that were offloaded.
  int present = 0, missing = 0;
  // Attachment filenames can carry a device prefix. Only the part from the last
  // "Library/SMS/Attachments/" onward is looked up under MediaDomain, so any prefix before it has
  // no effect.
  for (const auto& name : sql(db, "SELECT filename FROM attachment")) {
    const auto cut = name.rfind("Library/SMS/Attachments/", std::string::npos);
    // A filename without that folder part ends the test, because it could not be mapped to a file
    // in the backup at all.
    ASSERT_NE(cut, std::string::npos) << name;
    (fs::exists(domain("MediaDomain", name.substr(cut))) ? present : missing)++;
  }
  // At least five attachment rows have their files, and at least one row has no file, the
  // offloaded case.
  EXPECT_GE(present, 5);
  EXPECT_GE(missing, 1);
  // At least one filename starts with /var/mobile/, so readers must strip absolute prefixes, as
  // the loop above does.
  EXPECT_GE(std::stoi(one(db, "SELECT COUNT(*) FROM attachment WHERE filename LIKE '/var/mobile/%'")), 1);
}

// Each database here holds a row that is visible only through its -wal. copy_file copies just the
// main file, so opening the bare copy leaves the journal out, and the row must disappear.
TEST_F(DemoPhone, NewestRowsLiveOnlyInTheJournal) {
  const std::string query = "SELECT COUNT(*) FROM message WHERE text LIKE 'See you at the station%'";
  EXPECT_EQ(one(sms(), query), "1");
  // The bare copies go into a separate temporary folder, so no -wal file sits beside them under a
  // matching name.
  TempDir bare("no-wal");
  fs::copy_file(sms(), bare / "sms.db");
  EXPECT_EQ(one(bare / "sms.db", query), "0") << "the row should be in the -wal only";

  const fs::path ab = domain("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
  EXPECT_EQ(one(ab, "SELECT COUNT(*) FROM ABPerson WHERE First = 'Newest'"), "1");
  fs::copy_file(ab, bare / "ab.sqlitedb");
  EXPECT_EQ(one(bare / "ab.sqlitedb", "SELECT COUNT(*) FROM ABPerson WHERE First = 'Newest'"), "0");

  const fs::path photos = phone() / "media/PhotoData/Photos.sqlite";
  // For photos no single named row is checked. Instead the main file alone must hold fewer ZASSET
  // rows than the main file read together with its -wal.
  ASSERT_TRUE(fs::exists(fs::path(photos.string() + "-wal")));
  fs::copy_file(photos, bare / "Photos.sqlite");
  EXPECT_LT(std::stoi(one(bare / "Photos.sqlite", "SELECT COUNT(*) FROM ZASSET")),
            std::stoi(one(photos, "SELECT COUNT(*) FROM ZASSET")));
}

// Each case names a file whose raw bytes must still contain a deleted text, and a query on the
// live database that must find no row holding it. One case looks in the -wal file itself rather
// than the main database.
TEST_F(DemoPhone, DeletedTextStaysInTheFileBytes) {
  struct Case {
    fs::path file;
    std::string text;
    fs::path db;
    std::string live_query;
  };
  const fs::path ab = domain("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
  const std::vector<Case> cases = {
      {sms(), "Meet me behind the old boathouse at nine", sms(),
       "SELECT COUNT(*) FROM message WHERE text LIKE 'Meet me behind the old boathouse%'"},
      {fs::path(sms().string() + "-wal"), "the locker number is 2316", sms(),
       "SELECT COUNT(*) FROM message WHERE text LIKE '%locker number%'"},
      {ab, "+44 7700 900987", ab, "SELECT COUNT(*) FROM ABMultiValue WHERE value = '+44 7700 900987'"},
      {ab, "old.flatmate.1999@example.org", ab, "SELECT COUNT(*) FROM ABMultiValue WHERE value LIKE 'old.flatmate%'"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(slurp(c.file).find(c.text), std::string::npos) << "'" << c.text << "' not left in " << c.file;
    // The live query goes through sqlite3 on c.db, so it sees the main file plus its journal,
    // while slurp above reads raw bytes, including freed space.
    EXPECT_EQ(one(c.db, c.live_query), "0") << "'" << c.text << "' is still a live row";
  }
}

TEST_F(DemoPhone, CameraRollAndLibraryAgree) {
  const fs::path dcim = phone() / "media/DCIM";
  const fs::path photos = phone() / "media/PhotoData/Photos.sqlite";
  int on_disk = 0, cloud_only = 0;
  // Each ZASSET row gives a path under media made of ZDIRECTORY and ZFILENAME. A row whose file is
  // absent is counted as held only in the cloud.
  for (const auto& row : sql(photos, "SELECT ZDIRECTORY || '/' || ZFILENAME FROM ZASSET")) {
    if (fs::exists(phone() / "media" / row)) ++on_disk;
    else ++cloud_only;
  }
  // At least 30 photos on disk and 3 absent, out of the 40 photos that the default size makes.
  EXPECT_GE(on_disk, 30);
  EXPECT_GE(cloud_only, 3);
  EXPECT_GE(std::stoi(one(photos, "SELECT COUNT(*) FROM ZASSET WHERE ZTRASHEDSTATE = 1 AND ZTRASHEDDATE > 0")), 1);
  EXPECT_GE(std::stoi(one(photos, "SELECT COUNT(*) FROM ZASSET WHERE ZHIDDEN = 1")), 1);
  // Trashed and hidden items still have their files, as on the phone.
  for (const auto& row : sql(photos, "SELECT ZDIRECTORY || '/' || ZFILENAME FROM ZASSET WHERE ZTRASHEDSTATE = 1 OR ZHIDDEN = 1"))
    EXPECT_TRUE(fs::exists(phone() / "media" / row)) << row;

  std::set<std::string> exts, names_100, names_101;
  bool thmb = false, misc = false, hidden = false;
  // Any path with a "/." segment is inside a hidden directory or is a dot file. Such paths only
  // set the thmb, misc and hidden flags and are kept out of the extension and name sets.
  for (const auto& e : fs::recursive_directory_iterator(dcim)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), dcim).string();
    const std::string name = e.path().filename().string();
    // rel is relative to DCIM, so "/.THMB/" matches a .THMB directory inside a folder such as
    // 100APPLE. A .THMB directly under DCIM gives the rel ".THMB/x", which has no leading slash
    // and does not match.
    thmb |= rel.find("/.THMB/") != std::string::npos;
    misc |= rel.find("/.MISC/") != std::string::npos;
    if (rel.find("/.") != std::string::npos) {
      // hidden is set only by a dot file whose own parent is not a dot directory. For example,
      // "100APPLE/.x" sets it, but "100APPLE/.THMB/.x" does not.
      hidden |= name[0] == '.' && e.path().parent_path().filename().string()[0] != '.';
      continue;
    }
    exts.insert(e.path().extension().string());
    // rfind with position 0 can only match at the start, so this is a prefix test on the folder
    // name.
    if (rel.rfind("100APPLE/", 0) == 0) names_100.insert(name);
    if (rel.rfind("101APPLE/", 0) == 0) names_101.insert(name);
  }
  EXPECT_TRUE(thmb && misc && hidden);
  for (const char* ext : {".JPG", ".HEIC", ".PNG", ".MOV", ".MP4", ".DNG", ".WEBP", ".GIF", ".AAE"})
    EXPECT_TRUE(exts.count(ext)) << "no " << ext << " in the camera roll";
  std::vector<std::string> both;
  // set_intersection needs sorted ranges, which std::set provides. A single shared name proves
  // that the same file name is reused in both folders.
  std::set_intersection(names_100.begin(), names_100.end(), names_101.begin(), names_101.end(), std::back_inserter(both));
  EXPECT_FALSE(both.empty()) << "no file name in both 100APPLE and 101APPLE";

  // Real files, not names: each starts the way its format does.
  const auto starts = [](const fs::path& p, std::size_t at, const std::string& magic) {
    // starts reads the whole file and compares magic.size() bytes beginning at the given offset.
    // If the file is shorter than that offset, substr throws and the test fails.
    return slurp(p).substr(at, magic.size()) == magic;
  };
  for (const auto& e : fs::recursive_directory_iterator(dcim)) {
    const std::string ext = e.path().extension().string();
    // The same dot rules as the first walk skip hidden entries here. Extensions absent from MAGIC,
    // such as .AAE, and directories have no content check.
    if (e.path().filename().string()[0] == '.' || e.path().string().find("/.") != std::string::npos) continue;
    // Each extension maps to the byte offset where its signature sits and the bytes expected
    // there.
    static const std::map<std::string, std::pair<std::size_t, std::string>> MAGIC = {
        {".JPG", {0, "\xFF\xD8\xFF"}}, {".HEIC", {4, "ftypheic"}}, {".PNG", {1, "PNG"}},
        {".MOV", {4, "ftypqt"}},         {".MP4", {4, "ftyp"}},       {".WEBP", {8, "WEBP"}},
        {".GIF", {0, "GIF8"}},           {".DNG", {0, "II*"}}};
    auto it = MAGIC.find(ext);
    if (it != MAGIC.end()) {
      EXPECT_TRUE(starts(e.path(), it->second.first, it->second.second)) << e.path();
    }
  }
}

TEST_F(DemoPhone, OtherAppsHoldWhatTheirReadersLookFor) {
  const fs::path wa = domain("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite");
  // The group session is found by a JID ending in @g.us, and group messages by a non-NULL
  // ZGROUPMEMBER.
  EXPECT_GE(std::stoi(one(wa, "SELECT COUNT(*) FROM ZWACHATSESSION WHERE ZCONTACTJID LIKE '%@g.us'")), 1);
  EXPECT_GE(std::stoi(one(wa, "SELECT COUNT(*) FROM ZWAMESSAGE WHERE ZGROUPMEMBER IS NOT NULL")), 1);
  int media_present = 0, media_missing = 0;
  for (const auto& path : sql(wa, "SELECT ZMEDIALOCALPATH FROM ZWAMEDIAITEM WHERE ZMEDIALOCALPATH IS NOT NULL")) {
    // ZMEDIALOCALPATH is stored relative to the Message folder of the app group, so that folder
    // name is prefixed before the existence check.
    const fs::path f = domain("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "Message/" + path);
    (fs::exists(f) ? media_present : media_missing)++;
    // Only .opus files that actually exist get their first four bytes checked.
    if (path.ends_with(".opus") && fs::exists(f)) {
      EXPECT_EQ(slurp(f).substr(0, 4), "OggS");
    }
  }
  EXPECT_GE(media_present, 3);
  // At least three media files are present and at least one row points to a missing file, so
  // readers meet both cases.
  EXPECT_GE(media_missing, 1);

  const fs::path notes = domain("AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite");
  EXPECT_EQ(one(notes, "SELECT COUNT(*) FROM ZICCLOUDSYNCINGOBJECT WHERE ZISPASSWORDPROTECTED = 1"), "1");
  // The leading bytes of ZDATA are compared in hex: at least four blobs start with one two-byte
  // signature, and exactly one starts with another single byte, so both forms reach the reader.
  EXPECT_GE(std::stoi(one(notes, "SELECT COUNT(*) FROM ZICNOTEDATA WHERE hex(substr(ZDATA, 1, 2)) = '1F8B'")), 4);
  EXPECT_EQ(one(notes, "SELECT COUNT(*) FROM ZICNOTEDATA WHERE hex(substr(ZDATA, 1, 1)) = '78'"), "1");
  // The self-join links each note to its folder through ZFOLDER = Z_PK. Exactly one note that has
  // data sits in the folder titled 'Recently Deleted'.
  EXPECT_EQ(one(notes, "SELECT COUNT(*) FROM ZICCLOUDSYNCINGOBJECT n JOIN ZICCLOUDSYNCINGOBJECT f ON n.ZFOLDER = f.Z_PK "
                       "WHERE f.ZTITLE2 = 'Recently Deleted' AND n.ZNOTEDATA IS NOT NULL"), "1");

  const fs::path calls = domain("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata");
  // At least one call record was neither originated nor answered.
  EXPECT_GE(std::stoi(one(calls, "SELECT COUNT(*) FROM ZCALLRECORD WHERE ZORIGINATED = 0 AND ZANSWERED = 0")), 1);
  EXPECT_GE(std::stoi(one(calls, "SELECT COUNT(*) FROM ZCALLRECORD WHERE ZCALLTYPE = 16")), 1);

  const fs::path vm = domain("HomeDomain", "Library/Voicemail/voicemail.db");
  int audio = 0, no_audio = 0;
  // Voicemail audio is named after the row's ROWID with .amr added, inside the Voicemail folder.
  // Exactly one row lacks its file, and each file that is present must be larger than 1000 bytes,
  // so a bare header would not pass.
  for (const auto& id : sql(vm, "SELECT ROWID FROM voicemail")) {
    const fs::path f = domain("HomeDomain", "Library/Voicemail/" + id + ".amr");
    if (!fs::exists(f)) {
      ++no_audio;
      continue;
    }
    ++audio;
    EXPECT_EQ(slurp(f).substr(0, 6), "#!AMR\n");
    EXPECT_GT(fs::file_size(f), 1000u);
  }
  EXPECT_GE(audio, 3);
  EXPECT_EQ(no_audio, 1);
  // Exactly one voicemail row has a positive trashed_date.
  EXPECT_EQ(one(vm, "SELECT COUNT(*) FROM voicemail WHERE trashed_date > 0"), "1");

  const fs::path memos = domain("AppDomainGroup-group.com.apple.VoiceMemos.shared", "Recordings/CloudRecordings.db");
  // Only the last path component of ZPATH is used, so each recording is looked up in Recordings/
  // whatever directory ZPATH names.
  for (const auto& path : sql(memos, "SELECT ZPATH FROM ZCLOUDRECORDING")) {
    const fs::path f = domain("AppDomainGroup-group.com.apple.VoiceMemos.shared",
                              "Recordings/" + fs::path(path).filename().string());
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  int stores = 0;
  for (const auto& e : fs::directory_iterator(domain("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores"))) {
    const std::string name = e.path().filename().string();
    // Only names of the form Data-*.sqlite count as stores, so a journal such as
    // Data-local.sqlite-wal is skipped. Exactly two stores must exist, each holding a reminder
    // with a title.
    if (name.rfind("Data-", 0) != 0 || !name.ends_with(".sqlite")) continue;
    ++stores;
    EXPECT_GE(std::stoi(one(e.path(), "SELECT COUNT(*) FROM ZREMCDREMINDER WHERE ZTITLE <> ''")), 1);
  }
  EXPECT_EQ(stores, 2);
  // The self-join counts bookmarks whose parent has the title 'com.apple.ReadingList'. Exactly two
  // must be found.
  EXPECT_EQ(one(domain("HomeDomain", "Library/Safari/Bookmarks.db"),
                "SELECT COUNT(*) FROM bookmarks b JOIN bookmarks f ON b.parent = f.id WHERE f.title = 'com.apple.ReadingList'"),
            "2");
  EXPECT_GE(std::stoi(one(domain("AppDomain-com.apple.mobilesafari", "Library/Safari/History.db"),
                          "SELECT COUNT(*) FROM history_visits")), 12);
}

TEST_F(DemoPhone, ContactsCarryAppleLabelsDuplicatesAndEdgeCards) {
  const fs::path ab = domain("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
  // At least 60 people, the contact count of the default size.
  EXPECT_GE(std::stoi(one(ab, "SELECT COUNT(*) FROM ABPerson")), 60);
  EXPECT_GE(std::stoi(one(ab, "SELECT COUNT(*) FROM ABMultiValue v JOIN ABMultiValueLabel l ON l.ROWID = v.label "
                              "WHERE l.value = '_$!<Mobile>!$_' AND v.property = 3")), 30);
  // Exactly one custom label, 'Boat', sits beside the built-in labels.
  EXPECT_EQ(one(ab, "SELECT COUNT(*) FROM ABMultiValueLabel WHERE value = 'Boat'"), "1");
  // Someone saved twice under the same name.
  EXPECT_GE(std::stoi(one(ab, "SELECT COUNT(*) FROM (SELECT First, Last FROM ABPerson WHERE First IS NOT NULL "
                              "GROUP BY First, Last HAVING COUNT(*) > 1)")), 1);
  // Exactly one card has no first name, last name or organization.
  EXPECT_EQ(one(ab, "SELECT COUNT(*) FROM ABPerson WHERE First IS NULL AND Last IS NULL AND Organization IS NULL"), "1");
  EXPECT_EQ(one(ab, "SELECT COUNT(*) FROM ABPerson WHERE Kind = 1 AND First IS NULL AND Organization <> ''"), "1");
  // Exactly one note holds a semicolon, a comma and a line feed, which is char(10).
  EXPECT_EQ(one(ab, "SELECT COUNT(*) FROM ABPerson WHERE Note LIKE '%;%' AND Note LIKE '%,%' AND Note LIKE '%' || char(10) || '%'"), "1");
  // At least one multi-value entry is keyed 'City'.
  EXPECT_GE(std::stoi(one(ab, "SELECT COUNT(*) FROM ABMultiValueEntry e JOIN ABMultiValueEntryKey k ON k.ROWID = e.key "
                              "WHERE k.value = 'City'")), 1);
}

}  // namespace
