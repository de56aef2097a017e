// load_all over a generated phone's backup, and the files each kind is saved as: CSV,
// text files, pages, the calendar file (read back by python3-icalendar) and the audio
// (M4A checked with ffprobe against its AMR source).
#include <gtest/gtest.h>

#include <regex>

#include "backupdata/audio-convert.h"
#include "backupdata/backup-reader.h"
#include "backupdata/more-data-export.h"
#include "core/process.h"
#include "tests/exports/export-fixtures.h"
#include "tests/moredata/demo-phone-fixture.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using exports::Record;
using exports::Records;

// Loads the demo backup only once per process: the result, the progress messages and the work
// folder are static, so a later caller gets the same records and the messages recorded during that
// first load. The folder lives as long as the result.
const exports::LoadResult& loaded(std::vector<std::string>* progress = nullptr) {
  static std::vector<std::string> said;
  static testing::TempDir work("work");
  static const exports::LoadResult r =
      exports::load_all(*testing::demo_phone().opened, work.path(), {}, {}, [](const std::string& t) { said.push_back(t); });
  if (progress) *progress = said;
  return r;
}

double duration_of(const fs::path& f) {
  // Asks ffprobe for the container duration alone, printed as a bare number of seconds. A failing
  // run records a test failure and gives -1. std::stod throws if the output is not a number.
  RunResult r = run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", f.string()});
  EXPECT_EQ(r.status, 0) << r.output;
  return r.status == 0 ? std::stod(r.output) : -1;
}

TEST(LoadAll, EveryKindFromTheDemoBackupWithProgress) {
  std::vector<std::string> progress;
  const auto& r = loaded(&progress);
  // Five progress messages are expected, in exactly this order, one per group of kinds read.
  EXPECT_EQ(progress, (std::vector<std::string>{"Reading notes…", "Reading call history…", "Reading voice memos…",
                                                "Reading calendar & reminders…", "Reading Safari…"}));
  // gtest evaluates the streamed message only when the check fails, so front() is called only when
  // warnings is non-empty.
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  for (auto kind : exports::KINDS) EXPECT_FALSE(r.kinds.at(std::string(kind)).empty()) << kind;
  const auto& d = testing::demo_phone();
  // Every row of ZCALLRECORD must come back as one call record, none dropped or doubled.
  EXPECT_EQ(static_cast<long long>(r.kinds.at("calls").size()),
            testing::sqlite3_count(d.file("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata"),
                                   "SELECT count(*) FROM ZCALLRECORD"));
  // Both reminders stores, merged.
  long long reminders = 0;
  // Sums titled reminders over every .sqlite file in the Stores folder, so the reminders kind must
  // merge all stores and leave out rows without a title.
  for (const auto& e : fs::directory_iterator(d.file("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores")))
    if (e.path().extension() == ".sqlite")
      reminders += testing::sqlite3_count(e.path(), "SELECT count(*) FROM ZREMCDREMINDER WHERE ZTITLE IS NOT NULL");
  EXPECT_EQ(static_cast<long long>(r.kinds.at("reminders").size()), reminders);
  // A voicemail whose audio is gone keeps its record without a file.
  int with_file = 0, without = 0;
  // The conditional picks which counter to bump: a null file means the audio was not in the
  // backup.
  for (const auto& v : r.kinds.at("voicemail")) (v["file"].is_null() ? without : with_file)++;
  EXPECT_GT(with_file, 0);
  EXPECT_GT(without, 0);
  // Each memo's file is an array, unlike voicemail, where it may be null.
  for (const auto& m : r.kinds.at("memos")) EXPECT_TRUE(m["file"].is_array()) << m.dump();
}

TEST(LoadAll, DamagedDatabaseIsAWarningAndTheRestStillComes) {
  testing::TempDir work("damaged");
  // Replaces extraction: the Notes database becomes 4096 bytes of 'z', which no SQLite reader
  // accepts, and every other file is extracted from the backup as usual.
  auto copy = [&](std::string_view domain, std::string_view path, const fs::path& dest) {
    fs::create_directories(dest);
    const fs::path to = dest / fs::path(std::string(path)).filename();
    if (domain == exports::NOTES.domain) {
      testing::write_text(to, std::string(4096, 'z'));
    } else {
      testing::demo_phone().opened->extract(domain, path, to);
    }
    return to;
  };
  auto r = exports::load_all(*testing::demo_phone().opened, work.path(), {}, copy);
  // Only one warning is expected, naming Notes and calling it damaged. The other kinds still load,
  // as calls shows.
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("Notes: "), std::string::npos);
  EXPECT_NE(r.warnings[0].find("damaged"), std::string::npos);
  EXPECT_TRUE(r.kinds.at("notes").empty());
  EXPECT_FALSE(r.kinds.at("calls").empty());
}

