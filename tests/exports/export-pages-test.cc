// The pages, CSV files and media folders of the messages and WhatsApp exports, on small
// databases that carry one fault or rule each, with files taken from a folder laid out
// like the simulated phone's.
#include <gtest/gtest.h>

#include <regex>

#include "backupdata/export-text.h"
#include "backupdata/messages-export.h"
#include "backupdata/whatsapp-export.h"
#include "tests/exports/export-fixtures.h"
#include "tests/support/test-support.h"

namespace kelvarn::exports {
namespace {
namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// Counts non-overlapping matches: each search resumes after the end of the previous match, so "aa"
// occurs twice in "aaaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// sms.db of a phone with one-to-one, group, SMS and attachment cases.
const char* SMS_SQL = R"SQL(
CREATE TABLE handle(ROWID INTEGER PRIMARY KEY, id TEXT);
CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT, service_name TEXT);
CREATE TABLE chat_handle_join(chat_id INTEGER, handle_id INTEGER);
CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER,
  attributedBody BLOB, associated_message_type INTEGER, cache_has_attachments INTEGER, service TEXT);
CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);
CREATE TABLE attachment(ROWID INTEGER PRIMARY KEY, filename TEXT, mime_type TEXT, transfer_name TEXT);
CREATE TABLE message_attachment_join(message_id INTEGER, attachment_id INTEGER);
INSERT INTO handle VALUES(1,'+44 7700 900123'),(2,'+15550100'),(3,'carol@example.org');
-- chat 1: one-to-one with Anna (known contact by her national number form)
-- chat 2: group "Family" with Anna and an unknown number
-- chat 3: one-to-one whose title is "family", clashing with "Family" in case
INSERT INTO chat VALUES(1,'+447700900123','', 'iMessage'),(2,'chat123','Family','iMessage'),(3,'carol@example.org','family','iMessage');
INSERT INTO chat_handle_join VALUES(1,1),(2,1),(2,2),(3,3);
INSERT INTO message VALUES
 (1,'Hello <script>alert(1)</script>',600000000,0,1,NULL,0,0,'iMessage'),
 (2,'Reply',600000000000000100,1,0,NULL,0,0,'SMS'),
 (3,'liked',600000200,0,1,NULL,2000,0,'iMessage'),
 (4,'',600090000000000000,0,1,NULL,0,1,'iMessage'),
 (5,'Group hi',600000300,0,2,NULL,0,0,'iMessage'),
 (6,'From Anna in group',600000400,0,1,NULL,0,0,'iMessage'),
 (7,'Me in group',600000500,1,0,NULL,0,0,'iMessage'),
 (8,'Carol here',600000600,0,3,NULL,0,0,'iMessage'),
 (9,NULL,600000700,0,1,NULL,NULL,0,'iMessage');
INSERT INTO chat_message_join VALUES(1,1),(1,2),(1,3),(1,4),(2,5),(2,6),(2,7),(3,8),(1,9);
INSERT INTO attachment VALUES
 (1,'~/Library/SMS/Attachments/aa/01/A/IMG_0001.HEIC','image/heic','IMG_0001.HEIC'),
 (2,'~/Library/SMS/Attachments/aa/02/B/image0.jpeg','image/jpeg','image0.jpeg'),
 (3,'~/Library/SMS/Attachments/aa/03/C/clip.mov','video/quicktime',NULL),
 (4,'~/Library/SMS/Attachments/aa/04/D/gone.jpg','image/jpeg','gone.jpg'),
 (5,'~/Library/SMS/Attachments/aa/05/E/image0.jpeg','image/jpeg','image0.jpeg');
INSERT INTO message_attachment_join VALUES(4,1),(4,2),(4,3),(4,4),(8,5);
)SQL";

