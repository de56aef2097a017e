// restore_phone end to end: real encrypted backups made by backup_phone from generated
// phones, restored through the device command line onto simulated phones, and read back
// with the backup reader and the export tools.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "backupdata/backup-reader.h"
#include "phonesim/phone-folder.h"
#include "tests/backup-tools/phone-template.h"
#include "tests/support/phone-backend.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;

// The backup password used for every shop backup here; the tool receives it through
// BRV_BACKUP_PASSWORD.
const std::string PW = "Shop-Secret-4711";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Edits one key of the simulated phone's lockdown.json; a null value removes the key, which is how
// the "no iOS version" case is made.
void set_value(const fs::path& phone, const std::string& key, const Json& value) {
  device::sim::PhoneFolder(phone).update_json("lockdown.json", [&](Json& v) {
    if (value.is_null()) v.erase(key);
    else v[key] = value;
  });
}

// Stores the flag under NonVolatileRAM as a "$hex" value, one literal for on and another for off.
void set_find_my(const fs::path& phone, bool on) {
  device::sim::PhoneFolder(phone).update_json("lockdown.json", [&](Json& v) {
    v["NonVolatileRAM"]["fm-activation-locked"] = {{"$hex", on ? "594553" : "4e4f"}};
  });
}

// Every file of the phone with its content, to prove a phone was left as it was.
std::map<std::pair<std::string, std::string>, std::string> contents(const SimPhone& phone) {
  // Keyed by the pairs phone_files returns, so two snapshots are equal only if the same files
  // exist with the same bytes.
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& [key, path] : phone_files(phone)) out[key] = slurp(path);
  return out;
}

// Per-test environment: a temporary folder whose home subfolder serves as the tool's data folder
// (KELVARN_HOME), where backups, restore records and exports land.
struct World {
  TempDir dir{"restore"};
  fs::path home = dir / "home";

