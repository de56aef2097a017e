// The vCard and CSV files of the contacts export, read back by independent readers:
// Debian's python3-vobject for vCard 3.0 and Python's csv module.
#include <gtest/gtest.h>

#include "backupdata/contacts-export.h"
#include "core/json-io.h"
#include "core/process.h"
#include "tests/exports/export-fixtures.h"
#include "tests/support/test-support.h"

namespace kelvarn::exports {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// An address book with the cases that break naive writers.
const char* BOOK_SQL = R"SQL(
CREATE TABLE ABPerson(ROWID INTEGER PRIMARY KEY, Prefix TEXT, First TEXT, Middle TEXT, Last TEXT, Suffix TEXT,
  Nickname TEXT, Organization TEXT, Department TEXT, JobTitle TEXT, Birthday TEXT, Note TEXT);
CREATE TABLE ABMultiValueLabel(value TEXT);
CREATE TABLE ABMultiValue(UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, identifier INTEGER, label INTEGER, value TEXT);
CREATE TABLE ABMultiValueEntryKey(value TEXT);
CREATE TABLE ABMultiValueEntry(parent_id INTEGER, key INTEGER, value TEXT);
INSERT INTO ABMultiValueLabel(ROWID, value) VALUES(1,'_$!<Mobile>!$_'),(2,'Boat'),(3,'_$!<Home>!$_'),(4,'_$!<Work>!$_');
INSERT INTO ABMultiValueEntryKey(ROWID, value) VALUES(1,'Street'),(2,'City'),(3,'ZIP'),(4,'Country');
INSERT INTO ABPerson VALUES
 (5,'Dr','Zoë',NULL,'O''Brien; Smith','Jr',NULL,NULL,NULL,NULL,'730857600','Gate code 12;34, ring twice
back door \ left'),
 (6,NULL,'alice',NULL,'Ng',NULL,'Ali',NULL,NULL,NULL,'-339379200',NULL),
 (7,NULL,NULL,NULL,NULL,NULL,NULL,'Acme, Inc.','Repairs','Boss',NULL,NULL),
 (8,NULL,'Bob',NULL,NULL,NULL,NULL,NULL,NULL,NULL,'not a date',NULL);
INSERT INTO ABMultiValue VALUES
 (1,5,3,0,1,'+44 7700 900123'),(2,5,3,1,2,'+44 20 7946 0000'),(3,5,4,0,3,'zoe@example.org'),(4,5,5,0,3,NULL),
 (5,5,22,0,NULL,'https://example.org/zoe'),(6,7,3,0,4,'0800 123'),(7,6,4,0,NULL,'alice@example.org');
INSERT INTO ABMultiValueEntry VALUES(4,1,'Flat 2, 10 High St'),(4,2,'London'),(4,3,'SW1A 1AA'),(4,4,'UK');
)SQL";

// The book's four people are read, sorted and checked. They are then written as vCard 3.0, checked
// byte by byte for escapes and CRLF line ends, and finally parsed back with python3-vobject.
TEST(ContactFiles, VcardRoundTripsThroughAnIndependentParser) {
  TempDir dir("vcf");
  testing::make_db(dir / "ab.sqlite", BOOK_SQL);
  auto contacts = read_contacts(dir / "ab.sqlite");
  // All four ABPerson rows become contacts, including Acme, which has no name fields, and Bob,
  // whose birthday is not a date.
  ASSERT_EQ(contacts.size(), 4u);
  // Sorted without case: Acme, alice, Bob, Dr Zoë.
  EXPECT_EQ(contacts[0].display, "Acme, Inc.");
  EXPECT_EQ(contacts[1].display, "alice Ng");
  EXPECT_EQ(contacts[2].display, "Bob");
  // The display name joins prefix, first, last and suffix with spaces. The ';' inside the last
  // name stays as written here; it is escaped only in the vCard.
  EXPECT_EQ(contacts[3].display, "Dr Zoë O'Brien; Smith Jr");
  // Zoë's stored birthday comes out as a leap day and alice's negative value as a 1990 date. Bob's
  // "not a date" gives an empty string, not an error.
  EXPECT_EQ(contacts[3].bday, "2024-02-29");
  EXPECT_EQ(contacts[1].bday, "1990-04-01");
  EXPECT_EQ(contacts[2].bday, "");
  write_vcf(contacts, dir / "c.vcf");
  std::string vcf = testing::slurp(dir / "c.vcf");
  // In vCard text values, ';' and ',' get a backslash, the note's line break becomes a literal \n,
  // and the backslash itself is doubled.
  EXPECT_NE(vcf.find("NOTE:Gate code 12\\;34\\, ring twice\\nback door \\\\ left\r\n"), std::string::npos);
  EXPECT_NE(vcf.find("TEL;TYPE=CELL:+44 7700 900123\r\n"), std::string::npos);
  EXPECT_NE(vcf.find("TEL;TYPE=VOICE:+44 20 7946 0000\r\n"), std::string::npos);
  // The comma in the company name is escaped in both FN and ORG. ORG joins company and department
  // with an unescaped ';', and the Work label becomes TYPE=WORK.
  EXPECT_NE(vcf.find("FN:Acme\\, Inc.\r\nORG:Acme\\, Inc.;Repairs\r\nTITLE:Boss\r\nTEL;TYPE=WORK:0800 123\r\n"),
            std::string::npos);
  // alice's email has a NULL label, which gives the OTHER type next to INTERNET.
  EXPECT_NE(vcf.find("EMAIL;TYPE=INTERNET,OTHER:alice@example.org\r\n"), std::string::npos);
  // Every line feed in the file must come right after a carriage return, so no line ends with a
  // bare LF.
  for (std::size_t at = vcf.find('\n'); at != std::string::npos; at = vcf.find('\n', at + 1))
    ASSERT_EQ(vcf[at - 1], '\r') << "bare line feed at " << at;

  // An independent reader: the Python script prints each card's fields as JSON. A missing python3
  // or vobject gives a nonzero status, and the ASSERT below reports its output.
  auto parsed = run_capture(
      {"/usr/bin/python3", "-c",
       "import sys, json, vobject\n"
       "out = []\n"
       "for c in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
       "    n = c.n.value\n"
       "    out.append({'fn': c.fn.value, 'n': [n.family, n.given, n.additional, n.prefix, n.suffix],\n"
       "      'tel': [[t.params.get('TYPE'), t.value] for t in c.contents.get('tel', [])],\n"
       "      'adr': [[a.value.street, a.value.city, a.value.code, a.value.country] for a in c.contents.get('adr', [])],\n"
       "      'note': c.note.value if 'note' in c.contents else None,\n"
       "      'bday': c.bday.value if 'bday' in c.contents else None})\n"
       "print(json.dumps(out))\n",
       (dir / "c.vcf").string()});
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  Json cards = Json::parse(parsed.output);
  ASSERT_EQ(cards.size(), 4u);
  // The parser keeps the cards in file order, so index 3 is Zoë, the last one in the sorted list.
  const Json& zoe = cards[3];
  EXPECT_EQ(zoe["fn"], "Dr Zoë O'Brien; Smith Jr");
  // The N components come back as family, given, additional, prefix and suffix, and the escaped ";
  // " in the family name survives as one component.
  EXPECT_EQ(zoe["n"], Json::parse(R"(["O'Brien; Smith", "Zoë", "", "Dr", "Jr"])"));
  EXPECT_EQ(zoe["tel"], Json::parse(R"([[["CELL"], "+44 7700 900123"], [["VOICE"], "+44 20 7946 0000"]])"));
  // The address comes from the ABMultiValueEntry rows of multivalue 4, keyed Street, City, ZIP and
  // Country; that multivalue's own value is NULL.
  EXPECT_EQ(zoe["adr"], Json::parse(R"([["Flat 2, 10 High St", "London", "SW1A 1AA", "UK"]])"));
  EXPECT_EQ(zoe["note"], "Gate code 12;34, ring twice\nback door \\ left");
  EXPECT_EQ(zoe["bday"], "2024-02-29");
  EXPECT_EQ(cards[0]["fn"], "Acme, Inc.");
}

TEST(ContactFiles, CsvReadsBackWithPythonsCsvModule) {
  TempDir dir("csv");
  testing::make_db(dir / "ab.sqlite", BOOK_SQL);
  write_csv(read_contacts(dir / "ab.sqlite"), dir / "c.csv");
  std::string raw = testing::slurp(dir / "c.csv");
  // The file must start with a UTF-8 byte order mark followed by the header row and CRLF. rfind
  // with position 0 matches only at the start.
  ASSERT_EQ(raw.rfind("\xEF\xBB\xBFName,First,Last,Company,Job title,Phones,Emails,Addresses,Birthday,Note\r\n", 0), 0u);
  // utf-8-sig drops the byte order mark, and newline='' leaves line breaks inside quoted fields to
  // the csv module.
  auto parsed = run_capture({"/usr/bin/python3", "-c",
                             "import csv, sys, json\n"
                             "print(json.dumps(list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')))))\n",
                             (dir / "c.csv").string()});
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  Json rows = Json::parse(parsed.output);
  // There is one header row plus the four contacts.
  ASSERT_EQ(rows.size(), 5u);
  // Acme's name and company are quoted because of the comma, and the department has no CSV column.
  // The Work label appears without its _$!<...>!$_ wrapping.
  EXPECT_EQ(rows[1], Json::parse(R"(["Acme, Inc.", "", "", "Acme, Inc.", "Boss", "Work: 0800 123", "", "", "", ""])"));
  // Zoë's row comes last. Her phones are joined with " | ", and the custom label "Boat" is kept as
  // it is.
  EXPECT_EQ(rows[4][5], "Mobile: +44 7700 900123 | Boat: +44 20 7946 0000");
  // The address parts are joined with ", " in street, city, ZIP, country order.
  EXPECT_EQ(rows[4][7], "Flat 2, 10 High St, London, SW1A 1AA, UK");
  // Unlike the vCard, the CSV note keeps its raw semicolon, comma, line break and backslash inside
  // a quoted field.
  EXPECT_EQ(rows[4][9], "Gate code 12;34, ring twice\nback door \\ left");
  EXPECT_EQ(rows[2][6], "alice@example.org");
}

}  // namespace
}  // namespace kelvarn::exports
