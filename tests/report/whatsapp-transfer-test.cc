// The WhatsApp transfer counter: the verdict rule, and counts of generated phones made
// through real (simulated) WhatsApp-only backups, with the record the report reads.
#include <gtest/gtest.h>

#include "launcher/save-locations.h"
#include "tests/report/report-fixture.h"
#include "tools/report/transfer-record.h"
#include "tools/report/whatsapp-count.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;

// Builds a count record {"apps": {name: {chats, messages, media}}} from (chats, messages) pairs,
// with media always 1.
Json count_of(std::map<std::string, std::pair<int, int>> apps) {
  Json a = Json::object();
  for (auto& [name, cm] : apps) a[name] = {{"chats", cm.first}, {"messages", cm.second}, {"media", 1}};
  return {{"apps", a}};
}

TEST(TransferCheck, VerdictRule) {
  struct Case {
    const char* what;
    Json before, after;
    bool ok;
    std::size_t entries;
  };
  // Messages pass at 98% of the earlier count: 9800 / 10000 passes and 9799 fails. Any drop in
  // chats fails even if the messages rise. With no before count there are no entries. An app
  // missing afterwards gets its own failing entry, and the overall check fails.
  const Case cases[] = {
      {"98% of the messages is enough", count_of({{"WhatsApp", {10, 10000}}}), count_of({{"WhatsApp", {10, 9800}}}),
       true, 1},
      {"one message less is not", count_of({{"WhatsApp", {10, 10000}}}), count_of({{"WhatsApp", {10, 9799}}}), false,
       1},
      {"one chat fewer is not, whatever the messages", count_of({{"WhatsApp", {10, 100}}}),
       count_of({{"WhatsApp", {9, 500}}}), false, 1},
      {"no before count: no entries, not ok", Json(), count_of({{"WhatsApp", {10, 100}}}), false, 0},
      {"Business gone after", count_of({{"WhatsApp", {3, 30}}, {"WhatsApp Business", {2, 5}}}),
       count_of({{"WhatsApp", {3, 30}}}), false, 2},
  };
  for (const auto& c : cases) {
    Json check = transfer::compare_counts(c.before, c.after, "2025-03-05T14:07:09");
    EXPECT_EQ(check["ok"], c.ok) << c.what;
    EXPECT_EQ(check["apps"].size(), c.entries) << c.what;
    EXPECT_EQ(check["method"], "counted on the new iPhone");
  }
  // The missing app's pairs are {before, 0}, listed after the app that was found. WhatsApp itself
  // still passes on its own.
  Json gone = transfer::compare_counts(cases[4].before, cases[4].after, "d");
  EXPECT_EQ(gone["apps"][1], Json({{"app", "WhatsApp Business"}, {"ok", false}, {"chats", {2, 0}},
                                   {"messages", {5, 0}}, {"media", {1, 0}}}));
  EXPECT_EQ(gone["apps"][0]["ok"], true);
}

TEST(TransferRecord, MissingOrDamagedReadsAsJustTheJob) {
  // A missing record and a truncated one both load as just {"job"}.
  EXPECT_EQ(transfer::load("T9"), Json({{"job", "T9"}}));
  write_text(transfer::record_path("T9"), "{\"job\": \"T9\", \"before\":");
  EXPECT_EQ(transfer::load("T9"), Json({{"job", "T9"}}));
  transfer::save("T9", {{"job", "T9"}, {"direction", "android"}});
  EXPECT_EQ(transfer::load("T9")["direction"], "android");
  // A job that could reach outside the transfers folder is refused with invalid_argument.
  EXPECT_THROW(transfer::save("../x", Json::object()), std::invalid_argument);
}

class WhatsAppCounter : public ::testing::Test {
 protected:
  // A generated old phone (seed 21, 8 chats) is shared by all counter tests. Each test then makes
  // its own copies as the new phone.
  static void SetUpTestSuite() {
    dir_ = new TempDir("wa-phones");
    old_ = new Phones(make_phone(dir_->path(), "old", 21, 8));
  }
  static void TearDownTestSuite() {
    delete old_;
    delete dir_;
  }
  static TempDir* dir_;
  static Phones* old_;
};
TempDir* WhatsAppCounter::dir_ = nullptr;
Phones* WhatsAppCounter::old_ = nullptr;

// Counts the backup folders that find_job returns for this label.
std::size_t job_folders(const std::string& label) { return find_job("backups", label).size(); }