  // Prepends --run and runs the tool against the given phone. An empty password leaves
  // BRV_BACKUP_PASSWORD unset, which is how the runs without a password are made.
  RunResult tool(const SimPhone& phone, const std::vector<std::string>& args, const std::string& password = PW) {
    std::vector<std::string> full{"--run"};
    full.insert(full.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> env{{"KELVARN_HOME", home.string()}};
    if (!password.empty()) env["BRV_BACKUP_PASSWORD"] = password;
    return run_with_phone(phone, full, env);
  }

  // Runs the tool as the service does, in a process group of its own, and cancels it as
  // the service does (a terminate request to the group) once the phone logs `event`.
  RunResult cancel_at(const SimPhone& phone, const std::vector<std::string>& args, const std::string& event) {
    // Starts the executable directly so the child's environment can be built here, including a
    // ticket. The predicate scans the phone's event log, and run_cancelled_when cancels once it
    // returns true. EXPECT_TRUE(sent) fails the test if the run ended before the event showed up.
    std::vector<std::string> argv{kelvarn_exe().string(), "--run"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.env = phones_env(phone.root);
    options.env["KELVARN_HOME"] = home.string();
    options.env["BRV_TICKET"] = "a1b2c3d4e5";
    options.env["BRV_BACKUP_PASSWORD"] = PW;
    bool sent = false;
    RunResult r = testing::run_cancelled_when(argv, options, [&] {
      auto events = device::sim::PhoneFolder(phone.phone).events();
      return std::find(events.begin(), events.end(), event) != events.end();
    }, &sent);
    EXPECT_TRUE(sent) << r.output;
    return r;
  }

  // backup_phone's job folder for `job`.
  fs::path backup(const SimPhone& phone, const std::string& job, bool data_only = false, const std::string& pw = PW) {
    std::vector<std::string> args{"backup_phone", "--job", job};
    if (data_only) args.emplace_back("--data-only");
    RunResult r = tool(phone, args, pw);
    EXPECT_EQ(r.status, 0) << r.output;
    // Returns the first entry of home/backups whose name starts with "<job>_", so each job name
    // should be backed up only once per World.
    for (const auto& e : fs::directory_iterator(home / "backups"))
      if (e.path().filename().string().rfind(job + "_", 0) == 0) return e.path();
    // Returning an empty path lets the test go on, but any paths built from it will not exist.
    ADD_FAILURE() << "no job folder for " << job;
    return {};
  }
};

// Each refusal must exit with its status and message, must never print "Restoring...", and must
// write no restore.json. After all cases the phone's files must match the snapshot taken before
// them.
TEST(RestoreChecks, EveryRefusalComesBeforeThePhoneIsTouched) {
  World w;
  SimPhone phone = copy_phone(w.dir);
  set_find_my(phone.phone, false);
  // The backup is made at 17.5.1, so that is the source version the version cases compare against.
  set_value(phone.phone, "ProductVersion", "17.5.1");
  const fs::path job_dir = w.backup(phone, "J1");
  // Snapshot of every phone file before any restore attempt.
  const auto before = contents(phone);

  // arrange changes the phone after the common reset, status is the expected exit code, and every
  // entry in lines must appear in the output as a substring.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string password;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"older target", [&] { set_value(phone.phone, "ProductVersion", "17.5"); }, {"--job", "J1", "--yes"}, PW, 1,
       {"STOP:", "  - Target iOS 17.5 is OLDER than the backup (iOS 17.5.1). Update the target iPhone first."}},
      {"no iOS version", [&] { set_value(phone.phone, "ProductVersion", nullptr); }, {"--job", "J1", "--yes"}, PW, 1,
       {"  - Target iOS ? is OLDER than the backup (iOS 17.5.1)."}},
      {"newer target accepted, then not confirmed", [&] { set_value(phone.phone, "ProductVersion", "18.0"); },
       {"--job", "J1"}, PW, 0,
       {"!! Everything currently on '", "Type WIPE to continue: Cancelled - nothing was changed."}},
      {"all problems, in order",
       [&] {
         // Three problems at once; the expected text lists Find My, then the version, then the
         // space, so the order of the report is checked as well.
         set_value(phone.phone, "ProductVersion", "17.5");
         set_find_my(phone.phone, true);
         device::sim::PhoneFolder(phone.phone).update_json("lockdown-domains.json", [](Json& d) {
           // 1000 bytes prints as 0.00 GB, below the size of any backup.
           d["com.apple.disk_usage"]["TotalDataCapacity"] = 1000;
         });
       },
       {"--job", "J1", "--yes"}, PW, 1,
       {"STOP:\n  - Find My is ON on the target. Turn it off in Settings > [name] > Find My (needs the Apple ID "
        "password), then try again.\n  - Target iOS 17.5 is OLDER than the backup (iOS 17.5.1). Update the target "
        "iPhone first.\n  - Backup is ",
        " but the target only has 0.00 GB of space. Use a bigger iPhone or remove data from the backup source."}},
      {"data mode needs a data-only backup, before the password", [] {}, {"--job", "J1", "--mode", "data", "--yes"},
       "wrong", 1,
       {"STOP: --mode data needs a DATA-ONLY backup. Make one with:\n  ",
        " --run backup_phone --job J1 --password XXXX --data-only"}},
      {"wrong password", [] {}, {"--job", "J1", "--yes"}, "wrong", 1, {"Wrong or missing backup password."}},
      {"no backup for the job", [] {}, {"--job", "J404", "--yes"}, PW, 2, {"No backup found for job J404."}},
      {"neither job nor backup", [] {}, {"--yes"}, PW, 2, {"give --job or --backup"}},
      {"bad mode", [] {}, {"--job", "J1", "--mode", "everything"}, PW, 2, {}},
  };
  // The same backup J1 is used for every case, so the cases differ only in phone state, arguments
  // and password.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same phone: Find My off, 17.5.1, room enough.
    set_find_my(phone.phone, false);
    set_value(phone.phone, "ProductVersion", "17.5.1");
    device::sim::PhoneFolder(phone.phone).update_json("lockdown-domains.json", [](Json& d) {
      // 64000000000 bytes, 64 GB, is room enough, so only a case's own arrange can make the space
      // check fail.
      d["com.apple.disk_usage"]["TotalDataCapacity"] = 64000000000;
    });
    // Runs after the reset so the case's change wins over the baseline.
    c.arrange();
    std::vector<std::string> args{"restore_phone"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = w.tool(phone, args, c.password);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const auto& line : c.lines) EXPECT_TRUE(has(r.output, line)) << "missing: " << line << "\n" << r.output;
    // With no "Restoring..." line and no restore.json, the refusal happened before the restore
    // began.
    EXPECT_FALSE(has(r.output, "Restoring..."));
    EXPECT_FALSE(fs::exists(job_dir / "restore.json"));
  }
  // One comparison after every case, so a change left by any refusal would show here.
  EXPECT_EQ(contents(phone), before);

  // A backup that did not finish.
  fs::path broken = w.home / "backups" / "J2_20250101_0900";
  fs::copy(job_dir, broken, fs::copy_options::recursive);
  write_text(broken / phone.udid / "Status.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>SnapshotState</key>"
             "<string>uploading</string></dict></plist>\n");
  // Exit status 1, like the other refusals about phone or backup state; the usage errors above
  // exit with 2.
  RunResult r = w.tool(phone, {"restore_phone", "--job", "J2", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.output, "STOP: this backup is not complete (state: uploading). Make a new backup first.")) << r.output;
}

