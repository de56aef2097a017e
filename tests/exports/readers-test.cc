// The readers on real phones' databases (counts checked against the sqlite3 program) and
// on databases that lack the tables and columns other iOS versions have.
#include <gtest/gtest.h>

#include <map>

#include "backupdata/contacts-export.h"
#include "backupdata/export-text.h"
#include "backupdata/messages-export.h"
#include "backupdata/sqlite-read.h"
#include "backupdata/whatsapp-export.h"
#include "tests/exports/export-fixtures.h"
#include "tests/support/test-support.h"

namespace kelvarn::exports {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Every real sample is looked up under the shared real-data directory.
fs::path real(const std::string& rel) { return testing::realdata_dir() / rel; }

// GTEST_SKIP returns from the whole test, so inside a loop a missing sample ends the test there,
// after the earlier samples were already checked.
#define NEED_REALDATA(path) \
  if (!fs::exists(path)) GTEST_SKIP() << "no real sample at " << (path)

// For each address book, the reader's contact count and phone count must equal counts the sqlite3
// program gives on its own copy, and every contact must get a display name.
TEST(RealContacts, EveryBookReadsWithTheSameCountAsSql) {
  const char* books[] = {"contacts/ios15.3.1-hickman/AddressBook.sqlitedb",
                         "contacts/ios16.1.1-mvs2023-wal-only/AddressBook.sqlitedb",
                         "contacts/ios16.3-belkactf6-wal-only/AddressBook.sqlitedb",
                         "contacts/ios18-schema-synthetic/contacts.1.AddressBook.sqlitedb"};
  // A person is kept when any name part or the organisation is non-empty, or when the person has a
  // non-empty multi-value of property 3 or 4; in these tests 3 holds phones and 4 emails. A row
  // with none of these must be left out by the reader.
  const std::string kept =
      "SELECT count(*) FROM ABPerson p WHERE coalesce(Prefix,'')<>'' OR coalesce(First,'')<>'' OR "
      "coalesce(Middle,'')<>'' OR coalesce(Last,'')<>'' OR coalesce(Suffix,'')<>'' OR coalesce(Organization,'')<>'' "
      "OR EXISTS(SELECT 1 FROM ABMultiValue v WHERE v.record_id=p.ROWID AND v.property IN (3,4) AND "
      "coalesce(v.value,'')<>'')";
  // Phones are non-empty property 3 values of an existing person; the join drops values whose
  // record_id names no person.
  const std::string phones =
      "SELECT count(*) FROM ABMultiValue v JOIN ABPerson p ON p.ROWID=v.record_id WHERE v.property=3 AND "
      "coalesce(v.value,'')<>''";
  for (const char* book : books) {
    SCOPED_TRACE(book);
    NEED_REALDATA(real(book));
    // Two copies: ours for the reader, another for the sqlite3 program, so neither sees
    // the other's checkpoint.
    TempDir a("ab"), b("ab");
    // copy_with_journal copies the database together with its journal into the temporary folder
    // and returns the copy's path.
    auto contacts = read_contacts(testing::copy_with_journal(real(book), a.path()));
    fs::path other = testing::copy_with_journal(real(book), b.path());
    EXPECT_EQ(static_cast<long long>(contacts.size()), testing::sqlite3_count(other, kept));
    long long phone_count = 0;
    // Phones summed over all kept contacts, to compare with the SQL count of phone rows.
    for (const auto& c : contacts) phone_count += static_cast<long long>(c.phones.size());
    EXPECT_EQ(phone_count, testing::sqlite3_count(other, phones));
    // A kept contact with no name must still get a display, such as its email.
    for (const auto& c : contacts) EXPECT_FALSE(c.display.empty()) << c.id;
  }
}

// Reads a book whose main file holds no rows, so the one contact can only come from the journal.
TEST(RealContacts, RowsThatLiveOnlyInTheJournalAreRead) {
  fs::path book = real("contacts/ios16.3-belkactf6-wal-only/AddressBook.sqlitedb");
  NEED_REALDATA(book);
  // 4096 bytes is a single page, so the check pins the sample to the case being tested.
  ASSERT_EQ(fs::file_size(book), 4096u);  // the main file is only a header
  TempDir dir("ab");
  auto contacts = read_contacts(testing::copy_with_journal(book, dir.path()));
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].display, "William Phorger");
}