// Each test gets a fresh copy of sms.db and a phone folder. Four of the five attachments are put,
// and gone.jpg is left out so that it counts as missing. Anna is stored under the national form
// 07700 900123, while the handle holds +44 7700 900123.
struct SmsFixture {
  // `dir` is declared first because members are initialised in declaration order, and `db` and
  // `files` are built from it.
  TempDir dir{"msgs"};
  fs::path db = dir / "sms.db";
  testing::FolderFiles files{dir / "phone"};
  std::vector<Contact> contacts;
  SmsFixture() {
    testing::make_db(db, SMS_SQL);
    files.put("MediaDomain", "Library/SMS/Attachments/aa/01/A/IMG_0001.HEIC", "heic-bytes");
    files.put("MediaDomain", "Library/SMS/Attachments/aa/02/B/image0.jpeg", "jpeg-one");
    files.put("MediaDomain", "Library/SMS/Attachments/aa/03/C/clip.mov", "mov");
    files.put("MediaDomain", "Library/SMS/Attachments/aa/05/E/image0.jpeg", "jpeg-two");
    Contact anna;
    anna.display = "Anna Smith";
    anna.phones = {{"Mobile", "07700 900123"}};
    contacts.push_back(anna);
  }
  // The output folder is created here because the writer only fills a folder that already exists.
  // The message rows and the contact lookup are built from scratch on every call.
  MessagesSummary run(const fs::path& out, MessagesOptions options = {}) {
    fs::create_directories(out);
    return write_messages_export(read_messages(db), contact_lookup(contacts), files, out, options);
  }
};

TEST(MessagesPages, ConversationsSendersAndEscaping) {
  SmsFixture f;
  fs::path out = f.dir / "out";
  auto s = f.run(out);
  // There are nine message rows. The reaction (associated type 2000) and message 9, with NULL text
  // and no attachments, are dropped, leaving 7. Message 4 has empty text but is kept because it
  // has attachments.
  EXPECT_EQ(s.conversations, 3);
  EXPECT_EQ(s.messages, 7);  // the reaction and the empty message are left out
  // Message 4's four attachments give 3 saved and gone.jpg missing; chat 3's image0.jpeg makes 4
  // saved.
  EXPECT_EQ(s.attachments_saved, 4);
  EXPECT_EQ(s.attachments_missing, 1);

  // Titles: lookup names for a one-to-one chat; the clashing "family" gets a "_".
  ASSERT_TRUE(fs::exists(out / "conversations" / "Anna Smith.html"));
  ASSERT_TRUE(fs::exists(out / "conversations" / "Family.html"));
  // "family" clashes with "Family" when case is ignored, so the later chat gets a trailing "_".
  ASSERT_TRUE(fs::exists(out / "conversations" / "family_.html"));

  std::string one = slurp(out / "conversations" / "Anna Smith.html");
  EXPECT_EQ(one.find("<script>alert"), std::string::npos);
  EXPECT_NE(one.find("Hello &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(count_of(one, "class=\"who\""), 0);  // one-to-one: no sender names
  // Message 2 is from me and has service SMS, so it gets the classes "m me sms".
  EXPECT_NE(one.find("class=\"m me sms\">Reply"), std::string::npos);
  // The nanosecond date of "Reply" falls on the same day as the second-based first message.
  EXPECT_EQ(count_of(one, "class=\"day\""), 2);

  std::string group = slurp(out / "conversations" / "Family.html");
  // Messages 5 and 6 come from handles and get a sender line. Message 7 is from me and gets none.
  EXPECT_EQ(count_of(group, "class=\"who\""), 2);  // incoming only
  EXPECT_NE(group.find("<div class=\"who\">Anna Smith</div>"), std::string::npos);
  // Handle 2 matches no contact and is shown as its raw id.
  EXPECT_NE(group.find("<div class=\"who\">+15550100</div>"), std::string::npos);
  EXPECT_EQ(group.find("<div class=\"who\">Me</div>"), std::string::npos);
}

