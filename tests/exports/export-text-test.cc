// Small pieces the exports are built from: file-name cleaning, escaping, CSV fields, the
// archived message body, Apple time, phone keys, JIDs and attachment paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "backupdata/attributed-body.h"
#include "backupdata/csv-writer.h"
#include "backupdata/export-text.h"
#include "backupdata/messages-export.h"
#include "backupdata/whatsapp-export.h"
#include "tests/exports/export-fixtures.h"
#include "tests/support/test-support.h"

namespace kelvarn::exports {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

TEST(Safe, CleansTitlesIntoFileNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Alice & Bob", "Alice _ Bob"},
      {"a/b\\c:d", "a_b_c_d"},
      {"  Family  ", "Family"},
      {"José Ñúñez", "José Ñúñez"},
      {"Мама", "Мама"},
      {"😀😀 party", "_ party"},
      {"", "chat"},
      {"///", "_"},
      {"..", "chat"},
      {".", "chat"},
      {"file-name.v2_x", "file-name.v2_x"},
      {std::string(70, 'x'), std::string(60, 'x')},
      {std::string(59, 'x') + " y", std::string(59, 'x')},
  };
  // Streaming c.in names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(safe(c.in), c.out) << c.in;
}

// html_escape must cover all five of < > " & and the single quote, and the single quote becomes
// &#x27;.
TEST(Escape, HtmlAndUrl) {
  EXPECT_EQ(html_escape("<script>alert(\"x\")</script> & 'y'"),
            "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#x27;y&#x27;");
  // url_path percent-encodes the space and '#' but keeps '/' as the separator.
  EXPECT_EQ(url_path("media/Anna Maria/1_a b#.jpg"), "media/Anna%20Maria/1_a%20b%23.jpg");
  // Non-ASCII is encoded byte by byte from its UTF-8 form, so é (C3 A9) becomes %C3%A9.
  EXPECT_EQ(url_path("media/José"), "media/Jos%C3%A9");
}