// On the newest layout, the count of contacts with addresses must match the persons that have a
// property 5 value with at least one entry row. The list must also be sorted by display name,
// ignoring case.
TEST(RealContacts, AddressesAndBirthdaysOfTheNewestLayout) {
  fs::path book = real("contacts/ios18-schema-synthetic/contacts.1.AddressBook.sqlitedb");
  NEED_REALDATA(book);
  TempDir dir("ab");
  auto contacts = read_contacts(testing::copy_with_journal(book, dir.path()));
  long long with_address = 0;
  for (const auto& c : contacts) with_address += !c.addresses.empty();
  // Address parts live in ABMultiValueEntry under parent_id; a property 5 value with no entry rows
  // must give no address.
  EXPECT_EQ(with_address, testing::sqlite3_count(book, "SELECT count(DISTINCT record_id) FROM ABMultiValue v "
                                                       "WHERE property=5 AND EXISTS(SELECT 1 FROM ABMultiValueEntry e "
                                                       "WHERE e.parent_id=v.UID)"));
  // Adjacent names must not decrease after lower_utf8: bob comes before Carol, though in plain
  // byte order C sorts before b.
  for (std::size_t i = 1; i < contacts.size(); ++i)
    EXPECT_LE(lower_utf8(contacts[i - 1].display), lower_utf8(contacts[i].display));
}

// has_associated tells whether the sample's message table has associated_message_type, because the
// SQL filter may only name columns that exist.
struct SmsSample {
  const char* file;
  bool has_associated;
};

// For each messages database, the reader's counts of messages, chats with messages, attachments
// and chats must match SQL using the same keep rule, and each chat's dated messages must be in
// time order.
TEST(RealMessages, EveryDatabaseReadsWithTheSameCountsAsSql) {
  const SmsSample samples[] = {{"messages/magnet-ctf-2020/sms.db", true},
                               {"messages/plaso-chat-db/chat.db", false},
                               {"messages/ios18-schema-synthetic/messages.1.sms.db", true}};
  for (const auto& s : samples) {
    SCOPED_TRACE(s.file);
    NEED_REALDATA(real(s.file));
    // A message is kept when it is not an associated message (type 0 or NULL) and it has non-blank
    // text, an archived body holding a string with text, or at least one attachment row that joins
    // to an attachment; without the column the first test is just 1.
    std::string where = std::string("WHERE ") + (s.has_associated ? "coalesce(m.associated_message_type,0)=0" : "1") +
                        " AND (trim(coalesce(m.text,''))<>'' OR (instr(m.attributedBody, CAST('NSString' AS BLOB))>0 AND "
                        // an archived string that is empty or only the attachment mark U+FFFC holds no text
                        "hex(m.attributedBody) NOT LIKE '%2B0086%' AND hex(m.attributedBody) NOT LIKE '%2B03EFBFBC86%') "
                        "OR EXISTS(SELECT 1 FROM message_attachment_join a JOIN attachment t ON "
                        "t.ROWID=a.attachment_id WHERE a.message_id=m.ROWID))";
    // The join counts a message once for each chat it is joined to, so the reader must list it
    // under each of those chats.
    std::string from = " FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID ";
    TempDir dir("sms");
    auto data = read_messages(testing::copy_with_journal(real(s.file), dir.path()));
    long long messages = 0, attachments = 0;
    for (const auto& [chat, list] : data.messages) {
      messages += static_cast<long long>(list.size());
      for (std::size_t i = 1; i < list.size(); ++i) {
        // Messages without a time are left out of the order check.
        if (list[i - 1].time && list[i].time) {
          EXPECT_LE(list[i - 1].time->unix, list[i].time->unix);
        }
      }
      for (const auto& m : list) attachments += static_cast<long long>(m.attachments.size());
    }
    EXPECT_EQ(messages, testing::sqlite3_count(real(s.file), "SELECT count(*)" + from + where));
    EXPECT_EQ(static_cast<long long>(data.messages.size()),
              testing::sqlite3_count(real(s.file), "SELECT count(DISTINCT j.chat_id)" + from + where));
    // Attachments are counted per message-to-attachment row among kept messages, once for each
    // chat the message is in.
    EXPECT_EQ(attachments, testing::sqlite3_count(real(s.file), "SELECT count(*) FROM message_attachment_join a JOIN "
                                                                "attachment t ON t.ROWID=a.attachment_id JOIN message m "
                                                                "ON m.ROWID=a.message_id JOIN chat_message_join j ON "
                                                                "j.message_id=m.ROWID " + where));
    // Every chat row counts here, including chats with no kept messages, unlike data.messages.
    EXPECT_EQ(static_cast<long long>(data.chats.size()), testing::sqlite3_count(real(s.file), "SELECT count(*) FROM chat"));
  }
}