TEST(MessagesPages, AttachmentsHeicLinkedImagesInlineMissingMarked) {
  SmsFixture f;
  fs::path out = f.dir / "out";
  f.run(out);
  std::string one = slurp(out / "conversations" / "Anna Smith.html");
  fs::path media = out / "conversations" / "media" / "Anna Smith";
  // Saved names take a prefix from the attachment's position within its message: 1_, 2_, 3_.
  EXPECT_EQ(slurp(media / "1_IMG_0001.HEIC"), "heic-bytes");
  EXPECT_EQ(slurp(media / "2_image0.jpeg"), "jpeg-one");
  EXPECT_EQ(slurp(media / "3_clip.mov"), "mov");
  // The HEIC file gets only a link, never an inline <img>. The space in the folder name is
  // percent-encoded in the URL.
  EXPECT_NE(one.find("<a href=\"media/Anna%20Smith/1_IMG_0001.HEIC\">IMG_0001.HEIC</a>"), std::string::npos);
  EXPECT_EQ(one.find("<img loading=\"lazy\" src=\"media/Anna%20Smith/1_IMG_0001.HEIC\""), std::string::npos);
  EXPECT_NE(one.find("<img loading=\"lazy\" src=\"media/Anna%20Smith/2_image0.jpeg\""), std::string::npos);
  // clip.mov has a NULL transfer_name, so its name comes from the last part of the stored filename
  // path.
  EXPECT_NE(one.find("<video controls preload=\"none\" src=\"media/Anna%20Smith/3_clip.mov\">"), std::string::npos);
  EXPECT_NE(one.find("<em>[gone.jpg - not in backup]</em>"), std::string::npos);
  // Another chat's image0.jpeg lands in its own folder, never over this one.
  EXPECT_EQ(slurp(out / "conversations" / "media" / "family_" / "1_image0.jpeg"), "jpeg-two");

  std::string csv = slurp(out / "messages.csv");
  EXPECT_NE(csv.find("Anna Smith,") , std::string::npos);
  // The CSV lists all four names, the missing one included, joined with "; " and followed by the
  // service.
  EXPECT_NE(csv.find(",IMG_0001.HEIC; image0.jpeg; clip.mov; gone.jpg,iMessage\r\n"), std::string::npos);
}

// Attachment 2 belongs to both message 4 and message 10. Only it and attachment 6 are put, so
// message 4's IMG_0001 and clip.mov are missing.
TEST(MessagesPages, SameNamedAttachmentsOfOneMessageListAreKeptApart) {
  TempDir dir("dup");
  fs::path db = dir / "sms.db";
  testing::make_db(db, std::string(SMS_SQL) +
                           "INSERT INTO message VALUES(10,'two pictures',600100000000000000,0,1,NULL,0,1,'iMessage');"
                           "INSERT INTO chat_message_join VALUES(1,10);"
                           "INSERT INTO attachment VALUES(6,'~/Library/SMS/Attachments/bb/X/2_image0.jpeg','image/jpeg',NULL);"
                           "INSERT INTO message_attachment_join VALUES(10,2),(10,6);");
  testing::FolderFiles files(dir / "phone");
  files.put("MediaDomain", "Library/SMS/Attachments/aa/02/B/image0.jpeg", "first");
  files.put("MediaDomain", "Library/SMS/Attachments/bb/X/2_image0.jpeg", "second");
  // Message 10's first file is "1_image0.jpeg" and its second would be "2_2_image0.jpeg";
  // message 4 stores "2_image0.jpeg" only when that file exists in the folder.
  fs::path out = dir / "out";
  fs::create_directories(out);
  write_messages_export(read_messages(db), ContactLookup(), files, out, {});
  std::set<std::string> contents;
  // With no contacts, the chat is named by its handle with the '+' turned into '_', for example
  // "_44 7700 900123". The set shows that neither file's bytes were overwritten.
  for (const auto& e : fs::directory_iterator(out / "conversations" / "media" / "_44 7700 900123"))
    contents.insert(slurp(e.path()));
  EXPECT_TRUE(contents.count("first"));
  EXPECT_TRUE(contents.count("second"));
}