TEST_F(WhatsAppCounter, OneChatMissingIsIncompleteAndTheReportSaysSo) {
  // With no full backup for W1, the before stage makes a quick WhatsApp-only backup, named
  // "W1-wa-old_…". It records the old phone's UDID and leaves no cache/wa_count folder behind.
  RunResult r = run_tool(*old_, "whatsapp_transfer", {"count", "--job", "W1", "--stage", "before"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Quick WhatsApp-only backup of the OLD iPhone"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("=== WhatsApp on the old iPhone ==="), std::string::npos) << r.output;
  Json record = transfer::load("W1");
  const std::int64_t chats = record["before"]["apps"]["WhatsApp"]["chats"].get<std::int64_t>();
  ASSERT_GT(chats, 1);
  EXPECT_EQ(record["before"]["device"]["udid"], read_json_file(old_->phone / "lockdown.json")["UniqueDeviceID"]);
  EXPECT_TRUE(record["before"]["backup"].get<std::string>().starts_with("W1-wa-old_"));
  EXPECT_FALSE(fs::exists(test_home() / "cache" / "wa_count"));

  // The old phone still plugged in: stopped before any backup is made.
  r = run_tool(*old_, "whatsapp_transfer", {"count", "--job", "W1", "--stage", "after"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("STOP: this is the OLD (source) phone"), std::string::npos) << r.output;
  EXPECT_EQ(job_folders("W1-wa-new"), 0u);

  // The new phone lacks the smallest chat.
  Phones fresh = other_phone(*old_, dir_->path(), "new1", "00008120-000AAAA0BBBB0001", "NEWSERIAL1");
  // Deletes every message of the chat that has the fewest messages, counting only types other than
  // 6 and 10; ties go to the lowest ZCHATSESSION. The after count then sees one chat fewer.
  RunResult sql = run_capture(
      {"sqlite3",
       (fresh.phone / "domains/AppDomainGroup-group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite").string(),
       "DELETE FROM ZWAMESSAGE WHERE ZCHATSESSION = (SELECT ZCHATSESSION FROM ZWAMESSAGE WHERE ZMESSAGETYPE NOT IN "
       "(6, 10) GROUP BY ZCHATSESSION ORDER BY COUNT(*), ZCHATSESSION LIMIT 1);"});
  ASSERT_EQ(sql.status, 0) << sql.output;
  // An incomplete check makes the after stage exit 1. The chats pair is recorded as {before,
  // before - 1}.
  r = run_tool(fresh, "whatsapp_transfer", {"count", "--job", "W1", "--stage", "after"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Transfer check: SOME CHATS MISSING ✘ - see the app"), std::string::npos) << r.output;
  record = transfer::load("W1");
  EXPECT_EQ(record["check"]["ok"], false);
  EXPECT_EQ(record["check"]["apps"][0]["chats"], Json({chats, chats - 1}));
  EXPECT_EQ(record["after"]["device"]["udid"], "00008120-000AAAA0BBBB0001");

  // The report read on the new phone shows the Incomplete row with these exact counts.
  r = run_tool(fresh, "test_report", {"--job", "W1", "--no-open"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string text = program_output({"pdftotext", "-layout", report_file("Report_W1_").string(), "-"});
  std::string expected = "Incomplete - iPhone → iPhone. WhatsApp: " + std::to_string(chats - 1) + " of " +
                         std::to_string(chats) + " chats";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

// An identical copy passes for both WhatsApp and WhatsApp Business, and the report shows "Checked
// - all moved".
TEST_F(WhatsAppCounter, IdenticalContentAllMoved) {
  ASSERT_EQ(run_tool(*old_, "whatsapp_transfer", {"count", "--job", "W2", "--stage", "before"}).status, 0);
  Phones same = other_phone(*old_, dir_->path(), "new2", "00008120-000AAAA0BBBB0002", "NEWSERIAL2");
  RunResult r = run_tool(same, "whatsapp_transfer", {"count", "--job", "W2", "--stage", "after"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("  Transfer check: ALL MOVED ✔"), std::string::npos) << r.output;
  Json check = transfer::load("W2")["check"];
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["apps"].size(), 2u);  // WhatsApp and WhatsApp Business
  r = run_tool(same, "test_report", {"--job", "W2", "--no-open"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string text = program_output({"pdftotext", "-layout", report_file("Report_W2_").string(), "-"});
  EXPECT_NE(text.find("Checked - all moved - iPhone → iPhone. WhatsApp: "), std::string::npos) << text;
}

// An existing full backup of the job ("W3_…") is counted instead of making a quick one. --fresh
// forces a new WhatsApp-only backup, which the record then names.
TEST_F(WhatsAppCounter, BeforeUsesTheJobsFullBackupUnlessFresh) {
  RunResult r = run_tool(*old_, "backup_phone", {"--job", "W3"});
  ASSERT_EQ(r.status, 0) << r.output;
  r = run_tool(*old_, "whatsapp_transfer", {"count", "--job", "W3", "--stage", "before"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Quick WhatsApp-only backup"), std::string::npos) << r.output;
  EXPECT_EQ(job_folders("W3-wa-old"), 0u);
  EXPECT_TRUE(transfer::load("W3")["before"]["backup"].get<std::string>().starts_with("W3_"));

  r = run_tool(*old_, "whatsapp_transfer", {"count", "--job", "W3", "--stage", "before", "--fresh"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Quick WhatsApp-only backup of the OLD iPhone"), std::string::npos) << r.output;
  EXPECT_EQ(job_folders("W3-wa-old"), 1u);
  EXPECT_TRUE(transfer::load("W3")["before"]["backup"].get<std::string>().starts_with("W3-wa-old_"));
}

// With no phone attached, the after stage stops with the plug-in message and the before stage
// fails its backup, both with status 1. A missing stage, an unknown stage or an unsafe job is a
// usage error (status 2). None of these runs changes the record.
TEST_F(WhatsAppCounter, NoBackupToCountAndBadUsage) {
  TempDir none("nophones");
  Phones nobody{none.path(), {}};
  RunResult r = run_tool(nobody, "whatsapp_transfer", {"count", "--job", "W4", "--stage", "after"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("No iPhone found. Plug in the NEW (target) iPhone, unlock it and tap Trust."),
            std::string::npos)
      << r.output;
  r = run_tool(nobody, "whatsapp_transfer", {"count", "--job", "W4", "--stage", "before"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("The WhatsApp backup didn't finish - see the messages above."), std::string::npos)
      << r.output;
  EXPECT_EQ(run_tool(nobody, "whatsapp_transfer", {"count", "--job", "W4"}).status, 2);
  EXPECT_EQ(run_tool(nobody, "whatsapp_transfer", {"count", "--job", "W4", "--stage", "later"}).status, 2);
  EXPECT_EQ(run_tool(nobody, "whatsapp_transfer", {"count", "--job", "../x", "--stage", "before"}).status, 2);
  EXPECT_EQ(transfer::load("W4"), Json({{"job", "W4"}}));
}

}  // namespace
}  // namespace kelvarn::testing