TEST(RealMessages, TextOnlyInTheArchivedBodyIsRead) {
  fs::path db = real("messages/ios18-schema-synthetic/messages.1.sms.db");
  NEED_REALDATA(db);
  TempDir dir("sms");
  auto data = read_messages(testing::copy_with_journal(db, dir.path()));
  long long from_body = 0;
  for (const auto& [chat, list] : data.messages)
    for (const auto& m : list) from_body += !m.text.empty();
  // Six messages there have no `text`; the ones whose archive holds a string still read.
  EXPECT_GE(from_body, testing::sqlite3_count(db, "SELECT count(*) FROM message WHERE coalesce(text,'')<>''") + 1);
}

// Kept WhatsApp messages exclude types 6 and 10, and type 0 rows with neither text nor a media
// item with a local path. The reader's counts of messages, chats with messages, all chats and
// messages with media must match SQL on that rule.
TEST(RealWhatsApp, ChatsAndMessagesMatchSql) {
  fs::path db = real("whatsapp/ios15.3.1-hickman/ChatStorage.sqlite");
  NEED_REALDATA(db);
  TempDir dir("wa");
  auto data = read_whatsapp(testing::copy_with_journal(db, dir.path()));
  std::string kept =
      " FROM ZWAMESSAGE m WHERE coalesce(ZMESSAGETYPE,0) NOT IN (6,10) AND NOT (coalesce(ZMESSAGETYPE,0)=0 AND "
      "coalesce(ZTEXT,'')='' AND NOT EXISTS(SELECT 1 FROM ZWAMEDIAITEM i WHERE i.ZMESSAGE=m.Z_PK AND "
      "coalesce(i.ZMEDIALOCALPATH,'')<>''))";
  long long messages = 0, with_media = 0, from_members = 0;
  for (const auto& [chat, list] : data.messages) {
    messages += static_cast<long long>(list.size());
    for (const auto& m : list) {
      // has_value counts a message once however many media rows it has, matching the DISTINCT
      // ZMESSAGE below.
      with_media += m.media.has_value();
      // Received messages carrying a sender jid; the sample must contain at least one.
      from_members += !m.from_me && !m.jid.empty();
    }
  }
  EXPECT_EQ(messages, testing::sqlite3_count(db, "SELECT count(*)" + kept));
  EXPECT_EQ(static_cast<long long>(data.messages.size()), testing::sqlite3_count(db, "SELECT count(DISTINCT ZCHATSESSION)" + kept));
  EXPECT_EQ(static_cast<long long>(data.chats.size()), testing::sqlite3_count(db, "SELECT count(*) FROM ZWACHATSESSION"));
  // Only media items with a local path, on kept messages, count.
  EXPECT_EQ(with_media, testing::sqlite3_count(db, "SELECT count(DISTINCT ZMESSAGE) FROM ZWAMEDIAITEM WHERE "
                                                   "coalesce(ZMEDIALOCALPATH,'')<>'' AND ZMESSAGE IN (SELECT Z_PK" +
                                                       kept + ")"));
  EXPECT_GT(from_members, 0);
}