TEST(MessagesPages, NoAttachmentsAndChatFilter) {
  SmsFixture f;
  fs::path out = f.dir / "plain";
  MessagesOptions options;
  options.no_attachments = true;
  // Only chats 1 and 3 are written. Chat 1 keeps messages 1, 2 and 4 and chat 3 keeps message 8,
  // which makes 4 messages.
  options.only = std::set<std::int64_t>{1, 3};
  auto s = f.run(out, options);
  EXPECT_EQ(s.conversations, 2);
  EXPECT_EQ(s.messages, 4);
  EXPECT_EQ(s.attachments_saved + s.attachments_missing, 0);
  EXPECT_FALSE(fs::exists(out / "conversations" / "media"));
  EXPECT_FALSE(fs::exists(out / "conversations" / "Family.html"));
  std::string one = slurp(out / "conversations" / "Anna Smith.html");
  // With no_attachments set, attachments appear only as their names in brackets, and no media
  // folder is made.
  EXPECT_NE(one.find("<em>[IMG_0001.HEIC]</em>"), std::string::npos);
  EXPECT_NE(one.find("<em>[clip.mov]</em>"), std::string::npos);
  std::string csv = slurp(out / "messages.csv");
  EXPECT_EQ(csv.find("Group hi"), std::string::npos);
  std::string index = slurp(out / "index.html");
  EXPECT_EQ(index.find("Family.html"), std::string::npos);
  // Newest first: Anna's chat (last message a day later) above family_.
  EXPECT_LT(index.find("Anna%20Smith.html"), index.find("family_.html"));
}