TEST(Savers, EveryKindWritesItsFiles) {
  const auto& r = loaded();
  testing::TempDir out("out");
  const auto* backup = testing::demo_phone().opened.get();
  const std::map<std::string, std::vector<std::string>> files = {
      {"notes", {"notes.csv", "notes.html"}},        {"calls", {"call_history.csv"}},
      {"calendar", {"calendar.csv", "calendar.ics"}}, {"reminders", {"reminders.csv"}},
      {"bookmarks", {"bookmarks.csv", "bookmarks.html"}}, {"history", {"safari_history.csv"}},
      {"voicemail", {"voicemail.csv"}},              {"memos", {"memos.csv"}}};
  // For each kind, the first file in the map is the CSV, and it must begin with the UTF-8 byte
  // order mark.
  for (auto kind : exports::KINDS) {
    const std::string k(kind);
    SCOPED_TRACE(k);
    const Records& items = r.kinds.at(k);
    const int saved = exports::export_kind(k, items, out.path(), backup);
    const fs::path dir = exports::kind_folder(out.path(), k);
    for (const auto& f : files.at(k)) EXPECT_TRUE(fs::exists(dir / f)) << f;
    const std::string csv = testing::slurp(dir / files.at(k).front());
    EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
    // For voicemail and memos, the count returned is the number of records whose audio exists; for
    // every other kind it is the number of records.
    if (k == "voicemail" || k == "memos") {
      int with_file = 0;
      for (const auto& i : items) with_file += i["file"].is_array();
      EXPECT_EQ(saved, with_file);
    } else {
      EXPECT_EQ(saved, static_cast<int>(items.size()));
    }
  }
  // The folder name is not the kind key: "calls" is saved under "Call_history".
  EXPECT_EQ(exports::kind_folder(out.path(), "calls").filename(), "Call_history");
  // One text file per note.
  int txt = 0;
  for (const auto& e : fs::directory_iterator(out / "Notes")) txt += e.path().extension() == ".txt";
  EXPECT_EQ(txt, static_cast<int>(r.kinds.at("notes").size()));

  // The calendar file as a standard parser reads it.
  const std::string script =
      "import sys, icalendar\n"
      "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "ev = [c for c in cal.walk('VEVENT')]\n"
      "print(len(ev), sum(1 for e in ev if e.get('dtstart') is not None and e.get('dtend') is not None))\n";
  // The script prints the event count and the count of events with both DTSTART and DTEND. Both
  // must equal the number of calendar records, so every event gets an end.
  RunResult py = run_capture({"python3", "-c", script, (out / "Calendar" / "calendar.ics").string()});
  ASSERT_EQ(py.status, 0) << py.output;
  const std::string n = std::to_string(r.kinds.at("calendar").size());
  EXPECT_EQ(py.output, n + " " + n + "\n");

  // Voicemail: every AMR has a playable M4A of the same length beside it.
  int amr = 0;
  // Each .amr needs an .m4a beside it. The source must last over half a second, and the two
  // durations must agree within 0.1 s.
  for (const auto& e : fs::directory_iterator(out / "Voicemail")) {
    if (e.path().extension() != ".amr") continue;
    ++amr;
    fs::path m4a = e.path();
    m4a.replace_extension(".m4a");
    ASSERT_TRUE(fs::exists(m4a)) << m4a;
    const double a = duration_of(e.path()), b = duration_of(m4a);
    EXPECT_GT(a, 0.5);
    EXPECT_NEAR(a, b, 0.1) << e.path().filename();
  }
  EXPECT_GT(amr, 0);
}

