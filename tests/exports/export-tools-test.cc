// The three export tools end to end: a simulated phone, an encrypted full backup made by
// backup_phone, the newest backup found across the data folder and a drive, and the
// result files checked against the phone's own databases (counted by the sqlite3
// program), read back by an independent vCard parser and CSV reader, and shown in
// Chromium.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "backupdata/contacts-export.h"
#include "core/job-number.h"
#include "core/json-io.h"
#include "core/process.h"
#include "tests/exports/export-fixtures.h"
#include "tests/support/test-support.h"

namespace kelvarn::exports {
namespace {
namespace fs = std::filesystem;
using testing::run_kelvarn;
using testing::TempDir;

// The password of the simulated backups. tool() passes it to every run unless a test sets
// BRV_BACKUP_PASSWORD itself.
const char* PASSWORD = "shop-Pass 1";
// Every backup and result folder of these tests is named from this job, as JOB_<stamp> or
// JOB_<kind>_...
const std::string JOB = "E2E-7";

// Lines of the sqlite3 program that count what each export keeps.
const std::string CONTACTS_KEPT =
    "SELECT count(*) FROM ABPerson p WHERE coalesce(Prefix,'')<>'' OR coalesce(First,'')<>'' OR "
    "coalesce(Middle,'')<>'' OR coalesce(Last,'')<>'' OR coalesce(Suffix,'')<>'' OR coalesce(Organization,'')<>'' OR "
    "EXISTS(SELECT 1 FROM ABMultiValue v WHERE v.record_id=p.ROWID AND v.property IN (3,4) AND coalesce(v.value,'')<>'')";
using testing::SMS_KEPT;
using testing::WA_KEPT;

// One simulated phone and its two backups are shared by all tests. SetUpTestSuite builds them
// once, and each test then runs a tool and checks its files against copies of the phone's
// databases.
class ExportTools : public ::testing::Test {
 protected:
  // Owned through a raw pointer: created in SetUpTestSuite and deleted in TearDownTestSuite. Being
  // static inline, it is visible to both static hooks and to every test.
  static inline TempDir* world = nullptr;
  // newest_backup is the device folder inside the drive's job folder, which carries the later
  // stamp.
  static inline fs::path phone, drive_root, newest_backup;

  // Copies a database and its journal from the phone's domain tree into world/sql/<tag> and
  // returns the copy's path for sqlite3 counts.
  static fs::path db_copy(const std::string& domain_rel, const std::string& tag) {
    return testing::copy_with_journal(phone / "domains" / domain_rel, world->path() / "sql" / tag);
  }

  // Runs the program with "--run" first and environment settings that point it at the simulated
  // phones and drive folders. An entry the caller sets for BRV_BACKUP_PASSWORD, even one holding
  // nullopt, is left as given.
  static RunResult tool(const std::vector<std::string>& args,
                                 std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> all{"--run"};
    all.insert(all.end(), args.begin(), args.end());
    env["BRV_TICKET"] = "0123456789";
    env["KELVARN_SIM_PHONES"] = (world->path() / "phones").string();
    env["KELVARN_DRIVE_DIRS"] = (world->path() / "drives").string();
    if (!env.count("BRV_BACKUP_PASSWORD")) env["BRV_BACKUP_PASSWORD"] = PASSWORD;
    return run_kelvarn(all, env);
  }

