// The customer test report: the rows made from the job's records, and the PDF that the
// tool writes for a generated phone, read back with Poppler's programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "core/files.h"

#include "tests/report/report-fixture.h"
#include "tools/report/pdf-layout.h"
#include "tools/report/report-document.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;
using report::ReportInputs;
using report::Section;

// Returns a pointer into `s` to the first section whose heading matches exactly, or nullptr, so it
// is only valid while `s` is alive and unchanged.
const Section* find_section(const std::vector<Section>& s, const std::string& heading) {
  for (const auto& x : s)
    if (x.heading == heading) return &x;
  return nullptr;
}

std::string row(const std::vector<Section>& s, const std::string& heading, const std::string& label) {
  if (const Section* x = find_section(s, heading))
    for (const auto& r : x->rows)
      if (r.label == label) return r.value;
  return "<none>";
}

// A device summary keyed by the labels that report_sections reads. Battery health is deliberately
// not a number, and Battery cycles is a number rather than a string.
Json summary() {
  return Json{{"Model", "iPhone 12 (iPhone13,2)"}, {"Part number", "MGJ93B/A"}, {"iOS", "17.4 (build 21E219)"},
              {"Serial", "F2LXK0TEST"},          {"IMEI", "356938035643809"}, {"IMEI 2", "N/A"},
              {"Activation", "Activated"},        {"SIM", "Ready"},           {"Passcode set", "Yes"},
              {"Find My", "OFF"},                 {"Storage", "128 GB"},      {"Battery health", "Not available"},
              {"Battery cycles", 12},             {"Charge level", "80%"},    {"Charging", "No"}};
}

// Builds one clean-up record. Each app becomes bundle "com.x.<name>" of 1 byte, and free_after is
// set equal to freed. "logs_cleared" is only added when `logs` is non-zero, so the default leaves
// the key out entirely.
Json cleanup(const std::string& date, std::vector<std::string> apps, std::int64_t freed, std::int64_t logs = 0) {
  Json removed = Json::array();
  for (auto& a : apps) removed.push_back({{"bundle", "com.x." + a}, {"name", a}, {"bytes", 1}});
  Json c{{"job", "J"}, {"date", date}, {"action", "uninstall"}, {"free_before", 0}, {"apps_removed", removed},
         {"free_after", freed}, {"freed", freed}};
  if (logs) c["logs_cleared"] = logs;
  return c;
}

