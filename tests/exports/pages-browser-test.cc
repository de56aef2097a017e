// The exported pages in a real browser (headless Chromium): screenshots of a conversation
// and an index kept for people to look at, and text from the backup that looks like
// markup shown as text, never run.
#include <gtest/gtest.h>

#include <regex>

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

// Exports a one-chat database whose chat name, sender address and messages hold markup. It opens
// the conversation page in headless Chromium, checks in the rendered DOM that each piece came out
// as escaped text, then keeps screenshots of the page and the index.
TEST(PagesInBrowser, TextFromTheBackupIsShownNotRun) {
  // Without the browser binary the test is skipped rather than failed.
  if (!fs::exists(testing::CHROMIUM)) GTEST_SKIP() << "no Chromium at " << testing::CHROMIUM;
  TempDir dir("browser");
  testing::make_db(dir / "sms.db", HOSTILE_SQL);
  testing::FolderFiles files(dir / "phone");
  // The bytes are filed under the path the attachment row names, without its leading ~/, so the
  // export can find and copy them; the attachments_saved check below depends on this.
  files.put("MediaDomain", "Library/SMS/Attachments/aa/logo.png",
            testing::slurp(testing::source_dir() / "launcher" / "assets" / "logo.png"));
  fs::path out = dir / "out";
  fs::create_directories(out);
  MessagesOptions options;
  options.exported = local_now();
  // The sender check below expects the handle itself on the page, markup included, so names here
  // come from the stored handles.
  auto s = write_messages_export(read_messages(dir / "sms.db"), ContactLookup(), files, out, options);
  ASSERT_EQ(s.conversations, 1);
  ASSERT_EQ(s.attachments_saved, 1);
  fs::path page;
  // Keeps the last .html found; with the single conversation asserted above, that is its page.
  for (const auto& e : fs::directory_iterator(out / "conversations"))
    if (e.path().extension() == ".html") page = e.path();

  // --dump-dom prints the DOM after the page's scripts and handlers have had their chance to run,
  // so markup that was executed or parsed as elements would show in it.
  auto dom = testing::chromium(page, "--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.output;
  // Both payloads split the word as "p"+"wned", so it appears whole only if the script or the
  // onerror handler ran and set the title.
  EXPECT_EQ(dom.output.find("pwned"), std::string::npos);
  // The script must still be there, as escaped characters in a text node rather than as a script
  // element.
  EXPECT_NE(dom.output.find("&lt;script&gt;document.title=\"p\"+\"wned\""), std::string::npos) << dom.output;
  EXPECT_NE(dom.output.find("&lt;/div&gt;&lt;/main&gt;&lt;h1&gt;fake header&lt;/h1&gt;"), std::string::npos);
  // The fake closing tags must not have ended the bubble: no real h1 with that text may exist.
  EXPECT_EQ(dom.output.find("<h1>fake header</h1>"), std::string::npos);
  // The sender line shows the handle, angle brackets included, as text inside the who element.
  EXPECT_NE(dom.output.find("<div class=\"who\">&lt;b&gt;x&lt;/b&gt;@example.org</div>"), std::string::npos);
  // The screenshots are written for people to look at; nothing is compared against them here.
  testing::screenshot(page, "exports-escaped-conversation.png");
  testing::screenshot(out / "index.html", "exports-escaped-index.png");
}

// A machine whose default interface font is the colour-emoji font (fontconfig's choice
// when it knows no better): the pages must still draw their text, digits and spaces
// included, from a text font.
const char* EMOJI_DEFAULT_FONTS = R"XML(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts</dir>
  <cachedir>CACHE</cachedir>
  <alias><family>sans-serif</family><prefer><family>Noto Color Emoji</family></prefer></alias>
  <alias><family>serif</family><prefer><family>Noto Color Emoji</family></prefer></alias>
</fontconfig>
)XML";

// Both messages start with the same words, digits, colon and spaces included, and the second adds
// emoji after them, so the measuring script can compare the width of that shared prefix across the
// two bubbles.
const char* DIGITS_SQL = R"SQL(
CREATE TABLE handle(ROWID INTEGER PRIMARY KEY, id TEXT);
CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT, service_name TEXT);
CREATE TABLE chat_handle_join(chat_id INTEGER, handle_id INTEGER);
CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER, service TEXT);
CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);
INSERT INTO handle VALUES(1,'+447700900123');
INSERT INTO chat VALUES(1,'chat1','Shop','iMessage');
INSERT INTO chat_handle_join VALUES(1,1);
INSERT INTO message VALUES
 (1,'Table 12 at 14:30 or 07700 900123',700000000,0,1,'iMessage'),
 (2,'Table 12 at 14:30 or 07700 900123 😀👍',700000100,1,0,'iMessage');
INSERT INTO chat_message_join VALUES(1,1),(1,2);
)SQL";