  // The order matters: the phone must exist before the backups, and both backups must exist before
  // they are renamed.
  static void SetUpTestSuite() {
    world = new TempDir("e2e");
    phone = world->path() / "phones" / "p1";
    auto made = run_capture({(testing::build_dir() / "kelvarn-sim").string(), "make", phone.string(), "--seed",
                                      "11", "--messages", "400", "--contacts", "50", "--chats", "9", "--photos", "2"});
    ASSERT_EQ(made.status, 0) << made.output;
    // Two roots: the data folder and a drive with a Kelvarn folder. The older backup
    // stays on this computer, the newer goes to the drive.
    drive_root = world->path() / "drives" / "SSD";
    // The drive counts as a root only once its Kelvarn folder exists, so the folder is made before
    // the --dest backup.
    fs::create_directories(drive_root / "Kelvarn");
    auto local = tool({"backup_phone", "--job", JOB});
    ASSERT_EQ(local.status, 0) << local.output;
    auto drive = tool({"backup_phone", "--job", JOB, "--dest", drive_root.string()});
    ASSERT_EQ(drive.status, 0) << drive.output;
    // Renames each JOB_ folder under backups to JOB_<stamp>. The drive's later stamp is what makes
    // its copy the newest backup.
    auto restamp = [](const fs::path& backups, const std::string& stamp) {
      for (const auto& e : fs::directory_iterator(backups))
        if (e.path().filename().string().rfind(JOB + "_", 0) == 0)
          fs::rename(e.path(), backups / (JOB + "_" + stamp));
    };
    restamp(testing::test_home() / "backups", "20240101_0900");
    restamp(drive_root / "Kelvarn" / "backups", "20240102_0800");
    // Takes a directory inside the drive's job folder as the device folder, and the ASSERT below
    // requires that one exists.
    for (const auto& e : fs::directory_iterator(drive_root / "Kelvarn" / "backups" / (JOB + "_20240102_0800")))
      if (e.is_directory()) newest_backup = e.path();
    ASSERT_FALSE(newest_backup.empty());
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  // The one result folder of `kind` on the drive-less data folder.
  static fs::path result_of(const std::string& kind) {
    // Stays an empty path when no folder matches, which the callers' ASSERT_FALSE catches.
    fs::path found;
    for (const auto& e : fs::directory_iterator(testing::test_home() / "exports"))
      if (e.path().filename().string().rfind(JOB + "_" + kind + "_", 0) == 0) found = e.path();
    return found;
  }
};

TEST_F(ExportTools, ContactsFromTheNewestBackupMatchTheAddressBook) {
  auto r = tool({"export_contacts", "--job", JOB});
  ASSERT_EQ(r.status, 0) << r.output;
  // The drive backup is newer, so the tool must report it even though its results go to the data
  // folder.
  EXPECT_NE(r.output.find("\nBackup : " + newest_backup.string() + "\n"), std::string::npos) << r.output;
  fs::path out = result_of("contacts");
  ASSERT_FALSE(out.empty());
  // The _tmp staging folder must be gone once the run succeeds.
  EXPECT_FALSE(fs::exists(out / "_tmp"));
  Json summary = read_json_file(out / "contacts.json");
  fs::path ab = db_copy("HomeDomain/Library/AddressBook/AddressBook.sqlitedb", "ab");
  EXPECT_GT(summary["contacts"].get<long long>(), 10);
  // CONTACTS_KEPT counts people with any non-empty name or organisation field, or a non-empty
  // value of property 3 or 4, the phone and email properties counted below.
  EXPECT_EQ(summary["contacts"].get<long long>(), testing::sqlite3_count(ab, CONTACTS_KEPT));
  EXPECT_EQ(summary["with_phone"].get<long long>(),
            testing::sqlite3_count(ab, "SELECT count(DISTINCT record_id) FROM ABMultiValue v JOIN ABPerson p ON "
                                       "p.ROWID=v.record_id WHERE property=3 AND coalesce(value,'')<>''"));
  EXPECT_EQ(summary["with_email"].get<long long>(),
            testing::sqlite3_count(ab, "SELECT count(DISTINCT record_id) FROM ABMultiValue v JOIN ABPerson p ON "
                                       "p.ROWID=v.record_id WHERE property=4 AND coalesce(value,'')<>''"));
  EXPECT_EQ(summary["job"], JOB);
  EXPECT_TRUE(std::regex_match(summary["date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // The summary must keep its key order, with "job" first.
  EXPECT_EQ(std::string(summary.begin().key()), "job");
  // Non-ASCII never appears raw in the summary.
  for (unsigned char c : testing::slurp(out / "contacts.json")) EXPECT_LT(c, 0x80);

  // An independent vCard parser reads every card back with the same names and numbers.
  auto parsed = run_capture(
      {"/usr/bin/python3", "-c",
       "import sys, vobject\n"
       "n = 0; tel = 0\n"
       "for card in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
       "    n += 1; tel += len(card.contents.get('tel', []))\n"
       "    assert card.fn.value.strip(), card\n"
       "print(n, tel)\n",
       (out / "contacts.vcf").string()});
  // The Python script prints the number of cards and the total number of TEL lines, and fails on
  // any card without a non-blank FN.
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  // This counts every non-empty phone value rather than distinct people, to match the total number
  // of TEL lines.
  long long phones = testing::sqlite3_count(ab, "SELECT count(*) FROM ABMultiValue v JOIN ABPerson p ON "
                                                "p.ROWID=v.record_id WHERE property=3 AND coalesce(value,'')<>''");
  EXPECT_EQ(parsed.output, std::to_string(summary["contacts"].get<long long>()) + " " + std::to_string(phones) + "\n");

  // In "1, x,3" the "x" must be ignored, and --out writes the results straight into the ids
  // folder.
  auto only = tool({"export_contacts", "--job", JOB, "--ids", "1, x,3", "--out", (world->path() / "ids").string()});
  ASSERT_EQ(only.status, 0) << only.output;
  // Exactly the kept contacts among ids 1 and 3 ("x" is ignored), and there are some.
  const std::string kept_1_3 = "SELECT count(*) FROM ABPerson p WHERE p.ROWID IN (1, 3) AND p.ROWID IN (SELECT ROWID" +
                               CONTACTS_KEPT.substr(CONTACTS_KEPT.find(" FROM ABPerson p")) + ")";
  // kept_1_3 reuses CONTACTS_KEPT from " FROM ABPerson p" onward as a subquery, giving "... IN
  // (SELECT ROWID FROM ABPerson p WHERE ...)".
  const long long expected = testing::sqlite3_count(ab, kept_1_3);
  // Requiring a non-zero count keeps the check from passing on an empty result.
  ASSERT_GT(expected, 0);
  EXPECT_EQ(read_json_file(world->path() / "ids" / "contacts.json")["contacts"].get<long long>(), expected);
}

// Two runs to the same --dest within one minute must produce two result folders, each with its own
// contacts.json.
TEST_F(ExportTools, SecondRunInTheSameMinuteKeepsTheFirstRunsFiles) {
  const fs::path drive = world->path() / "again";
  fs::create_directories(drive);
  ASSERT_EQ(tool({"export_contacts", "--job", JOB, "--dest", drive.string()}).status, 0);
  ASSERT_EQ(tool({"export_contacts", "--job", JOB, "--dest", drive.string()}).status, 0);
  std::vector<fs::path> runs;
  for (const auto& e : fs::directory_iterator(drive / "Kelvarn" / "exports")) runs.push_back(e.path());
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) EXPECT_TRUE(fs::exists(r / "contacts.json")) << r;
}

TEST_F(ExportTools, MessagesCountsMatchTheMessagesDatabase) {
  auto r = tool({"export_messages", "--job", JOB});
  ASSERT_EQ(r.status, 0) << r.output;
  fs::path out = result_of("messages");
  ASSERT_FALSE(out.empty());
  EXPECT_FALSE(fs::exists(out / "_tmp"));
  Json summary = read_json_file(out / "messages.json");
  fs::path sms = db_copy("HomeDomain/Library/SMS/sms.db", "sms");
  EXPECT_GT(summary["messages"].get<long long>(), 100);
  EXPECT_EQ(summary["messages"].get<long long>(), testing::sqlite3_count(sms, "SELECT count(*)" + SMS_KEPT));
  EXPECT_EQ(summary["conversations"].get<long long>(),
            testing::sqlite3_count(sms, "SELECT count(DISTINCT j.chat_id)" + SMS_KEPT));
  // Counts the attachments of kept messages that have a non-empty filename. Each one must be
  // reported as either saved or missing.
  long long attachments = testing::sqlite3_count(
      sms, "SELECT count(*) FROM message_attachment_join x JOIN attachment t ON t.ROWID=x.attachment_id WHERE "
           "coalesce(t.filename,'')<>'' AND x.message_id IN (SELECT m.ROWID" + SMS_KEPT + ")");
  EXPECT_EQ(summary["attachments_saved"].get<long long>() + summary["attachments_missing"].get<long long>(),
            attachments);
  EXPECT_GT(summary["attachments_saved"].get<long long>(), 0);
  int pages = 0;
  // The bool adds 0 or 1, so pages counts the .html files, one per conversation.
  for (const auto& e : fs::directory_iterator(out / "conversations")) pages += e.path().extension() == ".html";
  EXPECT_EQ(pages, summary["conversations"].get<int>());
  // The printed summary must give the path of the result's index page.
  EXPECT_NE(r.output.find("  Open                : " + (out / "index.html").string()), std::string::npos);

  // The CSV reads back with Python's csv module: BOM, header, CR LF rows, one per message.
  auto csv = run_capture(
      {"/usr/bin/python3", "-c",
       "import csv, sys\n"
       "raw = open(sys.argv[1], 'rb').read()\n"
       "assert raw.startswith(b'\\xef\\xbb\\xbf'), 'no BOM'\n"
       "body = raw[3:].decode('utf-8')\n"
       "assert body.count('\\r\\n') >= body.count('\\n') - sum(f.count('\\n') for r in csv.reader(body.splitlines(True)) for f in r)\n"
       "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')))\n"
       "assert rows[0] == ['Conversation','Date','Time','From','Message','Attachments','Service'], rows[0]\n"
       "assert all(len(r) == 7 for r in rows), 'ragged row'\n"
       "print(len(rows) - 1)\n",
       (out / "messages.csv").string()});
  // The script checks the byte order mark, that line breaks outside quoted fields are CR LF, the
  // seven-column header and that every row has seven fields. It prints the row count minus the
  // header.
  ASSERT_EQ(csv.status, 0) << csv.output;
  EXPECT_EQ(csv.output, std::to_string(summary["messages"].get<long long>()) + "\n");
}

TEST_F(ExportTools, WhatsAppCountsMatchBothAppsDatabases) {
  auto r = tool({"export_whatsapp", "--job", JOB});
  ASSERT_EQ(r.status, 0) << r.output;
  fs::path out = result_of("whatsapp");
  ASSERT_FALSE(out.empty());
  EXPECT_FALSE(fs::exists(out / "_tmp"));
  EXPECT_FALSE(fs::exists(out / "_ab"));
  Json summary = read_json_file(out / "whatsapp.json");
  // The apps array is ordered: index 0 is WhatsApp and index 1 is WhatsApp Business, matching
  // domains[].
  ASSERT_EQ(summary["apps"].size(), 2u);
  const char* domains[] = {"AppDomainGroup-group.net.whatsapp.WhatsApp.shared",
                           "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared"};
  for (int n = 0; n < 2; ++n) {
    const Json& app = summary["apps"][n];
    fs::path db = db_copy(std::string(domains[n]) + "/ChatStorage.sqlite", "wa" + std::to_string(n));
    EXPECT_GT(app["messages"].get<long long>(), 0);
    EXPECT_EQ(app["messages"].get<long long>(), testing::sqlite3_count(db, "SELECT count(*)" + WA_KEPT));
    EXPECT_EQ(app["chats"].get<long long>(), testing::sqlite3_count(db, "SELECT count(DISTINCT ZCHATSESSION)" + WA_KEPT));
    EXPECT_TRUE(fs::exists(fs::path(app["folder"].get<std::string>()) / "index.html"));
  }
  EXPECT_EQ(summary["apps"][0]["app"], "WhatsApp");
  // The second app's pages go in a WhatsApp_Business folder inside the result.
  EXPECT_EQ(summary["apps"][1]["folder"], (out / "WhatsApp_Business").string());

  // Only app 1 listed: WhatsApp Business alone.
  auto business = tool({"export_whatsapp", "--job", JOB, "--chats", "1:1,1:2,7:1", "--no-attachments", "--out",
                        (world->path() / "wab").string()});
  // "7:1" names no known app, so only app 1 is exported. --no-attachments makes media_saved 0, and
  // no WhatsApp folder is created.
  ASSERT_EQ(business.status, 0) << business.output;
  Json only = read_json_file(world->path() / "wab" / "whatsapp.json");
  ASSERT_EQ(only["apps"].size(), 1u);
  EXPECT_EQ(only["apps"][0]["app"], "WhatsApp Business");
  EXPECT_EQ(only["apps"][0]["media_saved"], 0);
  EXPECT_FALSE(fs::exists(world->path() / "wab" / "WhatsApp"));
}

TEST_F(ExportTools, PagesOfTheGeneratedPhoneInChromium) {
  // Skipped when Chromium is not installed.
  if (!fs::exists(testing::CHROMIUM)) GTEST_SKIP() << "no Chromium at " << testing::CHROMIUM;
  fs::path out = world->path() / "pages";
  ASSERT_EQ(tool({"export_messages", "--job", JOB, "--out", (out / "m").string()}).status, 0);
  ASSERT_EQ(tool({"export_whatsapp", "--job", JOB, "--out", (out / "w").string()}).status, 0);
  // The busiest conversation of each, and the indexes.
  auto biggest = [](const fs::path& dir) {
    // Keeps the largest .html file in dir by size, or an empty path when there is none.
    fs::path best;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".html" && (best.empty() || e.file_size() > fs::file_size(best))) best = e.path();
    return best;
  };
  fs::path conversation = biggest(out / "m" / "conversations");
  fs::path chat = biggest(out / "w" / "WhatsApp" / "chats");
  ASSERT_FALSE(conversation.empty());
  ASSERT_FALSE(chat.empty());
  testing::screenshot(conversation, "exports-messages-conversation.png");
  testing::screenshot(out / "m" / "index.html", "exports-messages-index.png");
  testing::screenshot(chat, "exports-whatsapp-chat.png");
  testing::screenshot(out / "w" / "WhatsApp" / "index.html", "exports-whatsapp-index.png");
  // The generated phone's voice notes play in the page.
  std::string all;
  for (const auto& e : fs::directory_iterator(out / "w" / "WhatsApp" / "chats"))
    if (e.path().extension() == ".html") all += testing::slurp(e.path());
  // A voice note must appear as an audio element whose source ends in .opus.
  EXPECT_NE(all.find(".opus\"></audio>"), std::string::npos);
}

// Each case must exit with status 2 and print its text. A cloud.json with a label names the label,
// and one without a label says "the cloud".
TEST_F(ExportTools, MissingBackupCloudOnlyAndUsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"export_contacts", "--job", "NOPE1"},
       "\nNo backup found for job NOPE1.\nMake one first: connect the phone and run 'Full backup' for this job number.\n"},
      {{"export_messages", "--job", "CLD1"},
       "\nJob CLD1's backup is in Dropbox, not on this computer.\nDownload it first: Storage > 'Download backup from "
       "cloud'.\n"},
      {{"export_whatsapp", "--job", "CLD2"}, "\nJob CLD2's backup is in the cloud, not on this computer.\n"},
      {{"export_contacts"}, "give --job or --backup\n"},
      {{"export_contacts", "--job", "../x"}, "Usage error"},
      {{"export_messages", "--backup", (testing::test_home() / "nothing-here").string()}, "No backup found in"},
  };
  // A cloud.json in the job folder makes that job's backup count as held in the cloud only.
  testing::write_text(testing::test_home() / "backups" / "CLD1_20240101_0900" / "cloud.json",
                      R"({"label": "Dropbox", "remote": "x"})");
  testing::write_text(testing::test_home() / "backups" / "CLD2_20240101_0900" / "cloud.json", R"({"remote": "x"})");
  for (const auto& c : cases) {
    auto r = tool(c.args);
    EXPECT_EQ(r.status, 2) << c.args.back() << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // No run left a result folder of these jobs behind, under any name the exports use.
  std::error_code ec;
  // The error_code form makes a missing exports folder end the loop instead of throwing.
  for (const auto& e : fs::directory_iterator(testing::test_home() / "exports", ec))
    for (const char* job : {"NOPE1", "CLD1", "CLD2"})
      for (const char* kind : {"contacts", "messages", "whatsapp"}) {
        // is_job_name with form.kind set matches result folder names of that job and kind.
        JobName form;
        form.kind = kind;
        EXPECT_FALSE(is_job_name(e.path().filename().string(), job, form)) << e.path();
      }
}

// A wrong or missing password must exit 1 before the --dest folder is created.
TEST_F(ExportTools, WrongOrMissingPasswordExitsOneBeforeAnyFolder) {
  fs::path dest = world->path() / "pw-drive";
  auto wrong = tool({"export_contacts", "--job", JOB, "--dest", dest.string()}, {{"BRV_BACKUP_PASSWORD", "nope"}});
  EXPECT_EQ(wrong.status, 1) << wrong.output;
  EXPECT_NE(wrong.output.find("Wrong or missing backup password."), std::string::npos) << wrong.output;
  auto none = tool({"export_messages", "--job", JOB, "--dest", dest.string()}, {{"BRV_BACKUP_PASSWORD", std::nullopt}});
  EXPECT_EQ(none.status, 1) << none.output;
  // With no password given, the tool asks for --password instead of reporting a wrong one.
  EXPECT_NE(none.output.find("This backup is encrypted - add --password."), std::string::npos) << none.output;
  EXPECT_FALSE(fs::exists(dest));
  // The job folder (one level above the device folder) opens the backup inside it.
  auto by_folder = tool({"export_contacts", "--backup", newest_backup.parent_path().string(), "--out",
                         (world->path() / "by-folder").string()});
  EXPECT_EQ(by_folder.status, 0) << by_folder.output;
  EXPECT_NE(by_folder.output.find("Backup : " + newest_backup.string()), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::exports