// A database large enough to be read in several row ranges at once: each chat's
// messages still come by date (NULL first, whole and fractional dates compared by value),
// equal dates in the order of the join, and the chats in the order of their first message,
// exactly as one ORDER BY over the whole join gives them.
TEST(LargeDatabases, MessagesReadInRangesComeInDateOrder) {
  TempDir dir("large-sms");
  fs::path sms = dir / "sms.db";
  // Dates are i*7919 % 50000: message 13 gets 102947 % 50000 = 2947, plus 0.5 because 13 divides
  // it, so 2947.5; message 997 gets NULL. Only 50,000 whole values exist, so many dates repeat and
  // exercise the tie rule. Chats are 1 + (ROWID*3 % 7), so 1 to 7.
  testing::make_db(sms,
                   "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date, is_from_me INTEGER, handle_id INTEGER);"
                   "CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT);"
                   "CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);"
                   "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<150000) "
                   "INSERT INTO message SELECT i, 'message ' || i, "
                   "  CASE WHEN i % 997 = 0 THEN NULL WHEN i % 13 = 0 THEN (i * 7919 % 50000) + 0.5 "
                   "       ELSE i * 7919 % 50000 END, i % 2, 0 FROM k;"
                   "INSERT INTO chat SELECT i, 'chat' || i FROM (SELECT 1 AS i UNION SELECT 2 UNION SELECT 3 UNION "
                   "  SELECT 4 UNION SELECT 5 UNION SELECT 6 UNION SELECT 7);"
                   // The join in an order of its own, unlike the messages' row ids.
                   "INSERT INTO chat_message_join SELECT 1 + (ROWID * 3 % 7), ROWID FROM message ORDER BY ROWID * 31 % 150000;");
  // The expected result comes from one ORDER BY over the whole join: SQLite puts NULL dates first,
  // compares whole and fractional dates by value, and the join's rowid breaks ties.
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> want;
  {
    SqliteDb db(sms);
    Statement st(db,
                 "SELECT j.chat_id, m.text FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
                 "ORDER BY m.date, j.rowid");
    // at maps a chat id to its slot in want, assigned on the chat's first row, so chats come in
    // the order of their first message.
    std::map<std::int64_t, std::size_t> at;
    while (st.step()) {
      auto [it, fresh] = at.emplace(st.integer(0), want.size());
      if (fresh) want.emplace_back(st.integer(0), std::vector<std::string>{});
      want[it->second].second.push_back(*st.text(1));
    }
  }
  const auto data = read_messages(sms);
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> got;
  // data.messages is a sequence of chat id and message list pairs, flattened to texts to compare
  // slot by slot with want.
  for (const auto& [chat, list] : data.messages) {
    got.emplace_back(chat, std::vector<std::string>{});
    for (const auto& m : list) got.back().second.push_back(m.text);
  }
  // Equal chat counts first, so the indexed loop cannot run past got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t c = 0; c < want.size(); ++c) {
    SCOPED_TRACE("chat " + std::to_string(want[c].first));
    EXPECT_EQ(got[c].first, want[c].first);
    // Sizes are compared on their own so a mismatch reports both lengths; the next check compares
    // the full lists in order.
    EXPECT_EQ(got[c].second.size(), want[c].second.size());
    EXPECT_TRUE(got[c].second == want[c].second);
  }
}

// A valid database that lacks every table the readers use must give empty results rather than an
// error.
TEST(MissingTables, ReadersGiveEmptyResultsOnAnEmptyDatabase) {
  TempDir dir("empty");
  fs::path db = dir / "empty.sqlite";
  testing::make_db(db, "CREATE TABLE unrelated(x)");
  EXPECT_TRUE(read_contacts(db).empty());
  auto sms = read_messages(db);
  EXPECT_TRUE(sms.messages.empty());
  EXPECT_TRUE(sms.chats.empty());
  auto wa = read_whatsapp(db);
  EXPECT_TRUE(wa.messages.empty());
  // Not a database at all is an error, not an empty result.
  testing::write_text(dir / "junk.sqlite", std::string(5000, 'j'));
  EXPECT_THROW((void)read_contacts(dir / "junk.sqlite"), SqlError);
}