// Measures, in the page itself, the width of the same words in the bubble without emoji,
// in the bubble with emoji, and set in the page's text fonts alone (its font list without
// the generic names and the emoji fonts).
const char* MEASURE_SCRIPT = R"JS(<script>
(function () {
  const bubbles = Array.from(document.querySelectorAll('.m'));
  const words = 'Table 12 at 14:30 or 07700 900123';
  const width = (el) => {
    const node = el.firstChild;
    const r = document.createRange();
    r.setStart(node, 0);
    r.setEnd(node, words.length);
    return r.getBoundingClientRect().width;
  };
  const families = getComputedStyle(bubbles[0]).fontFamily.split(',').map((f) => f.trim())
    .filter((f) => !/emoji/i.test(f) && !/^(sans-serif|serif|system-ui|monospace)$/.test(f));
  const probe = document.createElement('span');
  probe.style.fontFamily = families.join(',');
  probe.textContent = words;
  bubbles[0].parentNode.appendChild(probe);
  const out = document.createElement('pre');
  out.id = 'widths';
  out.textContent = 'W ' + [width(bubbles[0]), width(bubbles[1]), probe.getBoundingClientRect().width].map((w) => w.toFixed(2)).join(' ') + ' W';
  document.body.appendChild(out);
})();
</script>)JS";

// Runs the measured page twice: once with the machine's own fonts, and once with a fontconfig file
// that prefers the colour-emoji font for sans-serif and serif. The words must have the same width
// with or without emoji, and the same width as in the page's text fonts alone.
TEST(PagesInBrowser, TextNeverComesFromTheEmojiFont) {
  if (!fs::exists(testing::CHROMIUM)) GTEST_SKIP() << "no Chromium at " << testing::CHROMIUM;
  TempDir dir("fonts");
  testing::make_db(dir / "sms.db", DIGITS_SQL);
  testing::FolderFiles files(dir / "phone");
  fs::path out = dir / "out";
  fs::create_directories(out);
  MessagesOptions options;
  options.exported = local_now();
  ASSERT_EQ(write_messages_export(read_messages(dir / "sms.db"), ContactLookup(), files, out, options).conversations, 1);
  fs::path page;
  for (const auto& e : fs::directory_iterator(out / "conversations"))
    if (e.path().extension() == ".html") page = e.path();
  // The page is copied, not edited in place, so the screenshot at the end shows the export as
  // written.
  std::string html = testing::slurp(page);
  // The script goes before the last </body> so it runs once the bubbles exist; it reads the first
  // two .m elements, which are the two messages in their order.
  html.insert(html.rfind("</body>"), MEASURE_SCRIPT);
  fs::path measured = dir / "measured.html";
  testing::write_text(measured, html);

  std::string config = EMOJI_DEFAULT_FONTS;
  // CACHE, five characters, becomes a cache directory inside the temporary folder, so the font
  // cache built for this run stays there.
  config.replace(config.find("CACHE"), 5, (dir / "font-cache").string());
  testing::write_text(dir / "fonts.conf", config);
  // false runs without a fontconfig file of its own, true with the emoji-preferring one; both must
  // pass the same two width checks.
  for (bool emoji_default : {false, true}) {
    // A fresh profile each time, so the two runs share no browser state.
    TempDir profile("chromium");
    ChildOptions opt;
    if (emoji_default) opt.env["FONTCONFIG_FILE"] = (dir / "fonts.conf").string();
    RunResult dom = run_capture({testing::CHROMIUM.string(), "--headless", "--no-sandbox", "--disable-gpu",
                                 "--disable-background-networking", "--no-first-run",
                                 "--user-data-dir=" + profile.path().string(), "--dump-dom",
                                 "--window-size=1200,900", "file://" + measured.string()},
                                opt);
    ASSERT_EQ(dom.status, 0) << dom.output;
    std::smatch m;
    // The script writes "W plain emoji text W" into a pre element; the W markers tie the match to
    // that line of the dumped DOM.
    ASSERT_TRUE(std::regex_search(dom.output, m, std::regex(R"(W ([\d.]+) ([\d.]+) ([\d.]+) W)"))) << dom.output;
    // For example, W 301.25 301.25 301.40 W passes both checks: the differences are 0 and 0.15,
    // each within 0.5.
    const double plain = std::stod(m[1].str()), with_emoji = std::stod(m[2].str()), text_font = std::stod(m[3].str());
    // Half a pixel of tolerance; a larger gap between the two bubbles' prefixes fails.
    EXPECT_NEAR(with_emoji, plain, 0.5) << "emoji in a message change how its words are drawn";
    EXPECT_NEAR(plain, text_font, 0.5) << (emoji_default ? "with the emoji font as the default font" : "")
                                       << ": digits or spaces came from another font than the text";
  }
  // The screenshot is taken of the exported page, without the measuring script.
  testing::screenshot(page, "exports-digits-and-emoji.png");
}

}  // namespace
}  // namespace kelvarn::exports