// Enough conversations to be written in several batches on several threads: the CSV holds
// each conversation's rows together, in the conversations' order and each in its messages'
// order; equal names get their "_" in that same order; every page and every attachment is
// written once.
TEST(MessagesPages, ManyConversationsWrittenTogetherKeepTheirOrder) {
  TempDir dir("many-chats");
  fs::path db = dir / "sms.db";
  testing::FolderFiles files{dir / "phone"};
  // The schema has only the columns this test needs.
  std::string sql =
      "CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT);"
      "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER);"
      "CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);"
      "CREATE TABLE attachment(ROWID INTEGER PRIMARY KEY, filename TEXT, mime_type TEXT, transfer_name TEXT);"
      "CREATE TABLE message_attachment_join(message_id INTEGER, attachment_id INTEGER);"
      // 300 chats, every third one named "Shop" so that their pages need "_", "__", ...
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<300) "
      "INSERT INTO chat SELECT i, 'c' || i, CASE WHEN i % 3 = 0 THEN 'Shop' ELSE 'Chat ' || i END FROM k;"
      // 12 messages each; chat i's first message is at minute i, so they come in order.
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<3599) "
      "INSERT INTO message SELECT i + 1, 'chat ' || (1 + i % 300) || ' says ' || (i / 300), "
      "  600000000 + (i % 300) * 60 + (i / 300) * 100000, i % 2 FROM k;"
      "INSERT INTO chat_message_join SELECT 1 + (ROWID - 1) % 300, ROWID FROM message;"
      "INSERT INTO attachment SELECT ROWID, '~/Library/SMS/Attachments/x/' || ROWID || '/image0.jpeg', 'image/jpeg',"
      "  'image0.jpeg' FROM chat;"
      "INSERT INTO message_attachment_join SELECT ROWID + 300, ROWID FROM attachment;";
  testing::make_db(db, sql);
  // Each picture has its own bytes, so a file written over another would show up.
  for (int c = 1; c <= 300; ++c)
    files.put("MediaDomain", "Library/SMS/Attachments/x/" + std::to_string(c) + "/image0.jpeg", "picture " + std::to_string(c));
  fs::path out = dir / "out";
  fs::create_directories(out);
  // With an empty lookup, each page takes its title from display_name.
  auto s = write_messages_export(read_messages(db), ContactLookup(), files, out, {});
  EXPECT_EQ(s.conversations, 300);
  // 300 chats times 12 messages gives 3600.
  EXPECT_EQ(s.messages, 3600);
  EXPECT_EQ(s.attachments_saved, 300);
  // The CSV, after its header: chat by chat, message by message.
  std::vector<std::string> want;
  for (int c = 1; c <= 300; ++c)
    for (int m = 0; m < 12; ++m) want.push_back("chat " + std::to_string(c) + " says " + std::to_string(m));
  std::vector<std::string> got;
  const std::string csv = slurp(out / "messages.csv");
  // The regex picks out the message texts wherever they sit in a CSV row.
  static const std::regex says("chat \\d+ says \\d+");
  for (auto it = std::sregex_iterator(csv.begin(), csv.end(), says); it != std::sregex_iterator(); ++it)
    got.push_back(it->str());
  EXPECT_TRUE(got == want) << "rows out of order; first row " << (got.empty() ? "" : got[0]);
  // "Shop" of chat 3 keeps its name, chat 6's is "Shop_", chat 300's has 99 of them.
  for (int c = 3, n = 0; c <= 300; c += 3, ++n) {
    const fs::path page = out / "conversations" / ("Shop" + std::string(static_cast<std::size_t>(n), '_') + ".html");
    ASSERT_TRUE(fs::exists(page)) << page;
    EXPECT_NE(slurp(page).find("chat " + std::to_string(c) + " says 0<"), std::string::npos) << page;
  }
  std::size_t pages = 0, media = 0;
  // Only regular files directly in conversations are counted. 300 pages means no clashing name
  // overwrote another page.
  for (const auto& e : fs::directory_iterator(out / "conversations")) pages += e.is_regular_file();
  for (const auto& e : fs::recursive_directory_iterator(out / "conversations" / "media")) media += e.is_regular_file();
  EXPECT_EQ(pages, 300u);
  EXPECT_EQ(media, 300u);
  // 299 is not a multiple of 3, so its folder is "Chat 299". The picture is its message's only
  // attachment, so the prefix is 1_.
  EXPECT_EQ(slurp(out / "conversations" / "media" / "Chat 299" / "1_image0.jpeg"), "picture 299");
}

// ChatStorage.sqlite of a phone with a group, a one-to-one chat and every media kind.
const char* WA_SQL = R"SQL(
CREATE TABLE ZWACHATSESSION(Z_PK INTEGER PRIMARY KEY, ZCONTACTJID TEXT, ZPARTNERNAME TEXT, ZSESSIONTYPE INTEGER);
CREATE TABLE ZWAGROUPMEMBER(Z_PK INTEGER PRIMARY KEY, ZMEMBERJID TEXT, ZCONTACTNAME TEXT, ZFIRSTNAME TEXT);
CREATE TABLE ZWAMEDIAITEM(Z_PK INTEGER PRIMARY KEY, ZMESSAGE INTEGER, ZMEDIALOCALPATH TEXT, ZTITLE TEXT);
CREATE TABLE ZWAMESSAGE(Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZISFROMME INTEGER, ZFROMJID TEXT, ZTEXT TEXT,
  ZMESSAGEDATE REAL, ZMESSAGETYPE INTEGER, ZGROUPMEMBER INTEGER);
INSERT INTO ZWACHATSESSION VALUES(1,'120363023356659014@g.us','Football <b>club</b>',1),
  (2,'447700900123@s.whatsapp.net',NULL,0),(3,'15550199@s.whatsapp.net',NULL,0);