TEST(MissingTables, OlderLayoutsReadWithTheColumnsThatExist) {
  TempDir dir("old");
  fs::path ab = dir / "ab.sqlite";
  // An address book without label, entry tables or most person columns.
  testing::make_db(ab,
                   "CREATE TABLE ABPerson(ROWID INTEGER PRIMARY KEY, First TEXT, Organization TEXT);"
                   "INSERT INTO ABPerson VALUES(1,'bob',NULL),(2,NULL,'ACME'),(3,NULL,NULL),(4,'Alice',NULL);"
                   "CREATE TABLE ABMultiValue(UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, label INTEGER, value TEXT);"
                   "INSERT INTO ABMultiValue VALUES(1,3,4,7,'only@mail.example'),(2,1,3,1,'+1 555 0100'),(3,99,3,NULL,'orphan'),"
                   "(4,1,5,NULL,NULL);");
  // Four people are kept. Person 3 has no name but an email, so it stays. The orphan value for
  // record 99 creates no person, and person 1's property 5 row with a NULL value gives no address.
  auto contacts = read_contacts(ab);
  ASSERT_EQ(contacts.size(), 4u);
  // Sorted ignoring case, nameless people placed by their fallback display: ACME, Alice, bob, then
  // the email.
  EXPECT_EQ(contacts[0].display, "ACME");
  EXPECT_EQ(contacts[1].display, "Alice");
  EXPECT_EQ(contacts[2].display, "bob");  // case ignored: Alice, bob
  EXPECT_EQ(contacts[3].display, "only@mail.example");
  // With no label table, label id 1 cannot be resolved, so the phone's label is empty.
  EXPECT_EQ(contacts[2].phones, (std::vector<Labelled>{{"", "+1 555 0100"}}));
  EXPECT_TRUE(contacts[2].addresses.empty());

  fs::path sms = dir / "sms.db";
  // No attachment tables, no attributedBody, no service, no associated_message_type.
  testing::make_db(sms,
                   "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER);"
                   "CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT);"
                   "CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);"
                   "INSERT INTO chat VALUES(1,'+15550100');"
                   "INSERT INTO message VALUES(1,'hi',600000000,0,5),(2,'',600000001,1,0),(3,' yo ',600000002,1,0);"
                   "INSERT INTO chat_message_join VALUES(1,1),(1,2),(1,3);");
  // Message 2, with empty text, is dropped; message 3 stays, trimmed to yo.
  auto data = read_messages(sms);
  ASSERT_EQ(data.messages.size(), 1u);
  const auto& list = data.messages[0].second;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "hi");
  EXPECT_FALSE(list[0].sender);  // handle 5 is unknown
  EXPECT_EQ(list[1].text, "yo");
  EXPECT_TRUE(list[1].from_me);

  fs::path wa = dir / "wa.sqlite";
  testing::make_db(wa,
                   "CREATE TABLE ZWACHATSESSION(Z_PK INTEGER PRIMARY KEY, ZCONTACTJID TEXT);"
                   "CREATE TABLE ZWAMESSAGE(Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZISFROMME INTEGER, ZFROMJID TEXT,"
                   " ZTEXT TEXT, ZMESSAGEDATE REAL, ZMESSAGETYPE INTEGER);"
                   "INSERT INTO ZWACHATSESSION VALUES(1,'4915112345678@s.whatsapp.net');"
                   "INSERT INTO ZWAMESSAGE VALUES(1,1,0,'4915112345678@s.whatsapp.net','Hallo',600000000,0),"
                   "(2,1,0,NULL,NULL,600000001,0),(3,1,0,NULL,NULL,600000002,5),(4,1,0,NULL,'x',600000003,6);");
  // Of four rows, 1 stays for its text, and 2 is dropped as type 0 with no text and no media. Row
  // 3 stays, since type 5 is not dropped for missing text, and 4 is dropped as type 6 despite its
  // text.
  auto w = read_whatsapp(wa);
  ASSERT_EQ(w.messages.size(), 1u);
  ASSERT_EQ(w.messages[0].second.size(), 2u);
  EXPECT_EQ(w.messages[0].second[0].jid, "4915112345678@s.whatsapp.net");
  EXPECT_EQ(w.messages[0].second[1].type, 5);
  // No media table exists, so no message has media.
  EXPECT_FALSE(w.messages[0].second[1].media);
}

}  // namespace
}  // namespace kelvarn::exports