// The two clean-ups are added together. 1,000,000,000 + 500,000,000 bytes shows as "1.50 GB". Of
// the 5 + 4 = 9 apps, the first six are named and the rest become "…". The log count and date come
// from the newer run, written as dd/mm/yyyy hh:mm.
TEST(ReportRows, EdgeCasesOfTheServicesAndDiagnostics) {
  ReportInputs in;
  // Nine apps over two runs: six names and an ellipsis, both freed sizes, the newer date.
  in.cleanups = {cleanup("2025-03-04T10:00:00", {"A1", "A2", "A3", "A4", "A5"}, 1'000'000'000),
                 cleanup("2025-03-05T11:30:00", {"B1", "B2", "B3", "B4"}, 500'000'000, 25)};
  // A panic record with count 0 gives the good "None" row, and its date feeds the separate Checked
  // row.
  in.panics = Json{{"count", 0}, {"date", "2025-03-06T10:00:00"}, {"cleared", false}, {"panics", Json::array()}};
  // A transfer record with no "check" object produces no WhatsApp transfer row at all.
  in.transfer = Json{{"job", "J"}, {"direction", "ios"}, {"before", Json::object()}};  // no check
  auto s = report::report_sections(summary(), in);

  EXPECT_EQ(row(s, "Services performed", "Storage clean-up"),
            report::coloured("1.50 GB freed", report::GOOD) +
                " - 9 app(s) removed (A1, A2, A3, A4, A5, B1…); 25 log files cleared on 05/03/2025 11:30");
  EXPECT_EQ(row(s, "Services performed", "WhatsApp transfer"), "<none>");
  EXPECT_EQ(row(s, "Diagnostics", "Panic logs"),
            report::coloured("None - no unexpected restarts logged", report::GOOD));
  EXPECT_EQ(row(s, "Diagnostics", "Checked"), "06/03/2025 10:00");
  // A battery health that is no number is shown as it is, without a verdict.
  EXPECT_EQ(row(s, "Battery", "Battery health"), "Not available");
  // Find My "OFF" is coloured as good.
  EXPECT_EQ(row(s, "Security & activation", "Find My / Activation Lock"), report::coloured("OFF", report::GOOD));
  // With this summary no Capacity row is made.
  EXPECT_EQ(row(s, "Battery", "Capacity"), "<none>");
}

// The direction "android" is written "iPhone → Android". The chats pair is read as {before,
// after}, so {42, 40} shows as "40 of 42". Since the check's "ok" is false, the verdict is
// Incomplete. The method is shown in brackets, and the messages pair does not appear in the row.
TEST(ReportRows, AndroidHandCheck) {
  ReportInputs in;
  in.transfer = Json{{"job", "J"},
                     {"direction", "android"},
                     {"check",
                      {{"date", "2025-03-05T14:07:09"},
                       {"method", "checked by hand on the Android phone"},
                       {"android_chats", 40},
                       {"media_ok", true},
                       {"ok", false},
                       {"apps", {{{"app", "WhatsApp"}, {"ok", false}, {"chats", {42, 40}}, {"messages", {1500, 0}}}}}}}};
  auto s = report::report_sections(summary(), in);
  EXPECT_EQ(row(s, "Services performed", "WhatsApp transfer"),
            report::coloured("Incomplete", report::BAD) +
                " - iPhone → Android. WhatsApp: 40 of 42 chats (checked by hand on the Android phone) on 05/03/2025 14:07");
}

// Each malformed record removes only its own row, and the well-formed backup beside them still
// renders. Its 4,500,000,000 bytes become "4.50 GB".
TEST(ReportRows, DamagedRecordsOnlyLoseTheirRow) {
  ReportInputs in;
  in.export_record = Json{{"files_copied", "many"}, {"files_on_phone", 3}};        // wrong type
  in.backup = Json{{"success", true}, {"encrypted", false}, {"size_bytes", 4'500'000'000LL},
                   {"date", "2025-03-01T09:00:00"}};
  // A null ios_installed shows as "?". A date that will not parse is cut to its first ten
  // characters, so "garbage-date-xyz" becomes "garbage-da".
  in.repair = Json{{"mode", "repair"}, {"success", false}, {"ios_installed", nullptr}, {"date", "garbage-date-xyz"}};
  // A findings value that is not a list drops the whole Security check section, not just one row.
  in.security = Json{{"findings", "none"}};                                          // not a list
  // A freed value that is not a number drops the clean-up row.
  in.cleanups = {Json{{"freed", "x"}}};                                               // not a number
  auto s = report::report_sections(summary(), in);
  EXPECT_EQ(row(s, "Services performed", "Photo & video export"), "<none>");
  EXPECT_EQ(row(s, "Services performed", "Full device backup"),
            report::coloured("Completed", report::GOOD) + " - not encrypted, 4.50 GB on 01/03/2025 09:00");
  // A date that does not parse shows its first ten characters; a missing version "?".
  EXPECT_EQ(row(s, "Services performed", "iOS repair (data kept)"),
            report::coloured("Not completed", report::BAD) + " - iOS ? on garbage-da");
  EXPECT_EQ(row(s, "Services performed", "Storage clean-up"), "<none>");
  EXPECT_EQ(find_section(s, "Security check"), nullptr);
}

// "79%" is under the 80% line, so it gets the bad colour and the service advice. "100% (raw 103%)"
// gets "Good", with the whole text kept. Default (empty) inputs make no Services or Diagnostics
// sections.
TEST(ReportRows, BatteryVerdictAndEscaping) {
  Json sum = summary();
  sum["Battery health"] = "79%";
  // The markup characters here must come out as &lt; &gt; &amp; inside the Pango span. The "ON"
  // value is wrapped in its own amber bold span rather than GOOD or BAD.
  sum["Find My"] = "ON (Activation Lock) - a<b>@x&y";
  auto s = report::report_sections(sum, {});
  EXPECT_EQ(row(s, "Battery", "Battery health"),
            report::coloured("79% - Below 80% - battery service recommended", report::BAD));
  EXPECT_EQ(row(s, "Security & activation", "Find My / Activation Lock"),
            "<span foreground=\"#B45309\" font_weight=\"bold\">ON (Activation Lock) - a&lt;b&gt;@x&amp;y</span>");
  sum["Battery health"] = "100% (raw 103%)";
  s = report::report_sections(sum, {});
  EXPECT_EQ(row(s, "Battery", "Battery health"), report::coloured("100% (raw 103%) - Good", report::GOOD));
  EXPECT_EQ(find_section(s, "Services performed"), nullptr);
  EXPECT_EQ(find_section(s, "Diagnostics"), nullptr);
}

// Only folders of job N1 count. "N1_X" is another job even though its date is newer, so the later
// of N1's own two backups wins. A truncated JSON file and a record that is not an object are both
// treated as if there were no record.
TEST(ReportInputs, NewestOfTheJobAndDamagedFilesCountAsAbsent) {
  put_record("backups/N1_20250101_0900/backup.json", {{"date", "2025-01-01T09:00:00"}});
  put_record("backups/N1_20250102_0900/backup.json", {{"date", "2025-01-02T09:00:00"}});
  put_record("backups/N1_X_20250103_0900/backup.json", {{"date", "2025-01-03T09:00:00"}});
  write_text(test_home() / "repairs/N1_20250101_0900.json", "{\"job\": \"N1\", \"date\": ");  // truncated
  put_record("reports/N1_security_20250101_0900.json", Json::array());                       // not an object
  auto in = report::find_inputs("N1");
  ASSERT_TRUE(in.backup.has_value());
  EXPECT_EQ((*in.backup)["date"], "2025-01-02T09:00:00");
  EXPECT_FALSE(in.repair.has_value());
  EXPECT_FALSE(in.security.has_value());
  EXPECT_FALSE(in.transfer.has_value());
  // An empty job finds nothing.
  EXPECT_FALSE(report::find_inputs("").backup.has_value());
}

// esc turns "<b>&" into literal text, so it must come back from pdftotext as written. The unclosed
// tag must not lose the paragraph's words. unknown_glyphs == 0 means a font was found for the
// Arabic, Chinese, Latin and emoji text. The "-" argument makes pdftotext write to stdout.
TEST(PdfLayout, EveryScriptHasAFontAndBrokenMarkupStillShows) {
  TempDir dir("layout");
  pdf::ParagraphStyle st = report::style("value");
  std::vector<pdf::BlockPtr> blocks{pdf::paragraph(report::esc("محمد 王芳 Zoë 👍 <b>&"), st),
                                    pdf::paragraph("<b>unclosed & broken", st)};
  auto out = pdf::write_pdf((dir / "a.pdf").string(), blocks, {}, {"T", "A", ""}, nullptr);
  EXPECT_EQ(out.unknown_glyphs, 0);
  EXPECT_EQ(out.pages, 1);
  std::string text = program_output({"pdftotext", (dir / "a.pdf").string(), "-"});
  EXPECT_NE(text.find("王芳 Zoë"), std::string::npos) << text;
  EXPECT_NE(text.find("<b>&"), std::string::npos) << text;
  EXPECT_NE(text.find("unclosed & broken"), std::string::npos) << text;
}

// ---------------------------------------------------------------- the tool

class ReportTool : public ::testing::Test {
 protected:
  // One generated phone (seed 5) is made once and shared by every ReportTool test. phones_ is
  // freed before dir_, because dir_ holds the phone's files.
  static void SetUpTestSuite() {
    dir_ = new TempDir("report-phones");
    phones_ = new Phones(make_phone(dir_->path(), "a", 5));
  }
  static void TearDownTestSuite() {
    delete phones_;
    delete dir_;
  }
  static TempDir* dir_;
  static Phones* phones_;
};
TempDir* ReportTool::dir_ = nullptr;
Phones* ReportTool::phones_ = nullptr;

// Every record of job R1, an older and a look-alike job's newer ones beside them.
void put_all_records() {
  // R1's older export (5 of 5). The report must use the newer one below.
  put_record("exports/R1_20250201_1000/manifest.json",
             {{"job", "R1"}, {"date", "2025-02-01T10:00:00"}, {"files_on_phone", 5}, {"files_copied", 5},
              {"total_bytes", 1}, {"by_type", Json::object()}, {"missing", Json::array()}});
  put_record("exports/R1_20250301_1000/manifest.json",
             {{"job", "R1"}, {"date", "2025-03-01T10:00:00"}, {"files_on_phone", 1234}, {"files_copied", 1233},
              {"total_bytes", 4'500'000'000LL}, {"by_type", {{"Videos", 33}, {"Photos", 1200}}},
              {"missing", {"100APPLE/IMG_0001.HEIC"}}});
  // A look-alike job "R1_X" with a newer date. Matching must not treat it as R1.
  put_record("exports/R1_X_20250401_1000/manifest.json",
             {{"job", "R1_X"}, {"date", "2025-04-01T10:00:00"}, {"files_on_phone", 9}, {"files_copied", 9},
              {"total_bytes", 1}, {"by_type", Json::object()}, {"missing", Json::array()}});
  put_record("backups/R1_20250301_0900/backup.json",
             {{"job", "R1"}, {"date", "2025-03-01T09:00:00"}, {"encrypted", true}, {"size_bytes", 12'340'000'000LL},
              {"success", true}});
  put_record("repairs/R1_20250302_1100.json", {{"job", "R1"}, {"date", "2025-03-02T11:00:00"}, {"mode", "erase"},
                                               {"ios_before", "17.1"}, {"ios_installed", "17.4"}, {"success", true}});
  // The chats pair is {1200, 1234}, which the report writes as "1,234 of 1,200 chats" with "ok"
  // true.
  put_record("transfers/R1_whatsapp.json",
             {{"job", "R1"},
              {"direction", "ios"},
              {"check",
               {{"date", "2025-03-03T12:00:00"},
                {"method", "counted on the new iPhone"},
                {"apps", {{{"app", "WhatsApp"}, {"ok", true}, {"chats", {1200, 1234}}}}},
                {"ok", true}}}});
  // Two clean-ups that add up to 1.50 GB and three apps (Alpha, Bravo, Charlie). The second also
  // carries 25 cleared logs.
  put_record("cleanups/R1_20250304_100000.json", cleanup("2025-03-04T10:00:00", {"Alpha", "Bravo"}, 1'000'000'000));
  put_record("cleanups/R1_20250305_100000.json", cleanup("2025-03-05T10:00:00", {"Charlie"}, 500'000'000, 25));
  // The missing sensors of all panics are merged, de-duplicated and sorted into "mic1, prs0".
  // "cleared" true adds the re-test note to the Checked row.
  put_record("exports/R1_panics_20250306_1000/panics.json",
             {{"job", "R1"},
              {"date", "2025-03-06T10:00:00"},
              {"count", 3},
              {"first", "2025-02-01 10:00:00"},
              {"last", "2025-03-01 09:00:00"},
              {"top_cause", "Microphone 1"},
              {"top_count", 2},
              {"cleared", true},
              {"panics",
               {{{"missing_sensors", {"prs0", "mic1"}}}, {{"missing_sensors", {"mic1"}}}, {{"missing_sensors", Json::array()}}}}});
  // The high finding is listed under "Found" and the medium one under "Note". The low
  // "Configuration profile" finding must not appear. One entry in profiles gives "1 installed".
  put_record("reports/R1_security_20250307_1000.json",
             {{"findings",
               {{{"level", "medium"}, {"title", "No passcode"}}, {{"level", "high"}, {"title", "Profile: Corp VPN"}},
                {{"level", "low"}, {"title", "Configuration profile"}}}},
              {"profiles", {{{"id", "p"}}}},
              {"apps_outside_store", Json::array()},
              {"verdict", "Action needed"},
              {"job", "R1"},
              {"date", "2025-03-07T10:00:00"}});
}

// Each fragment found after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& fragments) {
  // Each search starts just after the previous match, so fragments must appear in this order
  // without overlapping. Because this helper returns void, a failed ASSERT ends only the helper,
  // not the calling test.
  std::size_t at = 0;
  for (const auto& f : fragments) {
    std::size_t found = text.find(f, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << f << "\n" << text;
    at = found + f.size();
  }
}

TEST_F(ReportTool, EveryRecordPresentReadsBackInOrder) {
  put_all_records();
  RunResult r = run_tool(*phones_, "test_report", {"--job", "R1", "--customer", "Ann Lee", "--tech", "Sam", "--no-open"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The tool's console summary, checked line by line including the padding that aligns the colons.
  EXPECT_NE(r.output.find("  Photo export included : yes\n  Backup included       : yes\n"
                          "  Panic logs included   : yes\n  iOS repair included   : yes"),
            std::string::npos)
      << r.output;
  // report_file finds the single new PDF whose name starts with "Report_R1_".
  fs::path pdf = report_file("Report_R1_");
  std::string text = program_output({"pdftotext", "-layout", pdf.string(), "-"});
  // The text and the PDF are kept in the artifact folder so a failure can be inspected by eye.
  write_text(artifact_dir() / "report-all-records.txt", text);
  fs::copy_file(pdf, artifact_dir() / "report-all-records.pdf", fs::copy_options::overwrite_existing);
  expect_in_order(text, {"Device Test Report", "Job: R1", "Customer: Ann Lee", "Technician: Sam", "Device", "Model",
                         "iPhone", "Part number", "iOS version", "Serial number", "IMEI", "IMEI 2", "Storage", "GB used",
                         "Security & activation", "Find My / Activation Lock", "Activation state", "Passcode set",
                         "SIM", "Battery", "Battery health", "Capacity", "mAh (design)", "Charge cycles",
                         "Charge level at test", "Services performed",
                         // pdftotext puts a cell's first line above the label of a taller row
                         "1233 of 1234 files (4.50 GB) on 01/03/2025 10:00", "Photo & video export",
                         "1200 photos, 33 videos",
                         "1 file(s) not copied", "Full device backup", "Completed - encrypted, 12.34 GB on 01/03/2025 09:00",
                         "Erase & reinstall iOS", "Completed - iOS 17.1 → iOS 17.4 on 02/03/2025 11:00",
                         "Checked - all moved - iPhone → iPhone. WhatsApp: 1,234 of 1,200 chats", "WhatsApp transfer",
                         "(counted on the new iPhone) on 03/03/2025 12:00",
                         "1.50 GB freed - 3 app(s) removed (Alpha, Bravo, Charlie); 25 log files cleared on",
                         "Storage clean-up", "05/03/2025 10:00", "Diagnostics", "Panic logs", "3 found - 2025-02-01 to 2025-03-01",
                         "Most likely cause", "Microphone 1 (2 of 3)", "Missing sensors", "mic1, prs0", "Checked",
                         "06/03/2025 10:00 (logs cleared afterwards for re-test)", "Security check", "Result",
                         "Action needed - 07/03/2025 10:00", "Profiles", "1 installed", "Apps outside App Store", "0",
                         "Found", "Profile: Corp VPN", "Note", "No passcode", "Technician signature",
                         "Customer signature", "Data read directly from the device at the time of testing.",
                         "Brevane • Page 2"});
  EXPECT_NE(text.find("Brevane • Page 1"), std::string::npos);
  // The look-alike job's newer export and the older export of this job are not used.
  EXPECT_EQ(text.find("9 of 9 files"), std::string::npos);
  EXPECT_EQ(text.find("5 of 5 files"), std::string::npos);
  EXPECT_EQ(text.find("Configuration profile"), std::string::npos);

  // The PDF metadata: the title carries the job, the author is "Brevane" when there are no shop
  // settings, and the page size is A4.
  std::string info = program_output({"pdfinfo", pdf.string()});
  EXPECT_NE(info.find("Title:           Device Test Report R1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Author:          Brevane\n"), std::string::npos) << info;
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
  std::string fonts = program_output({"pdffonts", pdf.string()});
  int rows = 0;
  std::istringstream lines(fonts);
  std::string header, line;
  std::getline(lines, header);
  // The "emb" column is located from the header and used for every row. The +1 skips the leading
  // space. If " emb " is not found, npos + 1 wraps to 0, which the next assert catches.
  const std::size_t emb = header.find(" emb ") + 1;  // the column's place in every row
  ASSERT_NE(emb, 0u) << fonts;
  std::getline(lines, line);  // the dashes
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // Every font row must say "yes", meaning every font is embedded. rows > 0 guards against an
    // empty table passing.
    ++rows;
    EXPECT_EQ(line.substr(emb, 3), "yes") << line;
  }
  EXPECT_GT(rows, 0) << fonts;
  EXPECT_NE(fonts.find("LiberationSans"), std::string::npos) << fonts;
}

// With no --job, the file is named after the phone's serial from its lockdown.json. There is then
// no "Job:" line, no job in the title, and no service, diagnostics or security sections.
TEST_F(ReportTool, NoRecordsAndNoJob) {
  RunResult r = run_tool(*phones_, "test_report", {"--no-open"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string serial = read_json_file(phones_->phone / "lockdown.json").value("SerialNumber", "");
  EXPECT_NE(r.output.find("  Photo export included : no (none found for this job)\n"
                          "  Backup included       : no (none found for this job)\n"
                          "  Panic logs included   : no (not checked for this job)\n"
                          "  iOS repair included   : no"),
            std::string::npos)
      << r.output;
  fs::path pdf = report_file("Report_" + serial + "_");
  std::string text = program_output({"pdftotext", "-layout", pdf.string(), "-"});
  expect_in_order(text, {"Device Test Report", "Device", "Security & activation", "Battery", "Charge level at test",
                         "Technician signature"});
  for (const char* absent : {"Services performed", "Diagnostics", "Security check", "Job:"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  std::string info = program_output({"pdfinfo", pdf.string()});
  EXPECT_NE(info.find("Title:           Device Test Report\n"), std::string::npos) << info;
}

// Compares the low three bytes one channel at a time, allowing up to 12 per channel for
// anti-aliasing. For example, 0x1F3399 is near 0x1A3399 (difference 5), while 0x283399 is not
// (difference 14). Any bits above 24 are ignored.
bool near(unsigned a, unsigned b) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 12) return false;
  return true;
}

// Rows of the page whose pixels are close to `colour` over at least `min_run` pixels.
std::vector<int> rule_rows(const Picture& p, unsigned colour, int min_run) {
  // For each pixel row it measures the longest unbroken run of pixels near `colour`. A qualifying
  // row is skipped when the row directly above it was the last one recorded, so a rule two pixels
  // thick gives a single entry.
  std::vector<int> rows;
  for (int y = 0; y < p.height(); ++y) {
    int run = 0, best = 0;
    for (int x = 0; x < p.width(); ++x) {
      run = near(p.rgb(x, y), colour) ? run + 1 : 0;
      best = std::max(best, run);
    }
    if (best >= min_run && (rows.empty() || rows.back() != y - 1)) rows.push_back(y);
  }
  return rows;
}

// The blue logo is 620 x 100 px, i.e. 62 x 10 mm. The shop settings include "&" and "<" to check
// escaping in the footer and in the PDF author.
TEST_F(ReportTool, LetterheadAndRulesSitWhereTheLayoutSays) {
  // A logo 62 x 10 mm and four contact lines (46 pt, taller than the logo).
  cairo_surface_t* logo = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 620, 100);
  // Fills the logo with one colour. At 8 bits, 0.1, 0.2 and 0.6 give 0x1A, 0x33 and 0x99, which is
  // the 0x1A3399 that is tested for below.
  cairo_t* cr = cairo_create(logo);
  cairo_set_source_rgb(cr, 0.1, 0.2, 0.6);
  cairo_paint(cr);
  cairo_destroy(cr);
  // logo.png at the top of the data folder is where the tool looks for the shop logo, as the
  // bad-logo test also uses.
  cairo_surface_write_to_png(logo, (test_home() / "logo.png").c_str());
  cairo_surface_destroy(logo);
  put_record("settings/shop.json", {{"name", "Fix & Go <Ltd>"}, {"address", "1 High St, Leeds"},
                                    {"phone", "0113 496 0000"}, {"email", "desk@fixgo.test"}, {"web", "fixgo.test"},
                                    {"footer", "VAT no. 123"}});
  RunResult r = run_tool(*phones_, "test_report", {"--job", "G1", "--no-open"});
  // Removed straight after the run and before any assert, so an early return cannot leave the
  // letterhead set up.
  fs::remove(test_home() / "settings" / "shop.json");
  ASSERT_EQ(r.status, 0) << r.output;
  fs::path pdf = report_file("Report_G1_");
  std::string text = program_output({"pdftotext", "-layout", pdf.string(), "-"});
  expect_in_order(text, {"1 High St, Leeds", "0113 496 0000", "desk@fixgo.test", "fixgo.test", "Device Test Report"});
  expect_in_order(text, {"Data read directly", "Fix & Go <Ltd> • Page 1", "VAT no. 123"});
  EXPECT_NE(program_output({"pdfinfo", pdf.string()}).find("Author:          Fix & Go <Ltd>"), std::string::npos);

  TempDir out("render");
  // Renders only page 1 at 100 dpi. The prefix "p" makes pdftoppm write p-1.png.
  program_output({"pdftoppm", "-r", "100", "-png", "-f", "1", "-l", "1", pdf.string(), (out / "p").string()});
  fs::path png = out / "p-1.png";
  fs::copy_file(png, artifact_dir() / "report-letterhead.png", fs::copy_options::overwrite_existing);
  Picture page(png);
  ASSERT_NE(page.surface, nullptr);
  // 100 / 25.4 ≈ 3.94 px per mm, and one point is 25.4 / 72 ≈ 0.353 mm.
  const double px_per_mm = 100 / 25.4;
  const double pt = 25.4 / 72;  // mm
  // The blue rule under the letterhead: top margin, the contact block and its padding.
  double blue_mm = 14 + (46 + 8) * pt;
  // A run of at least 150 mm (about 590 px) can only be a full-width rule, never a line of text.
  auto blue = rule_rows(page, 0x2563EB, static_cast<int>(150 * px_per_mm));
  ASSERT_FALSE(blue.empty());
  EXPECT_NEAR(blue.front() / px_per_mm, blue_mm, 1.0);
  // The logo starts at the left margin, centred against the contact block.
  int logo_y = static_cast<int>((14 + 23 * pt) * px_per_mm);
  // 20 mm (about 78 px) lies inside the logo, while 16 mm lies in the margin to its left.
  EXPECT_TRUE(near(page.rgb(static_cast<int>(20 * px_per_mm), logo_y), 0x1A3399u));
  EXPECT_FALSE(near(page.rgb(static_cast<int>(16 * px_per_mm), logo_y), 0x1A3399u));
  // The Device table: 8 pt, the title (22), the meta line (13), the heading with its
  // space (10 + 14 + 4), then rows of 4 + 12 + 4 pt with a rule under each.
  double table_mm = blue_mm + (8 + 22 + 13 + 10 + 14 + 4) * pt;
  auto rules = rule_rows(page, 0xE2E8F0, static_cast<int>(150 * px_per_mm));
  ASSERT_GE(rules.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(rules[static_cast<std::size_t>(i)] / px_per_mm, table_mm + i * 20 * pt, 1.0) << i;
}

TEST_F(ReportTool, EveryScriptRendersAsText) {
  // A copy of the shared phone with its own UDID and serial, so its lockdown change does not reach
  // the other tests.
  Phones odd = other_phone(*phones_, dir_->path(), "odd", "00008110-0000000000ABCDEF", "ODDSERIAL1");
  // The product type contains markup characters. The model row must show them as text, in both
  // places of "iPhone<b>& (iPhone<b>&)".
  set_lockdown(odd, "ProductType", "iPhone<b>&");
  RunResult r = run_tool(odd, "test_report", {"--job", "U1", "--customer", "محمد 王芳 Zoë 👍", "--no-open"});
  ASSERT_EQ(r.status, 0) << r.output;
  fs::path pdf = report_file("Report_U1_");
  std::string text = program_output({"pdftotext", pdf.string(), "-"});
  // Poppler marks the right-to-left run with embedding controls; the words come back.
  for (const char* word : {"محمد", "王芳 Zoë", "iPhone<b>& (iPhone<b>&)"})
    EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
  // The Arabic and Chinese text need these faces in the PDF's font list.
  std::string fonts = program_output({"pdffonts", pdf.string()});
  for (const char* face : {"DejaVuSans", "WenQuanYiMicroHei"}) EXPECT_NE(fonts.find(face), std::string::npos) << fonts;

  // In the rendered meta line the emoji is there in colour (its yellow), not a box.
  TempDir out("render");
  program_output({"pdftoppm", "-r", "150", "-png", "-f", "1", "-l", "1", pdf.string(), (out / "p").string()});
  fs::copy_file(out / "p-1.png", artifact_dir() / "report-scripts.png", fs::copy_options::overwrite_existing);
  Picture page(out / "p-1.png");
  ASSERT_NE(page.surface, nullptr);
  // Counts strongly yellow pixels (red > 200, green > 150, blue < 90) in the top third of the page
  // at 150 dpi, where the meta line with the emoji sits. More than 20 are required.
  int yellow = 0;
  for (int y = 0; y < page.height() / 3; ++y)
    for (int x = 0; x < page.width(); ++x) {
      unsigned c = page.rgb(x, y);
      int red = static_cast<int>(c >> 16), green = static_cast<int>((c >> 8) & 0xFF), b = static_cast<int>(c & 0xFF);
      if (red > 200 && green > 150 && b < 90) ++yellow;
    }
  EXPECT_GT(yellow, 20);
}

TEST_F(ReportTool, OpensTheReportUnlessTold) {
  TempDir bin("bin");
  fs::path log = bin / "opened.txt";
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  // owner_all makes the script executable, as it must be to run from PATH.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string path_env = bin.path().string() + ":" + std::getenv("PATH");
  RunResult r = run_tool(*phones_, "test_report", {"--job", "O1"}, {{"PATH", path_env}});
  ASSERT_EQ(r.status, 0) << r.output;
  fs::path pdf = report_file("Report_O1_");
  // Without --no-open the tool opens exactly the new report, once.
  EXPECT_EQ(read_file(log), pdf.string() + "\n");
  r = run_tool(*phones_, "test_report", {"--job", "O2", "--no-open"}, {{"PATH", path_env}});
  ASSERT_EQ(r.status, 0) << r.output;
  // With --no-open the log is unchanged from the first run.
  EXPECT_EQ(read_file(log), pdf.string() + "\n");
}

TEST_F(ReportTool, BadLogoIsLeftOutAndNoPhoneStops) {
  // A logo that cannot be read gives a warning, but the report is still written. report_file
  // checks that it exists.
  write_text(test_home() / "logo.png", "not a picture");
  RunResult r = run_tool(*phones_, "test_report", {"--job", "L1", "--no-open"});
  fs::remove(test_home() / "logo.png");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("WARNING: the shop logo"), std::string::npos) << r.output;
  report_file("Report_L1_");

  TempDir none("nophones");
  // An attach folder with no phone in it makes the tool exit with status 1 and the plug-in
  // message.
  r = run_tool(Phones{none.path(), {}}, "test_report", {"--job", "L2", "--no-open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("No iPhone found. Plug it in, unlock it, tap Trust, and try again."), std::string::npos);
  EXPECT_FALSE(fs::exists(test_home() / "reports" / "Report_L2_")) << r.output;
}

}  // namespace
}  // namespace kelvarn::testing
