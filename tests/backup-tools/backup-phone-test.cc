// backup_phone and backup_password end to end: the real executable, a generated phone
// behind the simulated device services, real encrypted backups read back by the reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "backupdata/backup-reader.h"
#include "core/regex.h"
#include "tests/backup-tools/phone-template.h"
#include "tests/cloud/loopback-remote.h"
#include "tests/support/phone-backend.h"
#include "tools/device/backup-phone.h"
#include "tools/device/backup2-cli.h"
#include "phonesim/phone-folder.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;

// Each run writes its job summary as backup.json in the job folder; this reads it back.
Json read_record(const fs::path& job_dir) { return read_json_file(job_dir / "backup.json"); }

// A process may end while it is read: whatever could be read, errors ignored.
std::string cmdline_of(const fs::path& proc_dir) {
  std::string s;
  // cmdline holds the arguments separated by NUL bytes. A process that has already exited makes
  // open fail and gives an empty string.
  int fd = ::open((proc_dir / "cmdline").c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buf[4096];
  // Reads until end of file or an error and keeps whatever arrived before that.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // NULs become spaces so that a search such as "--pmd backup2" can span two arguments.
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// The password reaches the child only through BRV_BACKUP_PASSWORD. The test fails if any process's
// command line ever contains it during the run.
TEST(FullBackup, EncryptedBackupLandsInTheJobFolderAndThePasswordNeverShowsOnACommandLine) {
  TempDir dir("bk");
  SimPhone phone = copy_phone(dir);
  const std::string password = "Shop-Secret-4711";
  fs::path home = dir / "home";
  std::vector<std::string> argv{kelvarn_exe().string(), "--run", "backup_phone", "--job", "J42"};
  ChildOptions opt;
  opt.env = phones_env(phone.root);
  opt.env["KELVARN_HOME"] = home.string();
  opt.env["BRV_TICKET"] = "a1b2c3d4e5";
  opt.env["BRV_BACKUP_PASSWORD"] = password;
  std::string output;
  std::set<std::string> seen_commands;
  bool leaked = false;
  {
    // Each pass of the loop scans /proc, then waits at most 1 ms for child output. The loop ends
    // when read_some gives nothing back.
    ChildProcess p(argv, opt);
    for (;;) {
      // Every process on the machine, again and again while the backup runs: the device
      // command line of a small phone lives only some tens of milliseconds.
      std::error_code ec;
      // The error_code overloads keep an entry that vanishes mid-scan from throwing; an error ends
      // only the current pass.
      for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto& e = *it;
        std::string name = e.path().filename().string();
        // Only numeric entries of /proc are processes.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string cmd = cmdline_of(e.path());
        if (cmd.find(password) != std::string::npos) leaked = true;
        // Device command lines are collected to prove the scan really caught one. Without that
        // proof, a scan too slow to see anything would pass the leak check as well.
        if (cmd.find("--pmd backup2") != std::string::npos) seen_commands.insert(cmd);
      }
      auto piece = p.read_some(std::chrono::milliseconds(1));
      if (!piece) break;
      output += *piece;
    }
    // wait runs inside the block, so the child has exited before any of the checks below.
    EXPECT_EQ(p.wait(), 0) << output;
  }
  EXPECT_FALSE(leaked);
  // The scan did see the device command line, with the placeholder in the password's place.
  ASSERT_FALSE(seen_commands.empty()) << output;
  bool placeholder = false;
  // At least one caught device command line must carry @BRV_BACKUP_PASSWORD where the password
  // would otherwise stand.
  for (const auto& c : seen_commands) placeholder = placeholder || c.find("@BRV_BACKUP_PASSWORD") != std::string::npos;
  EXPECT_TRUE(placeholder);

  fs::path job_dir = only_child(home / "backups");
  // The folder name must be the job number, then an underscore, eight digits, an underscore and
  // four digits.
  EXPECT_TRUE(std::regex_match(job_dir.filename().string(), std::regex(R"(J42_\d{8}_\d{4})"))) << job_dir;
  Json rec = read_record(job_dir);
  EXPECT_EQ(rec["job"], "J42");
  EXPECT_EQ(rec["success"], true);
  EXPECT_EQ(rec["password_verified"], true);
  EXPECT_EQ(rec["encrypted"], true);
  EXPECT_EQ(rec["snapshot_state"], "finished");
  EXPECT_EQ(rec["device"]["udid"], phone.udid);
  EXPECT_EQ(rec["missing_files"], Json::array());
  EXPECT_GT(rec["size_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_NE(output.find("=== Backup complete ✔ ==="), std::string::npos) << output;
  EXPECT_NE(output.find("Password verified - it opens this backup ✔"), std::string::npos);
  EXPECT_TRUE(Regex(R"(\d+(\.\d+)?%)").search(output)) << "no progress line";
  EXPECT_NE(output.find("Record the backup password on the job ticket"), std::string::npos);

  // Everything on the phone is in the backup, byte for byte, and only with the password.
  auto b = backup::Backup::open(job_dir / phone.udid, password);
  auto files = phone_files(phone);
  // More than 20 files, so the comparison cannot pass trivially on an empty phone.
  ASSERT_GT(files.size(), 20u);
  EXPECT_EQ(b->entries({}, true).size(), files.size());
  for (const auto& [key, path] : files) {
    auto e = b->find(key.first, key.second);
    ASSERT_TRUE(e) << key.first << "/" << key.second;
    EXPECT_TRUE(e->read_all() == slurp(path)) << key.second;
  }
  // A wrong password must fail with WrongPassword specifically, not open or fail some other way.
  EXPECT_THROW((void)backup::Backup::open(job_dir / phone.udid, "wrong"), backup::WrongPassword);
}

// The phone already carries the owner's password, so the tool must not put its own in place.
TEST(FullBackup, OwnersPasswordStopsWithoutOneAndFailsTheProofWithAWrongOne) {
  TempDir dir("bk");
  SimPhone phone = copy_phone(dir);
  device::sim::PhoneFolder(phone.phone).set_backup_password("owners-own");
  fs::path home = dir / "home";

  RunResult none = run_with_phone(phone, {"--run", "backup_phone", "--job", "J1"}, {{"KELVARN_HOME", home.string()}});
  // Without any password the run exits 1 and asks for the owner's. A job folder is made, but
  // nothing of the device lands in it.
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("This phone ALREADY has a backup password set (by the owner)."), std::string::npos)
      << none.output;
  EXPECT_NE(none.output.find("re-run with --password THEIR_PASSWORD"), std::string::npos);
  fs::path stopped = only_child(home / "backups");
  EXPECT_FALSE(fs::exists(stopped / phone.udid));  // stopped before anything was backed up
  // Removed so that the second run's job folder is again the only child.
  fs::remove_all(home / "backups");

  RunResult wrong = run_with_phone(phone, {"--run", "backup_phone", "--job", "J1"},
                                   {{"KELVARN_HOME", home.string()}, {"BRV_BACKUP_PASSWORD", "shop-pw"}});
  // With a password that is not the owner's, the backup still succeeds and exits 0.
  // password_verified is false and a mismatch warning is printed.
  EXPECT_EQ(wrong.status, 0) << wrong.output;
  Json rec = read_record(only_child(home / "backups"));
  EXPECT_EQ(rec["success"], true);
  EXPECT_EQ(rec["password_verified"], false);
  EXPECT_NE(wrong.output.find("PASSWORD MISMATCH: the backup was saved, but the password you entered does NOT"),
            std::string::npos);
  // The phone kept its owner's password and its backup opens with it.
  EXPECT_TRUE(device::sim::PhoneFolder(phone.phone).check_backup_password("owners-own"));
  EXPECT_NO_THROW((void)backup::Backup::open(only_child(home / "backups") / phone.udid, "owners-own"));
}

TEST(FullBackup, WithoutAJobTheFolderIsNamedAfterTheSerialAndUnencryptedIsNoted) {
  TempDir dir("bk");
  SimPhone phone = copy_phone(dir);
  // A serial with characters that must not reach a folder name.
  device::sim::PhoneFolder(phone.phone).update_json("lockdown.json", [&](Json& l) {
    l["SerialNumber"] = phone.serial + "/../A B";
  });
  fs::path home = dir / "home";
  RunResult r = run_with_phone(phone, {"--run", "backup_phone"}, {{"KELVARN_HOME", home.string()}});
  EXPECT_EQ(r.status, 0) << r.output;
  fs::path job_dir = only_child(home / "backups");
  // Each of '/', '.', '.', '/' and the space turns into '_', so "/../A B" becomes "____A_B",
  // followed by '_' and the digits.
  EXPECT_TRUE(std::regex_match(job_dir.filename().string(), std::regex(phone.serial + R"(____A_B_\d{8}_\d{4})")))
      << job_dir;
  Json rec = read_record(job_dir);
  // Without a job, job and password_verified are null, which is distinct from false.
  EXPECT_EQ(rec["job"], nullptr);
  EXPECT_EQ(rec["encrypted"], false);
  EXPECT_EQ(rec["password_verified"], nullptr);
  EXPECT_NE(r.output.find("NOTE: unencrypted backup."), std::string::npos);
}

TEST(FullBackup, ABadJobNumberStopsBeforeThePhoneIsAsked) {
  TempDir dir("bk");
  SimPhone phone = copy_phone(dir);
  fs::path home = dir / "home";
  // Path separators, dot-dot and spaces are each refused with exit 2 and exactly one line of
  // output.
  for (const char* job : {"../x", "J 1", "J/1"}) {
    RunResult r = run_with_phone(phone, {"--run", "backup_phone", "--job", job}, {{"KELVARN_HOME", home.string()}});
    EXPECT_EQ(r.status, 2) << job;
    EXPECT_EQ(r.output, std::string("STOP: not a valid job number: ") + job + "\n");
  }
  // The refusal comes before any folder is made and before the simulated phone records any event.
  EXPECT_FALSE(fs::exists(home / "backups"));
  EXPECT_TRUE(device::sim::PhoneFolder(phone.phone).events().empty());
}

TEST(FullBackup, ADeviceIdThatIsNoneStopsBeforeAnyFolderIsMade) {
  TempDir dir("bk");
  SimPhone phone = copy_phone(dir);
  // The phone reports "../x" as its UDID, which would leave the backups folder if it were used as
  // a path part.
  device::sim::PhoneFolder(phone.phone).update_json("lockdown.json", [](Json& l) { l["UniqueDeviceID"] = "../x"; });
  fs::path home = dir / "home";
  RunResult r = run_with_phone(phone, {"--run", "backup_phone", "--job", "U9"}, {{"KELVARN_HOME", home.string()}});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("STOP: the iPhone reported a device id that is not one (../x)"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(home / "backups"));
}

TEST(SpaceCheck, TheRuleAndADriveWhoseFreeSpaceCannotBeRead) {
  // Each case gives the phone's used bytes, the drive's usage (absent when it cannot be read) and
  // the expected refusal. GB is 10^9 bytes, so 120'000'000'000 prints as 120.00 GB. 100 GB used is
  // refused with 120 GB free and accepted with 130 GB free. A used size of 0 means no check, even
  // when the drive cannot be read.
  struct Case {
    std::uint64_t used;
    std::optional<Usage> drive;
    std::optional<std::string> refusal;
  } cases[] = {
      {0, std::nullopt, std::nullopt},  // the phone reports nothing: no check
      {100'000'000'000ULL, Usage{120'000'000'000ULL, 500'000'000'000ULL},
       "STOP: destination has 120.00 GB free but the phone has 100.00 GB used."},
      {100'000'000'000ULL, Usage{130'000'000'000ULL, 500'000'000'000ULL}, std::nullopt},
      {100'000'000'000ULL, std::nullopt,
       "STOP: could not read how much space is free at the destination, so the backup was not started. "
       "Check that the drive is still connected, or pick another one in 'Save to'."},
  };
  for (const auto& c : cases) EXPECT_EQ(device::space_refusal(c.used, c.drive), c.refusal) << c.used;
}

// Both flags are given. Only the WhatsApp-only message appears, yet the record keeps both flags
// true.
TEST(PartialBackup, WhatsAppOnlyWinsOverDataOnlyAndHoldsOnlyTheChatDatabases) {
  TempDir dir("bk");
  SimPhone phone = copy_phone(dir);
  fs::path home = dir / "home";
  RunResult r = run_with_phone(phone, {"--run", "backup_phone", "--job", "W1", "--whatsapp-only", "--data-only"},
                               {{"KELVARN_HOME", home.string()}});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("WhatsApp-only backup (for the transfer check)."), std::string::npos);
  EXPECT_EQ(r.output.find("Data-only backup"), std::string::npos);
  fs::path job_dir = only_child(home / "backups");
  Json rec = read_record(job_dir);
  EXPECT_EQ(rec["whatsapp_only"], true);
  EXPECT_EQ(rec["data_only"], true);
  // No password was given, so the backup opens with an empty one.
  auto b = backup::Backup::open(job_dir / phone.udid, "");
  std::set<std::string> domains;
  for (const auto& e : b->entries({}, true)) {
    // Every entry must be ChatStorage.sqlite, and the domains must be exactly the two WhatsApp
    // group domains.
    EXPECT_EQ(e.relative_path, "ChatStorage.sqlite") << e.domain;
    domains.insert(e.domain);
  }
  EXPECT_EQ(domains, (std::set<std::string>{"AppDomainGroup-group.net.whatsapp.WhatsApp.shared",
                                            "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared"}));
}

TEST(PartialBackup, DataOnlyHoldsOnlyItsPresetsFilesAndThePhotos) {
  TempDir dir("bk");
  SimPhone phone = copy_phone(dir);
  fs::path home = dir / "home";
  RunResult r = run_with_phone(phone, {"--run", "backup_phone", "--job", "D1", "--data-only"},
                               {{"KELVARN_HOME", home.string()}, {"BRV_BACKUP_PASSWORD", "pw-data"}});
  EXPECT_EQ(r.status, 0) << r.output;
  fs::path job_dir = only_child(home / "backups");
  auto b = backup::Backup::open(job_dir / phone.udid, "pw-data");
  std::vector<Regex> allowed;
  // Each entry's key, its domain, a dash and its path, must match a preset pattern or one of the
  // photo folders.
  for (const auto& p : device::backup_presets()) allowed.emplace_back(p.pattern);
  allowed.emplace_back("Media/(DCIM|PhotoData)/");
  std::set<std::string> kept;
  for (const auto& e : b->entries({}, true)) {
    std::string key = e.domain + "-" + e.relative_path;
    bool ok = false;
    for (const auto& a : allowed) ok = ok || a.search(key);
    EXPECT_TRUE(ok) << key;
    kept.insert(key);
  }
  // What each preset is for is there; what none selects is not.
  for (const char* want : {"HomeDomain-Library/SMS/sms.db", "HomeDomain-Library/AddressBook/AddressBook.sqlitedb",
                           "HomeDomain-Library/CallHistoryDB/CallHistory.storedata", "HomeDomain-Library/Safari/Bookmarks.db",
                           "AppDomainGroup-group.net.whatsapp.WhatsApp.shared-ChatStorage.sqlite"})
    EXPECT_TRUE(kept.count(want)) << want;
  // At least one photo must be present. rfind at position 0 tests for a prefix.
  bool photo = false;
  for (const auto& k : kept) photo = photo || k.rfind("CameraRollDomain-Media/DCIM/", 0) == 0;
  EXPECT_TRUE(photo);
  // Files in domains containing notes or VoiceMemos, and paths containing Calendar, are selected
  // by no preset and must be absent.
  for (const auto& [key, path] : phone_files(phone)) {
    if (key.first.find("notes") != std::string::npos || key.first.find("VoiceMemos") != std::string::npos ||
        key.second.find("Calendar") != std::string::npos) {
      EXPECT_FALSE(kept.count(key.first + "-" + key.second)) << key.second;
    }
  }
  // A data-only restore needs a backup that opens and is complete.
  EXPECT_EQ(read_record(job_dir)["success"], true);
}

// A small filesystem as the destination (a tmpfs mount), or a skip where mounting is not allowed.
class SizedDrive {
 public:
  // Mounting tmpfs needs privilege. When it fails, ok_ stays false and the tests that use this
  // drive skip.
  SizedDrive(const TempDir& dir, const std::string& size) : path_(dir / "drive") {
    fs::create_directories(path_);
    // The size option caps the tmpfs, so the free space the tool reads there is about that size.
    ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SizedDrive() {
    // MNT_DETACH unmounts even while files are still open. Declared after the TempDir, the drive
    // is unmounted before that directory is removed.
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // Not copyable, so exactly one object unmounts the path.
  SizedDrive(const SizedDrive&) = delete;
  SizedDrive& operator=(const SizedDrive&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

TEST(SpaceCheck, A100GbPhoneStopsOnADriveWith120GbFree) {
  TempDir dir("bk");
  SizedDrive drive(dir, "120000000000");
  if (!drive.ok()) GTEST_SKIP() << "cannot mount a sized test drive here";
  // The phone reports 100 000 000 000 bytes used against a 120 000 000 000-byte drive. This is the
  // refused case from the table above, now through the real executable.
  SimPhone phone = copy_phone(dir, "100000000000");
  RunResult r = run_with_phone(phone, {"--run", "backup_phone", "--job", "S1", "--dest", drive.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("STOP: destination has 120.00 GB free but the phone has 100.00 GB used."), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Encryption check"), std::string::npos);  // stopped before the phone was asked
  // A refused run leaves no empty backup folder for the job summary to find.
  EXPECT_TRUE(fs::is_empty(drive.path() / "Kelvarn" / "backups"));
}

TEST(SpaceCheck, ThePhonesOwnSpaceRefusalRemovesTheJobFolder) {
  TempDir dir("bk");
  // A 2 MB drive and a phone reporting 1000 bytes used. The tool's own check passes, so the
  // refusal has to come from the phone's side during the backup.
  SizedDrive drive(dir, "2m");
  if (!drive.ok()) GTEST_SKIP() << "cannot mount a sized test drive here";
  SimPhone phone = copy_phone(dir, "1000");  // passes the tool's own check
  RunResult r = run_with_phone(phone, {"--run", "backup_phone", "--job", "S2", "--dest", drive.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("NOT ENOUGH SPACE: the iPhone asked for "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Fix: free up space, or pick an external drive in 'Save to' at the top."), std::string::npos);
  // The phone's refusal is reported once, not wrapped in a second "Could not back up" prefix.
  EXPECT_EQ(r.output.find("Could not back up: Could not back up"), std::string::npos) << r.output;
  // As with the tool's own refusal, the job folder is removed.
  EXPECT_TRUE(fs::is_empty(drive.path() / "Kelvarn" / "backups"));
}

TEST(Upload, AVerifiedCloudCopyFreesTheSpaceAndAFailedOneKeepsTheBackup) {
  TempDir dir("bk");
  SimPhone phone = copy_phone(dir);
  LoopbackRemote remote(dir / "remote");
  // The remote's environment, with the home folder added, is shared by both runs.
  std::map<std::string, std::optional<std::string>> env = remote.env();
  env["KELVARN_HOME"] = (dir / "home").string();
  // An account that is not in rclone's configuration: the backup stays as it is.
  RunResult failed = run_with_phone(phone, {"--run", "backup_phone", "--job", "U1", "--upload", "gdrive", "--remove-local"}, env);
  // A failed upload exits 1 even though the backup itself succeeded. --remove-local must then
  // delete nothing, and no cloud.json is written.
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.output.find("Upload FAILED ✘ ("), std::string::npos) << failed.output;
  fs::path first = only_child(dir / "home" / "backups");
  EXPECT_EQ(read_record(first)["success"], true);
  EXPECT_TRUE(fs::exists(first / phone.udid / "Manifest.db"));
  EXPECT_FALSE(fs::exists(first / "cloud.json"));
  fs::remove_all(dir / "home" / "backups");

  RunResult r = run_with_phone(phone, {"--run", "backup_phone", "--job", "U1", "--upload", "shopcloud", "--remove-local"}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  fs::path job_dir = only_child(dir / "home" / "backups");
  EXPECT_NE(r.output.find("=== Copied to webdav ✔ (verified) ==="), std::string::npos) << r.output;
  // After a verified copy the device folder is gone, but backup.json stays and cloud.json records
  // the removal. The tar on the remote must be exactly the size cloud.json reports.
  EXPECT_FALSE(fs::exists(job_dir / phone.udid));
  EXPECT_TRUE(fs::exists(job_dir / "backup.json"));
  Json cloud = read_json_file(job_dir / "cloud.json");
  EXPECT_EQ(cloud["local_removed"], true);
  EXPECT_EQ(fs::file_size(remote.backups() / (job_dir.filename().string() + ".tar")), cloud["bytes"].get<std::uintmax_t>());
}

// The runs share one phone and go in order, each relying on the password state the previous one
// left.
TEST(BackupPassword, ReportsRemovesWithTheRightPasswordAndRefusesAWrongOne) {
  TempDir dir("bk");
  SimPhone phone = copy_phone(dir);
  device::sim::PhoneFolder folder(phone.phone);
  folder.set_backup_password("owner-1");

  RunResult report = run_with_phone(phone, {"--run", "backup_password"});
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.output.find("Backup password on this iPhone: SET  ("), std::string::npos) << report.output;

  RunResult no_pw = run_with_phone(phone, {"--run", "backup_password", "--off"});
  EXPECT_EQ(no_pw.status, 1);
  EXPECT_NE(no_pw.output.find("Enter the current backup password to remove it."), std::string::npos);

  // A wrong password fails with exit 1 and leaves the password set.
  RunResult wrong = run_with_phone(phone, {"--run", "backup_password", "--off"}, {{"BRV_BACKUP_PASSWORD", "nope"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.output.find("=== Could not remove it ✘ ==="), std::string::npos) << wrong.output;
  EXPECT_NE(wrong.output.find("Usually this means the password is wrong."), std::string::npos);
  EXPECT_TRUE(folder.backup_password_set());

  RunResult right = run_with_phone(phone, {"--run", "backup_password", "--off"}, {{"BRV_BACKUP_PASSWORD", "owner-1"}});
  EXPECT_EQ(right.status, 0) << right.output;
  EXPECT_NE(right.output.find("=== Backup password removed ✔ ==="), std::string::npos);
  EXPECT_FALSE(folder.backup_password_set());

  // Removing again with no password set is not an error: the run exits 0 and reports nothing to
  // remove.
  RunResult nothing = run_with_phone(phone, {"--run", "backup_password", "--off"}, {{"BRV_BACKUP_PASSWORD", "owner-1"}});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_NE(nothing.output.find("Backup password on this iPhone: not set  ("), std::string::npos);
  EXPECT_NE(nothing.output.find("Nothing to remove."), std::string::npos);
}

// A phones folder with no phone in it. Both tools exit 1, each with its own message.
TEST(NoPhone, BothToolsSayNoIPhoneFound) {
  TempDir dir("bk");
  SimPhone empty;
  empty.root = dir / "no-phones";
  fs::create_directories(empty.root);
  RunResult b = run_with_phone(empty, {"--run", "backup_phone", "--job", "J"});
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.output.find("No iPhone found. Plug it in, unlock it, tap Trust, and try again."), std::string::npos);
  RunResult p = run_with_phone(empty, {"--run", "backup_password"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.output.find("No working iPhone found."), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::testing
