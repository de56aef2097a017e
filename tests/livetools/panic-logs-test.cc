// The panic log fault finder: rule matching, what is read from a log, the tool's record
// and page, and --clear.
#include "tools/device/panic-logs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "tests/livetools/phone-fixture.h"

namespace kelvarn::device {
namespace {
namespace fs = std::filesystem;
using testing::SimPhones;

// A log as iOS writes it: a JSON header line, then a JSON body with the panic string.
std::string ips(const std::string& panic, const std::string& timestamp = "") {
  // The header carries bug_type and os_version; the timestamp is added only when given, so other
  // tests can reach the date taken from the file name.
  Json head = {{"bug_type", "210"}, {"os_version", "iPhone OS 17.4 (21E219)"}};
  if (!timestamp.empty()) head["timestamp"] = timestamp;
  Json body = {{"build", "iPhone OS 17.4 (21E219)"}, {"product", "iPhone14,5"}, {"panicString", panic}};
  // The body is indented JSON on the lines after the one-line header, as in a real log file.
  return head.dump() + "\n" + body.dump(2);
}

// Parses a log under a fixed name that holds no date and returns only the matched part.
std::string part_of(const std::string& panic) { return parse_panic("panic-full-x.ips", ips(panic)).part; }

TEST(PanicRules, FirstMatchingRowWins) {
  struct Case {
    const char* panic;
    const char* part;
  };
  // Rules are matched against the first two non-blank lines plus any Missing sensor(s) line, and
  // the first matching row in the table wins. So a sensor row wins over watchdog, and Battery wins
  // over watchdog too.
  const Case cases[] = {
      // The sensor line is the third line: it is appended to the matched text, and row 1
      // (mic1) comes before row 3 (prs0).
      {"panic(cpu 0 caller 0xfffffff0): SMC PANIC - ASSERTION FAILED\nDebugger message: panic\n"
       "Missing sensor(s): mic1 prs0\n",
       "Microphone 1 - usually the charging-port flex"},
      {"panic(cpu 1): thermalmonitord\n\nMissing sensor(s): prs0 TG0B\n", "Barometer - usually the charging-port flex"},
      {"panic: x\nMissing sensor(s): TG0V\n", "Battery temperature sensor - battery or battery connector"},
      {"panic: x\nMissing sensor(s): TPé1\n", "Thermal sensor - check flex cables"},
      {"panic: x\nMissing sensor(s): mic10\n", "A sensor is missing - check the flex named in the log"},
      // Both a watchdog timeout and the battery: Battery is the earlier row.
      {"panic(cpu 3): watchdog timeout: no checkins from watchdogd\nbattery gas gauge not responding\n", "Battery"},
      {"panic(cpu 3): watchdog timeout: no checkins from watchdogd in 180 seconds\n",
       "Software hang (or an unknown part)"},
      {"panic(cpu 5): AppleANS3CGv2Controller: NAND timeout\n", "Storage (NAND) - logic board"},
      {"panic(cpu 2): SEP ROM Panic\n", "Secure Enclave - logic board (Face ID / Touch ID)"},
      {"panic(cpu 0): i2c3 transaction timed out\n", "I2C bus - a chip or flex on that bus"},
      {"panic(cpu 0): i2c30 thing\n", "Unknown - see the full log"},  // \b: i2c30 is not i2c3
      {"panic(cpu 0): Kernel data abort. at pc 0xfff\n", "Kernel crash - software or logic board"},
      {"panic(cpu 0): BATTERY low\n", "Unknown - see the full log"},  // case-sensitive
      // Only the first two non-blank lines are matched: the third line's "camera" is not.
      {"panic(cpu 0): something\n\n   \nsecond line\nthird camera line\n", "Unknown - see the full log"},
  };
  for (const auto& c : cases) EXPECT_EQ(part_of(c.panic), c.part) << c.panic;
}

TEST(ParsePanic, FieldsFromHeaderBodyAndFileName) {
  // The panic string has runs of spaces, a tab and leading spaces, so the summary must collapse
  // whitespace and trim both ends.
  ParsedPanic p = parse_panic("panic-full-2024-05-01-102233.000.ips",
                              ips("  panic(cpu 0 caller 0xfffffff01):   SMC   PANIC\t-  ASSERTION\n"
                                  "Missing sensor(s): mic1   prs0\nmore"));
  EXPECT_EQ(p.date, "2024-05-01 10:22:33");  // no date in the JSON: from the file name
  EXPECT_EQ(p.ios, "iPhone OS 17.4 (21E219)");
  EXPECT_EQ(p.product, "iPhone14,5");
  // Only the first line goes into the summary, with each whitespace run turned into a single
  // space.
  EXPECT_EQ(p.summary, "panic(cpu 0 caller 0xfffffff01): SMC PANIC - ASSERTION");
  // Sensor names are split on whitespace, however many spaces separate them.
  EXPECT_EQ(p.missing_sensors, (std::vector<std::string>{"mic1", "prs0"}));
  EXPECT_EQ(p.meaning, "The phone can't find the bottom microphone. Most often a faulty/aftermarket charging-port flex.");

  // A timestamp in the header wins over the file name and is kept exactly as written, fraction and
  // zone included.
  ParsedPanic dated = parse_panic("panic-full-2024-05-01-102233.ips", ips("x", "2024-06-02 08:00:00.00 +0100"));
  EXPECT_EQ(dated.date, "2024-06-02 08:00:00.00 +0100");

  // Not JSON at all: the raw text is the panic text, and bad bytes are replaced.
  ParsedPanic raw = parse_panic("panic-base.panic", "first \xff line\nwatchdog timeout\n");
  // date and ios are optionals and stay empty when the text is not JSON.
  EXPECT_FALSE(raw.date);
  EXPECT_FALSE(raw.ios);
  EXPECT_EQ(raw.panic, "watchdog timeout\n");  // the body after the first line
  EXPECT_EQ(raw.part, "Software hang (or an unknown part)");
  // A one-line text has nothing after its first line, so that line itself is the panic text, with
  // the bad byte replaced by U+FFFD.
  ParsedPanic one = parse_panic("panic-base.panic", "only \xff line");
  EXPECT_EQ(one.panic, "only \xEF\xBF\xBD line");

  // The summary is cut to 300 characters: from 400 e's and a final é, only the first 300 e's
  // remain.
  ParsedPanic long_line = parse_panic("p.ips", ips(std::string(400, 'e') + "\u00e9"));
  EXPECT_EQ(long_line.summary, std::string(300, 'e'));
}

TEST(ParsePanic, NamesAndSorting) {
  // Names count when they start with panic- and end in .ips or .panic, ignoring case; an extra
  // suffix after .ips, or any text before panic-, rules a name out.
  for (const char* name : {"panic-full-2024.ips", "Panic-Base-1.PANIC", "panic-full.panic"})
    EXPECT_TRUE(is_panic_name(name)) << name;
  for (const char* name : {"panic-full-2024.ips.synced", "ExcUserFault_x.ips", "mypanic-full.ips"})
    EXPECT_FALSE(is_panic_name(name)) << name;
  // crash_kind keeps the leading word of a crash file name, before its first separator; non-panic
  // logs are tallied under that word.
  EXPECT_EQ(crash_kind("ExcUserFault_backboardd-2025.ips"), "ExcUserFault");
  EXPECT_EQ(crash_kind("JetsamEvent-2024.ips"), "JetsamEvent");
  EXPECT_EQ(crash_kind("stacks.ips"), "stacks");

  // The sort puts the newest date first and undated logs last: c (March), then the two January
  // logs in a, d order, then b.
  std::vector<ParsedPanic> v(4);
  v[0].file = "a"; v[0].date = "2024-01-01";
  v[1].file = "b";
  v[2].file = "c"; v[2].date = "2024-03-01";
  v[3].file = "d"; v[3].date = "2024-01-01";
  sort_panics(v);
  EXPECT_EQ(v[0].file + v[1].file + v[2].file + v[3].file, "cadb");
}

// Writes a file under the phone's crash folder; a slash in the name puts it in a subfolder.
void write_crash(const SimPhones& phones, const std::string& name, const std::string& bytes) {
  phones.write_file("crash/" + name, bytes);
}

TEST(PanicLogsTool, RecordPageAndCopiesOfEveryPanic) {
  SimPhones phones;
  phones.minimal();
  // Log a has both a watchdog line and mic1, and the sensor rule wins; log c is also missing mic1,
  // so that cause counts 2.
  const std::string a = ips("panic(cpu 0): watchdog timeout\nMissing sensor(s): mic1 prs0\n", "2024-05-03 09:00:00");
  const std::string b = ips("panic(cpu 1): <script>alert(1)</script> AppleBaseband crashed & reset\n",
                            "2024-05-04 09:00:00");
  const std::string c = ips("panic(cpu 2): Kernel data abort\nMissing sensor(s): mic1\n");  // date from the name
  write_crash(phones, "panic-full-2024-05-01-102233.000.ips", a);
  // The Retired subfolder is read too, and its copy is saved flat in logs/ under its own file
  // name.
  write_crash(phones, "Retired/panic-full-2024-05-02-080000.000.ips", c);
  write_crash(phones, "panic-base-2024-05-04.ips", b);
  // Other crash logs are not parsed but counted by kind, giving two JetsamEvent and one stacks;
  // the .session file is not counted at all.
  write_crash(phones, "JetsamEvent-2024-05-01.ips", "{}");
  write_crash(phones, "JetsamEvent-2024-05-02.ips", "{}");
  write_crash(phones, "stacks-2024.ips", "{}");
  write_crash(phones, "log-power.session", "x");

  fs::path dest = testing::test_home() / "drive-p";
  fs::create_directories(dest / "Kelvarn");
  // --dest here already names the Kelvarn folder, and the output still lands in its exports
  // folder, without a second Kelvarn level.
  RunResult r = phones.run_tool("panic_logs", {"--job", "P1", "--dest", (dest / "Kelvarn").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  auto folders = testing::files_in(dest / "Kelvarn" / "exports", "P1_panics_");
  ASSERT_EQ(folders.size(), 1u);
  const fs::path& out = folders[0];
  // Copies are byte for byte, so comparing against the written text is enough.
  EXPECT_EQ(read_file(out / "logs" / "panic-full-2024-05-01-102233.000.ips"), a);
  EXPECT_EQ(read_file(out / "logs" / "panic-full-2024-05-02-080000.000.ips"), c);
  EXPECT_EQ(read_file(out / "logs" / "panic-base-2024-05-04.ips"), b);

  Json j = read_json_file(out / "panics.json");
  EXPECT_EQ(j["job"], "P1");
  EXPECT_EQ(j["model"], "iPhone 13 (iPhone14,5)");
  EXPECT_EQ(j["count"], 3);
  // first and last span all the dates: c's 2024-05-02 from its file name is the earliest, and b's
  // header timestamp is the latest.
  EXPECT_EQ(j["last"], "2024-05-04 09:00:00");
  EXPECT_EQ(j["first"], "2024-05-02 08:00:00");
  EXPECT_EQ(j["top_cause"], "Microphone 1 - usually the charging-port flex");
  EXPECT_EQ(j["top_count"], 2);
  EXPECT_EQ(j["causes"], (Json{{"Baseband (modem) - logic board", 1},
                               {"Microphone 1 - usually the charging-port flex", 2}}));
  EXPECT_EQ(j["other_logs"], (Json{{"JetsamEvent", 2}, {"stacks", 1}}));
  EXPECT_EQ(j["cleared"], false);
  ASSERT_EQ(j["panics"].size(), 3u);
  // The panics list is newest first, so b leads and a, with its two sensors, comes next.
  EXPECT_EQ(j["panics"][0]["file"], "panic-base-2024-05-04.ips");
  EXPECT_EQ(j["panics"][1]["missing_sensors"], Json::array({"mic1", "prs0"}));

  // The printed page mirrors the record: causes by count, the most likely one, other logs with ×
  // counts, and the iOS version split from its build.
  for (const char* line : {"\n=== Panic logs: 3 found ===\n", "  From 2024-05-02 08:00:00 to 2024-05-04 09:00:00\n",
                           "  2 x  Microphone 1 - usually the charging-port flex\n  1 x  Baseband (modem) - logic board\n",
                           "  Most likely: Microphone 1 - usually the charging-port flex\n",
                           "  Other crash logs: JetsamEvent \u00d72, stacks \u00d71\n", "Device : iPhone 13 (iPhone14,5) - iOS 17.4 (build 21E219)\n"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  // Without --clear the phone keeps its logs.
  EXPECT_TRUE(fs::exists(phones.phone() / "crash" / "panic-base-2024-05-04.ips"));

  std::string page = read_file(out / "index.html");
  // Markup in a panic string is escaped, so the page shows it as text.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; AppleBaseband crashed &amp; reset"), std::string::npos);
  EXPECT_NE(page.find("href=\"logs/panic-full-2024-05-01-102233.000.ips\""), std::string::npos);
  EXPECT_FALSE(testing::screenshot(out / "index.html", "panic-logs-three").empty());
}

TEST(PanicLogsTool, PhoneWithoutPanics) {
  SimPhones phones;
  phones.minimal();
  write_crash(phones, "JetsamEvent-2024-05-01.ips", "{}");
  // A phone with only non-panic logs still gets a record and a page.
  RunResult r = phones.run_tool("panic_logs", {"--job", "P0"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("=== Panic logs: 0 found ===\n  None - the phone hasn't restarted by itself recently. \u2714\n"),
            std::string::npos)
      << r.output;
  auto folders = testing::files_in(testing::test_home() / "exports", "P0_panics_");
  ASSERT_EQ(folders.size(), 1u);
  Json j = read_json_file(folders[0] / "panics.json");
  EXPECT_EQ(j["count"], 0);
  // With no panics, the top cause and the dates are null and the count is zero, rather than being
  // left out.
  EXPECT_TRUE(j["top_cause"].is_null());
  EXPECT_TRUE(j["first"].is_null());
  EXPECT_EQ(j["top_count"], 0);
  std::string page = read_file(folders[0] / "index.html");
  EXPECT_NE(page.find("<td colspan=\"3\">No panic logs - the phone has not restarted by itself recently.</td>"),
            std::string::npos);
  // The page footer still tallies the other crash logs.
  EXPECT_NE(page.find("0 panic log(s) \u00b7 other crash logs: JetsamEvent \u00d71"), std::string::npos);
  EXPECT_FALSE(testing::screenshot(folders[0] / "index.html", "panic-logs-none").empty());
}

TEST(PanicLogsTool, ClearEmptiesThePhoneOnlyAfterEveryCopy) {
  SimPhones phones;
  phones.generate(21);
  // Lists the panic logs at the top level of the crash folder before any run.
  auto on_phone = testing::files_in(phones.phone() / "crash", "panic-");
  ASSERT_FALSE(on_phone.empty());

  // One panic log that cannot be read: nothing may be cleared.
  fs::create_symlink("nowhere", phones.phone() / "crash" / "panic-full-2025-09-09-090909.ips");
  // One unreadable log stops the run with status 1 before any folder is made or any file removed.
  RunResult refused = phones.run_tool("panic_logs", {"--job", "C1", "--clear"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("Could not read the crash logs: "), std::string::npos) << refused.output;
  // Every log, the broken link included, is still on the phone.
  EXPECT_EQ(testing::files_in(phones.phone() / "crash", "panic-").size(), on_phone.size() + 1);
  EXPECT_TRUE(testing::files_in(testing::test_home() / "exports", "C1_panics_").empty());

  fs::remove(phones.phone() / "crash" / "panic-full-2025-09-09-090909.ips");
  RunResult r = phones.run_tool("panic_logs", {"--job", "C2", "--clear"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\n  The phone's crash logs were cleared - check again after the repair to confirm the fix.\n"),
            std::string::npos);
  // Once every copy has succeeded, --clear empties the whole crash folder, including the other
  // crash logs.
  EXPECT_TRUE(fs::is_empty(phones.phone() / "crash"));
  auto folders = testing::files_in(testing::test_home() / "exports", "C2_panics_");
  ASSERT_EQ(folders.size(), 1u);
  Json j = read_json_file(folders[0] / "panics.json");
  EXPECT_EQ(j["cleared"], true);
  EXPECT_GE(j["count"].get<std::size_t>(), on_phone.size());  // the Retired folder's too
  // Each top-level panic log is among the copies, under its own name.
  for (const auto& p : on_phone) EXPECT_TRUE(fs::exists(folders[0] / "logs" / p.filename())) << p;
}

TEST(PanicLogsTool, UntrustedPhoneIsRefused) {
  SimPhones phones;
  phones.minimal();
  phones.set_device("trusted", false);
  write_crash(phones, "panic-full-2024-05-01-102233.ips", ips("x"));
  RunResult r = phones.run_tool("panic_logs", {"--job", "U1"});
  // This tool has its own refusal text, which adds that Recovery mode blocks reading.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output,
            "No working iPhone found. Plug it in, unlock it, tap Trust, and try again.\n"
            "(Panic logs can't be read while the phone is in Recovery mode.)\n");
  // A refused run makes no folder for the job.
  EXPECT_TRUE(testing::files_in(testing::test_home() / "exports", "U1_").empty());
}

}  // namespace
}  // namespace kelvarn::device
