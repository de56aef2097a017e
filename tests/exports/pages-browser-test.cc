// The exported pages in a real browser (headless Chromium): screenshots of a conversation
// and an index kept for people to look at, and text from the backup that looks like
// markup shown as text, never run.
#include <gtest/gtest.h>

#include "backupdata/messages-export.h"
#include "backupdata/whatsapp-export.h"
#include "core/process.h"
#include "tests/exports/export-fixtures.h"
#include "tests/support/test-support.h"

namespace kelvarn::exports {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A phone whose messages carry markup, written by people or by someone trying it on.
const char* HOSTILE_SQL = R"SQL(
CREATE TABLE handle(ROWID INTEGER PRIMARY KEY, id TEXT);
CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT, service_name TEXT);
CREATE TABLE chat_handle_join(chat_id INTEGER, handle_id INTEGER);
CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER, service TEXT);
CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);
CREATE TABLE attachment(ROWID INTEGER PRIMARY KEY, filename TEXT, mime_type TEXT, transfer_name TEXT);
CREATE TABLE message_attachment_join(message_id INTEGER, attachment_id INTEGER);
INSERT INTO handle VALUES(1,'+447700900123'),(2,'<b>x</b>@example.org');
INSERT INTO chat VALUES(1,'chat1','<img src=x onerror="document.title=''p''+''wned''">Team','iMessage');
INSERT INTO chat_handle_join VALUES(1,1),(1,2);
INSERT INTO message VALUES
 (1,'<script>document.title="p"+"wned";document.body.innerHTML=""</script>',700000000,0,1,'iMessage'),
 (2,'Seen it, on my way.
See you at 6 & bring the "good" cable',700000100,1,0,'iMessage'),
 (3,'</div></main><h1>fake header</h1>',700000200,0,2,'iMessage'),
 (4,'Here is the picture',700000300,1,0,'SMS'),
 (5,'A long message that goes on for a while so that the bubble has to wrap over several lines of the page, the way real conversations about repairs, pick-up times and prices usually do.',700090000,0,1,'iMessage');
INSERT INTO chat_message_join VALUES(1,1),(1,2),(1,3),(1,4),(1,5);
INSERT INTO attachment VALUES(1,'~/Library/SMS/Attachments/aa/logo.png','image/png','logo.png');
INSERT INTO message_attachment_join VALUES(4,1);
)SQL";

TEST(PagesInBrowser, TextFromTheBackupIsShownNotRun) {
  if (!fs::exists(testing::CHROMIUM)) GTEST_SKIP() << "no Chromium at " << testing::CHROMIUM;
  TempDir dir("browser");
  testing::make_db(dir / "sms.db", HOSTILE_SQL);
  testing::FolderFiles files(dir / "phone");
  files.put("MediaDomain", "Library/SMS/Attachments/aa/logo.png",
            testing::slurp(testing::source_dir() / "launcher" / "assets" / "logo.png"));
  fs::path out = dir / "out";
  fs::create_directories(out);
  MessagesOptions options;
  options.exported = local_now();
  auto s = write_messages_export(read_messages(dir / "sms.db"), ContactLookup(), files, out, options);
  ASSERT_EQ(s.conversations, 1);
  ASSERT_EQ(s.attachments_saved, 1);
  fs::path page;
  for (const auto& e : fs::directory_iterator(out / "conversations"))
    if (e.path().extension() == ".html") page = e.path();

  auto dom = testing::chromium(page, "--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.output;
  EXPECT_EQ(dom.output.find("pwned"), std::string::npos);
  EXPECT_NE(dom.output.find("&lt;script&gt;document.title=\"p\"+\"wned\""), std::string::npos) << dom.output;
  EXPECT_NE(dom.output.find("&lt;/div&gt;&lt;/main&gt;&lt;h1&gt;fake header&lt;/h1&gt;"), std::string::npos);
  EXPECT_EQ(dom.output.find("<h1>fake header</h1>"), std::string::npos);
  EXPECT_NE(dom.output.find("<div class=\"who\">&lt;b&gt;x&lt;/b&gt;@example.org</div>"), std::string::npos);
  testing::screenshot(page, "exports-escaped-conversation.png");
  testing::screenshot(out / "index.html", "exports-escaped-index.png");
}

}  // namespace
}  // namespace kelvarn::exports