// csv_field quotes a field only when it holds a comma, a double quote, LF or CR, and doubles any
// inner quote. An empty field stays empty, not "".
TEST(Csv, QuotesOnlyWhereNeededAndEndsRowsWithCrLf) {
  struct Case {
    std::string in, out;
  } cases[] = {{"plain", "plain"},           {"a,b", "\"a,b\""},           {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"two\nlines", "\"two\nlines\""}, {"cr\rhere", "\"cr\rhere\""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;

  // CsvWriter output starts with the UTF-8 byte order mark, then the header row, and ends each row
  // with CR LF, quoting fields the same way csv_field does.
  TempDir dir("csv");
  {
    CsvWriter csv(dir / "x.csv", {"A", "B"});
    csv.row({"1", "x,y"});
    // close() writes the file out before the inner scope ends, so the read below sees the finished
    // file.
    csv.close();
  }
  EXPECT_EQ(testing::slurp(dir / "x.csv"), "\xEF\xBB\xBF" "A,B\r\n1,\"x,y\"\r\n");
}

// A test blob whose length field follows the size of text: below 0x81 one byte, up to 0xFFFF a
// 0x81 marker and two bytes low first, beyond that 0x82 and four bytes low first. For example 200
// gives 81 C8 00, and 70000 (0x11170) gives 82 70 11 01 00. The byte count passed to the
// constructor keeps the prefix's embedded NUL bytes, which a plain C string would stop at.
std::string archived(const std::string& text) {
  // The bytes around the string as Messages archives them: class name, then "+", then
  // the length in one of its three forms.
  std::string blob = std::string("\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00"
                                 "\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01",
                                 70);
  blob += '+';
  if (text.size() < 0x81) {
    blob += static_cast<char>(text.size());
  } else if (text.size() <= 0xFFFF) {
    blob += '\x81';
    blob += static_cast<char>(text.size() & 0xFF);
    blob += static_cast<char>(text.size() >> 8);
  } else {
    blob += '\x82';
    for (int k = 0; k < 4; ++k) blob += static_cast<char>((text.size() >> (8 * k)) & 0xFF);
  }
  return blob + text + "\x86\x84\x02iI\x01";
}

TEST(AttributedBody, ReadsAllThreeLengthForms) {
  // 5 and 127 take the one-byte length, 200 the two-byte form, 70000 the four-byte form. Marking
  // the first and last characters with S and E shows that no byte is lost or shifted at either
  // end.
  for (std::size_t n : {5u, 127u, 200u, 70000u}) {
    std::string text(n, 'a');
    text[0] = 'S';
    text[n - 1] = 'E';
    EXPECT_EQ(decode_attributed_body(archived(text)), text) << n;
  }
  // The length counts UTF-8 bytes, not characters, so multi-byte text must come back whole.
  EXPECT_EQ(decode_attributed_body(archived("Grüße 👋")), "Grüße 👋");
  // With no class name to find, the decoder gives nullopt rather than an empty string.
  EXPECT_EQ(decode_attributed_body(""), std::nullopt);
  EXPECT_EQ(decode_attributed_body("no class name here"), std::nullopt);
  // A blob cut short gives what is there, not a read past its end.
  std::string cut = archived(std::string(200, 'b'));
  // The trailer is 6 bytes, so cutting 150 removes it and 144 text bytes, leaving 56 of the 200
  // declared 'b's.
  cut.resize(cut.size() - 150);
  auto partial = decode_attributed_body(cut);
  ASSERT_TRUE(partial);
  EXPECT_LT(partial->size(), 200u);
  EXPECT_EQ(partial->find_first_not_of('b'), std::string::npos);
}

// Runs on real sample files and is skipped when they are absent.
TEST(AttributedBody, RealArchivedBodies) {
  fs::path dir = testing::realdata_dir() / "messages" / "attributedBody-blobs";
  if (!fs::exists(dir)) GTEST_SKIP() << "no real samples at " << dir;
  struct Case {
    const char* file;
    const char* starts;
  } cases[] = {{"AttributedBodyTextOnly", "Noter test"}, {"AttributedBodyTextOnly2", "Test 3"},
               {"MultiPart", "\xEF\xBF\xBC"},           {"URL", "https://"},
               {"ExtraData", "This is parsing"}};
  for (const auto& c : cases) {
    auto text = decode_attributed_body(testing::slurp(dir / c.file));
    ASSERT_TRUE(text) << c.file;
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(text->rfind(c.starts, 0), 0u) << c.file << ": " << *text;
  }
  // value_or lets the blank sample pass whether it decodes to nullopt or to an empty string.
  EXPECT_EQ(decode_attributed_body(testing::slurp(dir / "Blank")).value_or(""), "");

}

// TZ is pinned so local dates and times do not depend on the machine, then unset at the end so
// later tests see the default zone.
TEST(AppleTime, SecondsAndNanosecondsGiveTheSameMoment) {
  ::setenv("TZ", "Europe/London", 1);
  ::tzset();
  auto s = apple_time(600000000.0);
  // 6e17 is the seconds value times 1e9, so apple_time must read values this large as nanoseconds.
  auto ns = apple_time(600000000000000000.0);
  ASSERT_TRUE(s && ns);
  EXPECT_EQ(s->unix, ns->unix);
  // The Unix time is the seconds value plus a fixed offset.
  EXPECT_EQ(s->unix, 600000000.0 + 978307200.0);
  // 2020-01-06 10:40:00 UTC, a Monday; London is on GMT then.
  EXPECT_EQ(day_text(*s), "Monday 06 January 2020");
  EXPECT_EQ(date_dmy(*s) + " " + time_hm(*s), "06/01/2020 10:40");
  auto summer = apple_time(613000000.0);  // 2020-06-05 21:46:40 UTC = 22:46 BST
  ASSERT_TRUE(summer);
  EXPECT_EQ(time_hm(*summer), "22:46");
  // Zero, an absent value and an out-of-range value each give no time.
  EXPECT_FALSE(apple_time(0.0));
  EXPECT_FALSE(apple_time(std::nullopt));
  EXPECT_FALSE(apple_time(1e30));
  ::unsetenv("TZ");
  ::tzset();
}

TEST(ContactLookup, MatchesNumbersByTheirLastTenDigitsAndAddressesWithoutCase) {
  // norm_phone keeps the digits and then the last ten. "+44 (0) 7700-900123" has the digits
  // 4407700900123, which gives 7700900123. Numbers with fewer digits, such as 112, stay whole.
  EXPECT_EQ(norm_phone("+44 (0) 7700-900123"), "7700900123");
  EXPECT_EQ(norm_phone("07700 900123"), "7700900123");
  EXPECT_EQ(norm_phone("112"), "112");
  Contact anna;
  anna.display = "Anna";
  anna.phones = {{"Mobile", "+44 7700 900123"}};
  anna.emails = {{"", "Anna@Example.org"}};
  Contact other;
  other.display = "Second Anna";
  other.phones = {{"", "07700900123"}};
  // Both contacts share the phone key 7700900123. The lookups below return "Anna", who comes first
  // in the list.
  auto lookup = contact_lookup({anna, other});
  EXPECT_EQ(lookup("07700 900123"), "Anna");
  EXPECT_EQ(lookup("+447700900123"), "Anna");
  // Email addresses match without regard to case.
  EXPECT_EQ(lookup("anna@example.ORG"), "Anna");
  // An unmatched address or number comes back unchanged, and an empty one gives "Unknown".
  EXPECT_EQ(lookup("bob@example.org"), "bob@example.org");
  EXPECT_EQ(lookup("+1 555 0100"), "+1 555 0100");
  EXPECT_EQ(lookup(""), "Unknown");
}

TEST(Paths, AttachmentsJidsAndIdLists) {
  // attachment_rel strips a leading "~/" or "/var/mobile/" and leaves an already relative path as
  // it is.
  EXPECT_EQ(attachment_rel("~/Library/SMS/Attachments/ab/01/X/IMG_1.HEIC"), "Library/SMS/Attachments/ab/01/X/IMG_1.HEIC");
  EXPECT_EQ(attachment_rel("/var/mobile/Library/SMS/Attachments/a.jpg"), "Library/SMS/Attachments/a.jpg");
  EXPECT_EQ(attachment_rel("Library/x.jpg"), "Library/x.jpg");

  // jid_phone drops everything from '@' on. The cases show a "+" added only when what remains is
  // digits, so "status" and "nojid" stay bare.
  EXPECT_EQ(jid_phone("4915112345678@s.whatsapp.net"), "+4915112345678");
  EXPECT_EQ(jid_phone("120363023356659014@g.us"), "+120363023356659014");
  EXPECT_EQ(jid_phone("status@broadcast"), "status");
  EXPECT_EQ(jid_phone("nojid"), "nojid");
  EXPECT_EQ(jid_phone(""), "");

  // parse_id_list trims spaces and drops empty, non-numeric, negative and fractional entries.
  EXPECT_EQ(parse_id_list("5, x,7,,  12 ,-3,4.5"), (std::set<std::int64_t>{5, 7, 12}));
  // parse_wa_chats groups ids by app index. "1:x", "junk" and the app index 2 are dropped, and the
  // two app-0 entries merge into {5, 12}.
  auto wa = parse_wa_chats("0:12, 1:7,2:3, 1:x, 0:5 ,junk");
  EXPECT_EQ(wa.size(), 2u);
  EXPECT_EQ(wa[0], (std::set<std::int64_t>{5, 12}));
  EXPECT_EQ(wa[1], (std::set<std::int64_t>{7}));
}

}  // namespace
}  // namespace kelvarn::exports