INSERT INTO ZWAGROUPMEMBER VALUES(1,'447700900123@s.whatsapp.net','Stored Anna',NULL),(2,'4915100000@s.whatsapp.net','Jens',NULL);
INSERT INTO ZWAMESSAGE VALUES
 (1,1,0,'120363023356659014@g.us','Kick-off at 7',600000000,0,1),
 (2,1,0,'120363023356659014@g.us','Bring water',600000100,0,2),
 (3,1,1,NULL,'On my way',600000200,0,NULL),
 (4,1,0,NULL,'joined',600000250,6,NULL),
 (5,2,0,'447700900123@s.whatsapp.net',NULL,600000300,3,NULL),
 (6,2,0,'447700900123@s.whatsapp.net',NULL,600000400,5,NULL),
 (7,2,0,'447700900123@s.whatsapp.net',NULL,600000500,0,NULL),
 (8,2,1,NULL,NULL,600000600,1,NULL),
 (9,2,1,NULL,NULL,600000700,8,NULL),
 (10,2,0,'447700900123@s.whatsapp.net',NULL,600000800,2,NULL),
 (11,3,0,'15550199@s.whatsapp.net','Hi from an unknown number',600000900,0,NULL);
INSERT INTO ZWAMEDIAITEM VALUES
 (1,5,'/Media/447700900123@s.whatsapp.net/a/b/voice.opus',NULL),
 (2,8,'Media/447700900123@s.whatsapp.net/c/d/photo.jpg',NULL),
 (3,9,'Media/447700900123@s.whatsapp.net/e/f/invoice.pdf','Invoice <March>.pdf'),
 (4,10,'Media/447700900123@s.whatsapp.net/g/h/not-downloaded.mp4',NULL);
)SQL";

TEST(WhatsAppPages, SendersMediaKindsAndLabels) {
  TempDir dir("wa");
  fs::path db = dir / "ChatStorage.sqlite";
  testing::make_db(db, WA_SQL);
  // The files sit under Message/ inside the app's domain. The stored paths start with "Media/", or
  // with "/Media/" for voice.opus, and both forms must resolve. not-downloaded.mp4 is left out so
  // that it counts as missing.
  std::string domain(WA_APPS[0].domain);
  testing::FolderFiles files(dir / "phone");
  files.put(domain, "Message/Media/447700900123@s.whatsapp.net/a/b/voice.opus", "opus");
  files.put(domain, "Message/Media/447700900123@s.whatsapp.net/c/d/photo.jpg", "jpg");
  files.put(domain, "Message/Media/447700900123@s.whatsapp.net/e/f/invoice.pdf", "pdf");
  Contact anna;
  anna.display = "Anna Smith";
  anna.phones = {{"", "07700 900123"}};
  fs::path out = dir / "out";
  fs::create_directories(out);  // the tool makes its result folder; the writer only fills it
  auto s = write_whatsapp_app(read_whatsapp(db), WA_APPS[0].name, domain, files, out, contact_lookup({anna}), false,
                              std::nullopt);
  // Message 4 (type 6) and message 7 (type 0 with no text and no media item) are dropped from the
  // 11 rows, leaving 9. Media items 1 to 3 are saved and item 4 is missing.
  EXPECT_EQ(s.chats, 3);
  EXPECT_EQ(s.messages, 9);  // the group event and the empty type-0 message are not exported
  EXPECT_EQ(s.media_saved, 3);
  EXPECT_EQ(s.media_missing, 1);
  EXPECT_EQ(s.folder, out / "WhatsApp");

  // The markup characters in the group's name become "_" in the file name, while the heading shows
  // the name escaped.
  std::string group = slurp(out / "WhatsApp" / "chats" / "Football _b_club_b_.html");
  EXPECT_NE(group.find("<h1>Football &lt;b&gt;club&lt;/b&gt;</h1>"), std::string::npos);
  // Member 1 has Anna's number, so her contact name replaces the stored "Stored Anna". Message 3
  // is from me and gets no sender line, which leaves 2.
  EXPECT_NE(group.find("<div class=\"who\">Anna Smith</div>"), std::string::npos);  // contact name wins
  EXPECT_NE(group.find("<div class=\"who\">Jens</div>"), std::string::npos);        // stored member name
  EXPECT_EQ(count_of(group, "class=\"who\""), 2);

  // A one-to-one chat without a partner name is titled by the contact's name.
  std::string chat = slurp(out / "WhatsApp" / "chats" / "Anna Smith.html");
  EXPECT_EQ(count_of(chat, "class=\"who\""), 0);
  // Message 5's media is shown as a labelled link followed by an audio player.
  EXPECT_NE(chat.find("🎤 <a href=\"media/Anna%20Smith/voice.opus\">Voice note</a><audio controls preload=\"none\" "
                      "src=\"media/Anna%20Smith/voice.opus\"></audio>"),
            std::string::npos);
  EXPECT_NE(chat.find("<em>[Location]</em>"), std::string::npos);
  EXPECT_NE(chat.find("<div class=\"m me\"><img loading=\"lazy\" src=\"media/Anna%20Smith/photo.jpg\""),
            std::string::npos);
  // The document's link text is its escaped ZTITLE, not the stored file name.
  EXPECT_NE(chat.find("📎 <a href=\"media/Anna%20Smith/invoice.pdf\">Invoice &lt;March&gt;.pdf</a>"),
            std::string::npos);
  EXPECT_NE(chat.find("<em>[Video - not in backup]</em>"), std::string::npos);
  EXPECT_EQ(slurp(out / "WhatsApp" / "chats" / "media" / "Anna Smith" / "voice.opus"), "opus");
  // The unknown number keeps its "+" phone form as the title.
  EXPECT_NE(slurp(out / "WhatsApp" / "chats" / "_15550199.html").find("<h1>+15550199</h1>"), std::string::npos);

  std::string index = slurp(out / "WhatsApp" / "index.html");
  EXPECT_NE(index.find("Football &lt;b&gt;club&lt;/b&gt;</a> 👥"), std::string::npos);
  // Session 3's last message is at 600000900, later than session 2's at 600000800, so it is listed
  // first.
  EXPECT_LT(index.find("_15550199.html"), index.find("Anna%20Smith.html"));  // newest first
  std::string csv = slurp(out / "WhatsApp" / "whatsapp.csv");
  // In the voice note's CSV row, the text field is empty between the sender and the file name, and
  // the media kind comes last.
  EXPECT_NE(csv.find(",Anna Smith,,voice.opus,Voice note\r\n"), std::string::npos);
}