TEST(Savers, NamesIcalendarAndPageEscaping) {
  // Ids 7 and 8 with the same title give distinct names. A title of only slashes still yields
  // "_9.txt", and an empty title falls back to "note_9".
  EXPECT_EQ(exports::note_file_name(Record{{"id", 7}, {"title", "a/b: c??d"}}), "a_b_ c_d_7.txt");
  EXPECT_EQ(exports::note_file_name(Record{{"id", 8}, {"title", "a/b: c??d"}}), "a_b_ c_d_8.txt");
  EXPECT_EQ(exports::note_file_name(Record{{"id", 9}, {"title", "///"}}), "_9.txt");
  EXPECT_EQ(exports::note_file_name(Record{{"id", 9}, {"title", ""}}), "note_9_9.txt");
  // short_day keeps the clock time as written: 09:07 at +01:00 stays 09:07, not moved to UTC. A
  // null record gives an empty string.
  EXPECT_EQ(exports::short_day(Record("2024-03-05T09:07:03+01:00")), "2024-03-05 09:07");
  EXPECT_EQ(exports::short_day(Record()), "");

  // Times are turned into UTC. 09:00+01:00 becomes 080000Z. 23:30-02:00 on the 6th becomes 013000Z
  // on the 7th. A null end repeats DTSTART, and an empty location writes no LOCATION line. Lines
  // end in CRLF except the last.
  const std::string ics = exports::calendar_ics(
      {Record{{"id", 1}, {"title", "Dentist"}, {"start", "2024-03-05T09:00:00+01:00"}, {"end", nullptr},
              {"location", ""}},
       Record{{"id", 2}, {"title", "Trip"}, {"start", "2024-03-06T23:30:00-02:00"}, {"end", "2024-03-07T01:00:00-02:00"},
              {"location", "Quay 4"}}});
  EXPECT_EQ(ics,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tamberlyn//Corvello//EN\r\n"
            "BEGIN:VEVENT\r\nUID:brv-1@tamberlyn\r\nSUMMARY:Dentist\r\nDTSTART:20240305T080000Z\r\n"
            "DTEND:20240305T080000Z\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:brv-2@tamberlyn\r\nSUMMARY:Trip\r\nDTSTART:20240307T013000Z\r\n"
            "DTEND:20240307T030000Z\r\nLOCATION:Quay 4\r\nEND:VEVENT\r\nEND:VCALENDAR");

  testing::TempDir out("bm");
  // The title and URL carry markup and a quote. The page must escape the quotes to &quot; and must
  // never contain the raw "<b>x".
  exports::export_kind("bookmarks",
                       {Record{{"id", 1}, {"title", "<b>x</b>"}, {"url", "https://e.example/\"onmouseover=\"alert(1)"},
                               {"folder", "F"}}},
                       out.path(), nullptr);
  const std::string page = testing::slurp(out / "Safari_bookmarks" / "bookmarks.html");
  EXPECT_EQ(page.find("\"onmouseover"), std::string::npos);
  EXPECT_NE(page.find("&quot;onmouseover=&quot;"), std::string::npos);
  EXPECT_EQ(page.find("<b>x"), std::string::npos);
  // An unknown kind name throws instead of writing nothing.
  EXPECT_THROW(exports::export_kind("films", {}, out.path(), nullptr), std::invalid_argument);
}

TEST(Savers, VoicemailWithOneMissingFileSavesTheOthers) {
  const auto& vm = loaded().kinds.at("voicemail");
  Records three;
  for (const auto& v : vm)
    if (v["file"].is_array() && three.size() < 2) three.push_back(v);
  ASSERT_EQ(three.size(), 2u);
  Record gone = three[0];
  gone["id"] = 999;
  gone["file"] = nullptr;
  three.push_back(gone);
  testing::TempDir out("vm");
  // Only the two with audio are counted, yet the CSV still has four lines: a header and all three
  // rows. The missing one is marked "(not in backup)".
  EXPECT_EQ(exports::export_kind("voicemail", three, out.path(), testing::demo_phone().opened.get()), 2);
  const std::string csv = testing::slurp(out / "Voicemail" / "voicemail.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
  EXPECT_NE(csv.find("(not in backup)"), std::string::npos);
  // A file the manifest lists but whose id is wrong is reported and not counted.
  Record wrong = three[0];
  // The second element of the file array is the path inside the backup. Pointing it at an id the
  // record does not carry makes the save report it and return 0.
  wrong["file"][1] = "Library/Voicemail/424242.amr";
  EXPECT_EQ(exports::export_kind("voicemail", {wrong}, out.path(), testing::demo_phone().opened.get()), 0);
}

TEST(AudioConvert, NotAudioGivesNothing) {
  testing::TempDir tmp("amr");
  // The file starts like AMR but holds no audio. Conversion must fail and leave no .m4a, as it
  // must for a file that does not exist.
  testing::write_text(tmp / "x.amr", "#!AMR\nnot really");
  EXPECT_FALSE(exports::to_m4a(tmp / "x.amr"));
  EXPECT_FALSE(fs::exists(tmp / "x.m4a"));
  EXPECT_FALSE(exports::to_m4a(tmp / "missing.amr"));
}

}  // namespace
}  // namespace kelvarn