TEST(RestoreFull, OntoTheSamePhoneWithItsNoteAndTheRecordBesideTheBackup) {
  World w;
  SimPhone phone = copy_phone(w.dir);
  set_find_my(phone.phone, false);
  const fs::path job_dir = w.backup(phone, "J1");
  // The phone changes after the backup: a restore brings the backup's state back.
  const fs::path sms = phone.phone / "domains" / "HomeDomain" / "Library" / "SMS" / "sms.db";
  const std::string original_sms = slurp(sms);
  write_text(sms, "overwritten after the backup");
  write_text(phone.phone / "domains" / "HomeDomain" / "Library" / "new-after-backup.txt", "gone after a full restore");
  set_value(phone.phone, "DeviceName", "Renamed");
  // The password is cleared so the check after the restore shows it came back with the backup.
  device::sim::PhoneFolder(phone.phone).clear_backup_password();

  // --yes skips the WIPE prompt, which the unconfirmed refusal case shows is asked for otherwise.
  RunResult r = w.tool(phone, {"restore_phone", "--job", "J1", "--yes"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line :
       {"  Mode   : FULL (incl. Apple account)", "  Password verified ✔", "  NOTE: this is the SAME phone the backup came from.",
        "!! Everything currently on 'Renamed' will be REPLACED by the backup. !!", "=== Restore complete ✔ ===",
        "  The iPhone will now reboot and show 'Restore Completed'.",
        "  IMPORTANT: this phone now has the shop's backup password. Before handing it back,"})
    EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
  // The regex allows any executable path before --run.
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(  use 'Remove backup password' \(or: .+ --run backup_password --off --password XXXX\)\.)")))
      << r.output;
  // The duration is printed in minutes with one decimal place.
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(  Time taken : \d+\.\d min)")));

  EXPECT_EQ(slurp(sms), original_sms);
  EXPECT_FALSE(fs::exists(phone.phone / "domains" / "HomeDomain" / "Library" / "new-after-backup.txt"));
  device::sim::PhoneFolder folder(phone.phone);
  // DeviceName returns to the backed-up value, not "Renamed".
  EXPECT_NE(folder.lockdown().value("DeviceName", ""), "Renamed");
  EXPECT_TRUE(folder.check_backup_password(PW));  // the shop's password came with the restore
  auto events = folder.events();
  // A successful full restore ends with a reboot event on the phone.
  EXPECT_NE(std::find(events.begin(), events.end(), "reboot"), events.end());

  // For a job, the record is written into the job's folder beside the backup.
  Json rec = read_json_file(job_dir / "restore.json");
  EXPECT_EQ(rec["job"], "J1");
  EXPECT_EQ(rec["mode"], "full");
  EXPECT_EQ(rec["success"], true);
  EXPECT_EQ(rec["source"]["udid"], phone.udid);
  // Nothing changed the version after the backup, so the phone's current version equals the
  // source's.
  EXPECT_EQ(rec["source"]["ios"], folder.lockdown().value("ProductVersion", ""));
  // finder_backup is recorded only when the restore named a backup path, as the next test shows.
  EXPECT_FALSE(rec["source"].contains("finder_backup"));
  EXPECT_EQ(rec["target"]["udid"], phone.udid);
  EXPECT_EQ(rec["target"]["serial"], phone.serial);
  EXPECT_TRUE(rec["minutes"].is_number());
  // The date is a local ISO-style timestamp without a zone.
  EXPECT_TRUE(std::regex_match(rec["date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

TEST(RestoreFull, AFinderBackupWithoutAJobIsRecordedInTheDataFolder) {
  World w;
  SimPhone phone = copy_phone(w.dir);
  set_find_my(phone.phone, false);
  const fs::path job_dir = w.backup(phone, "J1");
  // Outside every data folder, as Finder keeps them.
  const fs::path finder = w.dir / "MobileSync" / "Backup" / phone.udid;
  fs::create_directories(finder.parent_path());
  // Copies only the UDID subfolder, the backup itself, without the job's backup.json.
  fs::copy(job_dir / phone.udid, finder, fs::copy_options::recursive);

  // --backup with a path takes the place of --job, and the mode is given explicitly.
  RunResult r = w.tool(phone, {"restore_phone", "--backup", finder.string(), "--mode", "full", "--yes"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<fs::path> records;
  // With no job, the record goes into a new folder of home/backups named finder_<8 digits>_<4
  // digits>_finder_restore, and exactly one such folder must exist.
  for (const auto& e : fs::directory_iterator(w.home / "backups"))
    if (std::regex_match(e.path().filename().string(), std::regex(R"(finder_\d{8}_\d{4}_finder_restore)")))
      records.push_back(e.path() / "restore.json");
  ASSERT_EQ(records.size(), 1u);
  Json rec = read_json_file(records.front());
  EXPECT_EQ(rec["job"], nullptr);
  EXPECT_EQ(rec["source"]["finder_backup"], finder.string());
  EXPECT_EQ(rec["success"], true);
  // J1's own folder gets no record, because the restore did not go through job J1.
  EXPECT_FALSE(fs::exists(job_dir / "restore.json"));
}

// Phone B: another customer's phone with its own content, account and settings, on a
// newer iOS than the phone the backups come from.
SimPhone phone_b(const World& w) {
  // Made by kelvarn-sim with its own seed and counts, so its content differs from the template
  // phone. At iOS 18.0 it is newer than the source, so the version check passes. The account and
  // settings files get marker text that later checks compare against.
  SimPhone b;
  b.root = w.dir / "phones-b";
  b.phone = b.root / "phone1";
  RunResult made = run_capture({(build_dir() / "kelvarn-sim").string(), "make", b.phone.string(), "--seed", "23",
                                "--photos", "3", "--messages", "12", "--contacts", "5", "--chats", "1"});
  EXPECT_EQ(made.status, 0) << made.output;
  b.udid = device::sim::PhoneFolder(b.phone).udid();
  set_find_my(b.phone, false);
  set_value(b.phone, "ProductVersion", "18.0");
  const fs::path library = b.phone / "domains" / "HomeDomain" / "Library";
  write_text(library / "Accounts" / "Accounts3.sqlite", "B's Apple ID");
  write_text(library / "Preferences" / "com.apple.Preferences.plist", "B's settings");
  return b;
}

TEST(RestoreData, PhoneBKeepsItsAccountAndSettingsAndGetsPhoneAsData) {
  World w;
  SimPhone a = copy_phone(w.dir);
  set_find_my(a.phone, false);
  SimPhone b = phone_b(w);
  device::sim::PhoneFolder bf(b.phone);
  const fs::path b_home = b.phone / "domains" / "HomeDomain" / "Library";
  // A's settings get their own text, so a leak onto B would show.
  write_text(a.phone / "domains" / "HomeDomain" / "Library" / "Preferences" / "com.apple.Preferences.plist", "A's settings");
  const Json b_values = bf.lockdown();
  const std::string ab = "AddressBook/AddressBook.sqlitedb";
  // Precondition: the address books differ, or the later comparisons would prove nothing.
  ASSERT_NE(slurp(b_home / ab), slurp(a.phone / "domains" / "HomeDomain" / "Library" / ab));

  // A data-only backup, which --mode data requires.
  w.backup(a, "JA", /*data_only=*/true);
  RunResult r = w.tool(b, {"restore_phone", "--job", "JA", "--mode", "data", "--yes"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "  Mode   : DATA ONLY (new phone keeps its own Apple ID)"));
  EXPECT_TRUE(has(r.output, "  The iPhone will now reboot. It keeps its own Apple ID and settings."));
  EXPECT_FALSE(has(r.output, "NOTE: this is the SAME phone"));

  // B's own identity is untouched.
  EXPECT_EQ(bf.lockdown(), b_values);
  // The data mode leaves B without the shop's backup password, unlike the full restores.
  EXPECT_FALSE(bf.backup_password_set());

  // A new backup of B, read back with the reader and the export tools.
  const fs::path jb = w.backup(b, "JB", false, "");
  auto nb = backup::Backup::open(jb / b.udid, "");
  EXPECT_EQ(nb->find("HomeDomain", "Library/Accounts/Accounts3.sqlite")->read_all(), "B's Apple ID");
  EXPECT_EQ(nb->find("HomeDomain", "Library/Preferences/com.apple.Preferences.plist")->read_all(), "B's settings");
  std::size_t photos = 0;
  // Every camera-roll file under Media/DCIM on A must appear in B's new backup with identical
  // bytes; photos > 0 guards against a loop that matched nothing.
  for (const auto& [key, path] : phone_files(a)) {
    if (key.first != "CameraRollDomain" || key.second.rfind("Media/DCIM/", 0) != 0) continue;
    auto e = nb->find(key.first, key.second);
    ASSERT_TRUE(e) << key.second;
    EXPECT_TRUE(e->read_all() == slurp(path)) << key.second;
    ++photos;
  }
  EXPECT_GT(photos, 0u);

  // Runs an export tool and returns the last folder named "<job>_<kind>_" found while iterating,
  // which is well defined here because each job and kind is exported once.
  auto export_of = [&](const SimPhone& p, const std::string& tool, const std::string& job, const std::string& pw) {
    RunResult e = w.tool(p, {tool, "--job", job}, pw);
    EXPECT_EQ(e.status, 0) << e.output;
    fs::path newest;
    std::string kind = tool == "export_contacts" ? "contacts" : "messages";
    for (const auto& d : fs::directory_iterator(w.home / "exports"))
      if (d.path().filename().string().rfind(job + "_" + kind + "_", 0) == 0) newest = d.path();
    return newest;
  };
  const fs::path a_contacts = export_of(a, "export_contacts", "JA", PW);
  const fs::path b_contacts = export_of(b, "export_contacts", "JB", "");
  // Identical vCard files show the contacts moved over unchanged.
  EXPECT_EQ(slurp(b_contacts / "contacts.vcf"), slurp(a_contacts / "contacts.vcf"));
  EXPECT_EQ(read_json_file(b_contacts / "contacts.json")["contacts"], read_json_file(a_contacts / "contacts.json")["contacts"]);
  const fs::path a_messages = export_of(a, "export_messages", "JA", PW);
  const fs::path b_messages = export_of(b, "export_messages", "JB", "");
  Json am = read_json_file(a_messages / "messages.json"), bm = read_json_file(b_messages / "messages.json");
  std::size_t compared = 0;
  // Only the top-level numeric values are compared, each by its key, and compared > 0 ensures at
  // least one was checked.
  for (auto it = am.begin(); it != am.end(); ++it) {
    if (!it.value().is_number()) continue;
    EXPECT_EQ(bm[it.key()], it.value()) << it.key();
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

TEST(RestoreData, AccountAndSettingsInTheBackupStayBehindInDataModeAndComeInFullMode) {
  World w;
  SimPhone a = copy_phone(w.dir);
  set_find_my(a.phone, false);
  const fs::path a_home = a.phone / "domains" / "HomeDomain" / "Library";
  write_text(a_home / "Accounts" / "Accounts3.sqlite", "A's Apple ID");
  write_text(a_home / "Preferences" / "com.apple.Preferences.plist", "A's settings");
  SimPhone b = phone_b(w);
  device::sim::PhoneFolder bf(b.phone);
  const fs::path b_home = b.phone / "domains" / "HomeDomain" / "Library";
  const Json b_values = bf.lockdown();
  const std::string ab = "AddressBook/AddressBook.sqlitedb";
  ASSERT_NE(slurp(b_home / ab), slurp(a_home / ab));

  // A full backup that holds A's account and settings, marked data-only so that the data
  // mode takes it: only the mode's own choice can keep them off phone B.
  const fs::path ja = w.backup(a, "JA");
  Json rec = read_json_file(ja / "backup.json");
  // Setting data_only in backup.json is enough for --mode data to accept this full backup.
  rec["data_only"] = true;
  write_json_file(ja / "backup.json", rec);
  // Opening the backup confirms the account and settings files are really inside; reset closes it
  // before the tool runs.
  auto nb = backup::Backup::open(ja / a.udid, PW);
  ASSERT_TRUE(nb->find("HomeDomain", "Library/Accounts/Accounts3.sqlite"));
  ASSERT_TRUE(nb->find("HomeDomain", "Library/Preferences/com.apple.Preferences.plist"));
  nb.reset();

  RunResult data = w.tool(b, {"restore_phone", "--job", "JA", "--mode", "data", "--yes"});
  ASSERT_EQ(data.status, 0) << data.output;
  EXPECT_EQ(slurp(b_home / ab), slurp(a_home / ab));  // the personal data came over
  // B's account and settings keep their own text, although the backup holds A's versions.
  EXPECT_EQ(slurp(b_home / "Accounts" / "Accounts3.sqlite"), "B's Apple ID");
  EXPECT_EQ(slurp(b_home / "Preferences" / "com.apple.Preferences.plist"), "B's settings");
  // The data restore leaves B's lockdown values unchanged.
  EXPECT_EQ(bf.lockdown(), b_values);
  EXPECT_FALSE(bf.backup_password_set());

  // A full restore of the same backup then brings over A's account, settings and device name.
  RunResult full = w.tool(b, {"restore_phone", "--job", "JA", "--mode", "full", "--yes"});
  ASSERT_EQ(full.status, 0) << full.output;
  EXPECT_EQ(slurp(b_home / "Accounts" / "Accounts3.sqlite"), "A's Apple ID");
  EXPECT_EQ(slurp(b_home / "Preferences" / "com.apple.Preferences.plist"), "A's settings");
  const Json after = bf.lockdown();
  EXPECT_EQ(after.value("DeviceName", ""), device::sim::PhoneFolder(a.phone).lockdown().value("DeviceName", ""));
  EXPECT_NE(after.value("DeviceName", ""), b_values.value("DeviceName", ""));
  // UDID and serial stay B's after the full restore, even though the device name is A's.
  EXPECT_EQ(after.value("UniqueDeviceID", ""), b_values.value("UniqueDeviceID", ""));  // still phone B
  EXPECT_EQ(after.value("SerialNumber", ""), b_values.value("SerialNumber", ""));
  // As with the same-phone full restore, the shop's password arrives with the backup.
  EXPECT_TRUE(bf.check_backup_password(PW));
}

TEST(RestoreFaults, APhoneUnpluggedHalfWayIsLeftAsItWas) {
  World w;
  SimPhone phone = copy_phone(w.dir);
  set_find_my(phone.phone, false);
  const fs::path job_dir = w.backup(phone, "J1");
  write_text(phone.phone / "domains" / "HomeDomain" / "Library" / "after.txt", "still here after the failed restore");
  // unplug_during_restore makes the simulated phone disconnect partway through the restore.
  device::sim::PhoneFolder(phone.phone).update_json("device.json", [](Json& d) { d["unplug_during_restore"] = true; });
  // Taken after the flag is set, so device.json with the flag is part of the snapshot.
  const auto before = contents(phone);

  RunResult r = w.tool(phone, {"restore_phone", "--job", "J1", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.output, "disconnected during the restore")) << r.output;
  EXPECT_TRUE(has(r.output, "=== Restore NOT complete ✘ ==="));
  EXPECT_FALSE(has(r.output, "will now reboot"));
  // The phone matches the snapshot and no restore-staging folder remains.
  EXPECT_EQ(contents(phone), before);
  EXPECT_FALSE(fs::exists(phone.phone / "restore-staging"));
  // A failed restore still leaves a record, marked unsuccessful.
  EXPECT_EQ(read_json_file(job_dir / "restore.json")["success"], false);
}

TEST(RestoreFaults, ACancelledRestoreIsStillRecordedAsNotDone) {
  World w;
  SimPhone phone = copy_phone(w.dir);
  set_find_my(phone.phone, false);
  const fs::path job_dir = w.backup(phone, "J1");
  // hold_restore keeps the simulated restore waiting, and cancel_at cancels once the phone logs
  // restore-held.
  device::sim::PhoneFolder(phone.phone).update_json("device.json", [](Json& d) { d["hold_restore"] = true; });

  RunResult r = w.cancel_at(phone, {"restore_phone", "--job", "J1", "--yes"}, "restore-held");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(has(r.output, "=== Restore NOT complete ✘ ===")) << r.output;
  // ASSERT, because reading a missing record below would only add confusing failures.
  ASSERT_TRUE(fs::exists(job_dir / "restore.json")) << r.output;
  Json rec = read_json_file(job_dir / "restore.json");
  EXPECT_EQ(rec["success"], false);
  EXPECT_EQ(rec["target"]["udid"], phone.udid);
}

TEST(RestoreFaults, AFailurePuttingFilesInPlaceMarksThePhoneDamaged) {
  World w;
  SimPhone phone = copy_phone(w.dir);
  set_find_my(phone.phone, false);
  const fs::path job_dir = w.backup(phone, "J1");
  // A file the restore removes first, then a place the backup's messages cannot go.
  const fs::path library = phone.phone / "domains" / "HomeDomain" / "Library";
  write_text(library / "after.txt", "not in the backup");
  fs::remove(library / "SMS" / "sms.db");
  // A folder named sms.db stands where the backup's sms.db file has to be written.
  fs::create_directories(library / "SMS" / "sms.db");

  RunResult r = w.tool(phone, {"restore_phone", "--job", "J1", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.output, "half-restored")) << r.output;
  EXPECT_TRUE(has(r.output, "=== Restore NOT complete ✘ ==="));
  EXPECT_FALSE(fs::exists(library / "after.txt"));  // the phone was changed before the failure
  device::sim::PhoneFolder folder(phone.phone);
  // The damage is recorded in device.json and as an event, and no reboot follows.
  EXPECT_EQ(folder.device().value("restore_damaged", false), true);
  auto events = folder.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "restore-damaged"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "reboot"), events.end());
  EXPECT_EQ(read_json_file(job_dir / "restore.json")["success"], false);
}

// Drives the device command line directly (--pmd backup2 restore), so these refusals come from the
// simulated phone's own checks rather than the tool's earlier ones.
TEST(RestoreFaults, ThePhoneItselfRefusesWhatARealOneWould) {
  World w;
  SimPhone phone = copy_phone(w.dir);
  set_find_my(phone.phone, false);
  const fs::path job_dir = w.backup(phone, "J1");
  const auto before = contents(phone);
  // The phone's current version, which is also the backup's, restored before and after each case.
  const std::string ios = device::sim::PhoneFolder(phone.phone).lockdown().value("ProductVersion", "");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string password;
    std::string message;
  } cases[] = {
      {"wrong password", [] {}, "wrong", "the backup password is not correct"},
      {"no password", [] {}, "", "encrypted and no password was given"},
      {"newer iOS in the backup", [&] { set_value(phone.phone, "ProductVersion", "16.0"); }, PW,
       "the backup is from iOS " + ios + ", newer than the iOS on the phone (16.0)"},
      {"Find My on", [&] { set_find_my(phone.phone, true); }, PW, "Find My is on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_value(phone.phone, "ProductVersion", ios);
    set_find_my(phone.phone, false);
    c.arrange();
    // A full restore of the J1 folder, naming the source backup by UDID and targeting the same
    // phone, with reboot.
    std::vector<std::string> args{"--pmd", "backup2", "restore", job_dir.string(), "--source", phone.udid, "--system",
                                  "--settings", "--reboot", "--udid", phone.udid};
    // -p is added only when a password is given, so the "no password" case sends none.
    if (!c.password.empty()) args.insert(args.end(), {"-p", c.password});
    RunResult r = run_with_phone(phone, args, {{"KELVARN_HOME", w.home.string()}});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, c.message)) << r.output;
    // Version and Find My are reset before the comparison, because arrange changed them and the
    // snapshot holds the original values.
    set_value(phone.phone, "ProductVersion", ios);
    set_find_my(phone.phone, false);
    EXPECT_EQ(contents(phone), before);
  }
  // A source that is a path, not a backup folder's name, is refused as a usage error.
  RunResult r = run_with_phone(phone, {"--pmd", "backup2", "restore", job_dir.string(), "--source", "../J1"},
                               {{"KELVARN_HOME", w.home.string()}});
  // Exit status 2 marks a usage error, apart from the refusals above, which exit with 1.
  EXPECT_EQ(r.status, 2) << r.output;
}

}  // namespace
}  // namespace kelvarn::testing