TEST(WhatsAppPages, NoAttachmentsAndChatFilter) {
  TempDir dir("wa");
  fs::path db = dir / "ChatStorage.sqlite";
  testing::make_db(db, WA_SQL);
  testing::FolderFiles files(dir / "phone");
  fs::path out = dir / "out";
  fs::create_directories(out);
  auto s = write_whatsapp_app(read_whatsapp(db), WA_APPS[1].name, WA_APPS[1].domain, files, out, ContactLookup(),
                              true, std::set<std::int64_t>{2});
  EXPECT_EQ(s.chats, 1);
  // Of session 2's six messages, message 7 has no text and no media item, so 5 remain.
  EXPECT_EQ(s.messages, 5);
  EXPECT_EQ(s.media_saved + s.media_missing, 0);
  // The Business app gets its own folder next to where the WhatsApp one would be.
  fs::path app = out / "WhatsApp_Business";
  EXPECT_FALSE(fs::exists(app / "chats" / "media"));
  // Without a contact, the stored partner JID's phone form names the chat.
  std::string chat = slurp(app / "chats" / "_447700900123.html");
  EXPECT_NE(chat.find("<h1>+447700900123</h1>"), std::string::npos);
  // With attachments off, each media message shows its kind and the file name taken from the local
  // path.
  EXPECT_NE(chat.find("<em>[Voice note: voice.opus]</em>"), std::string::npos);
  EXPECT_NE(chat.find("<em>[Document: invoice.pdf]</em>"), std::string::npos);
  EXPECT_NE(chat.find("WhatsApp Business · 5 messages · "), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::exports
