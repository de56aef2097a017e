// The backup commands of the device command line on a generated phone.
#include <gtest/gtest.h>

#include "backupdata/backup-reader.h"
#include "backupdata/plist-util.h"
#include "core/regex.h"
#include "tests/backup-tools/phone-template.h"
#include "tests/support/phone-backend.h"
#include "tools/device/backup2-cli.h"
#include "tools/device/device-services.h"
#include "phonesim/phone-folder.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;

RunResult pmd(const SimPhone& phone, std::vector<std::string> args,
              std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), "--pmd");
  return run_with_phone(phone, args, std::move(env));
}

std::string snapshot_state(const fs::path& folder) {
  auto st = backup::read_plist_file(folder / "Status.plist");
  return backup::as_string(backup::dict_item(st.get(), "SnapshotState")).value_or("");
}

TEST(Backup2Encryption, QueryOnAndOffFollowThePhonesPassword) {
  TempDir dir("b2");
  SimPhone phone = copy_phone(dir);
  device::sim::PhoneFolder folder(phone.phone);
  const Regex state("\\b(true|on|enabled|yes)\\b");

  RunResult q = pmd(phone, {"backup2", "encryption"});
  EXPECT_EQ(q.status, 0);
  EXPECT_FALSE(state.search(q.output)) << q.output;

  RunResult on = pmd(phone, {"backup2", "encryption", "on", "@BRV_BACKUP_PASSWORD", "-b", dir.path().string()},
                     {{"BRV_BACKUP_PASSWORD", "new-pw"}});
  EXPECT_EQ(on.status, 0) << on.output;
  EXPECT_TRUE(folder.check_backup_password("new-pw"));
  EXPECT_TRUE(state.search(pmd(phone, {"backup2", "encryption", "-b", dir.path().string()}).output));

  // A second "on" would silently replace the owner's password: refused.
  RunResult again = pmd(phone, {"backup2", "encryption", "on", "@BRV_BACKUP_PASSWORD"}, {{"BRV_BACKUP_PASSWORD", "x"}});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(folder.check_backup_password("new-pw"));

  EXPECT_EQ(pmd(phone, {"backup2", "encryption", "off", "@BRV_BACKUP_PASSWORD"}, {{"BRV_BACKUP_PASSWORD", "bad"}}).status, 1);
  EXPECT_TRUE(folder.backup_password_set());
  EXPECT_EQ(pmd(phone, {"backup2", "encryption", "off", "@BRV_BACKUP_PASSWORD"}, {{"BRV_BACKUP_PASSWORD", "new-pw"}}).status, 0);
  EXPECT_FALSE(folder.backup_password_set());
}

// A state that could not be read is no state: read as "off", the shop's password would
// stay on a phone that goes back to its owner.
TEST(Backup2Encryption, APhonePulledBeforeItAnswersIsAnErrorNeverOff) {
  TempDir dir("b2");
  SimPhone phone = copy_phone(dir);
  device::sim::PhoneFolder(phone.phone).set_backup_password("shop-pw");
  AttachedPhones attached(phone.root);
  settle_phones();
  auto service = device::make_backup_service();
  fs::remove_all(phone.phone);
  try {
    bool on = service->encryption_on();
    ADD_FAILURE() << "answered " << on << " for a phone that is gone";
  } catch (const device::DeviceError& e) {
    EXPECT_EQ(e.kind(), device::ErrorKind::no_phone) << e.describe();
  }
}

TEST(Backup2Backup, PromptProgressAndAFinishedSnapshot) {
  TempDir dir("b2");
  SimPhone phone = copy_phone(dir);
  device::sim::PhoneFolder(phone.phone).update_json("lockdown.json", [](Json& j) { j["PasswordProtected"] = true; });
  fs::create_directories(dir / "out");
  RunResult r = pmd(phone, {"backup2", "backup", (dir / "out").string(), "--full"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Regex("(?i)passcode").search(r.output));
  int percents = 0;
  for (std::size_t at = 0; (at = r.output.find("% ", at)) != std::string::npos; ++at) ++percents;
  EXPECT_GE(percents, 3) << r.output;
  fs::path folder = dir / "out" / phone.udid;
  for (const char* f : {"Info.plist", "Manifest.plist", "Manifest.db", "Status.plist"}) EXPECT_TRUE(fs::exists(folder / f));
  EXPECT_EQ(snapshot_state(folder), "finished");
  // A phone stages its files in Snapshot/ and has the host move them into place.
  EXPECT_FALSE(fs::exists(folder / "Snapshot"));
  EXPECT_TRUE(backup::Backup::open(folder, "")->find("HomeDomain", "Library/SMS/sms.db"));
}

TEST(Backup2Backup, AnInterruptedRunIsNeverFinished) {
  TempDir dir("b2");
  SimPhone phone = copy_phone(dir);
  device::sim::PhoneFolder(phone.phone).update_json("device.json", [](Json& j) { j["unplug_during_backup"] = true; });
  fs::create_directories(dir / "out");
  RunResult r = pmd(phone, {"backup2", "backup", (dir / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("NoPhoneError: The iPhone was disconnected"), std::string::npos) << r.output;
  EXPECT_NE(snapshot_state(dir / "out" / phone.udid), "finished");
  EXPECT_FALSE(fs::exists(dir / "out" / phone.udid / "Manifest.db"));
  // A file cut off on its way is not kept, not even as a part.
  for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
    EXPECT_NE(e.path().extension(), ".part") << e.path();
}

// One garbled frame claiming a 4 GB block must not make the host allocate it: refused as
// a failure of the phone's data, not taken for a lost phone after a long wait.
TEST(Backup2Backup, AGarbledFileBlockIsRefused) {
  if (!usb_backend()) GTEST_SKIP() << "only a phone on the wire frames the files it sends";
  TempDir dir("b2");
  SimPhone phone = copy_phone(dir);
  device::sim::PhoneFolder(phone.phone).update_json("device.json", [](Json& j) { j["upload_garbage_block"] = true; });
  fs::create_directories(dir / "out");
  RunResult r = pmd(phone, {"backup2", "backup", (dir / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("DeviceError: The iPhone sent a file block of 4294967294 bytes"), std::string::npos) << r.output;
  EXPECT_NE(snapshot_state(dir / "out" / phone.udid), "finished");
}

// The phone's id names the backup folder: an id that is not one must not reach outside
// the folder the backup was asked into (nor empty a Snapshot folder beside it).
TEST(Backup2Backup, AnIdThatIsNoDeviceIdIsRefusedBeforeAnythingIsWritten) {
  TempDir dir("b2");
  SimPhone phone = copy_phone(dir);
  device::sim::PhoneFolder folder(phone.phone);
  folder.update_json("device.json", [](Json& j) { j["udid"] = "../x"; });
  folder.update_json("lockdown.json", [](Json& j) { j["UniqueDeviceID"] = "../x"; });
  fs::create_directories(dir / "out");
  write_text(dir / "x" / "Snapshot" / "keep.txt", "not the phone's");
  RunResult r = pmd(phone, {"backup2", "backup", (dir / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("DeviceError: The iPhone reported an id that is not a device id"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(dir / "x" / "Snapshot" / "keep.txt"));
  EXPECT_FALSE(fs::exists(dir / "x" / "Info.plist"));
  EXPECT_FALSE(fs::exists(dir / "x" / "Manifest.db"));
}

TEST(Backup2Backup, PatchManifestDecidesWhetherTheCatalogueListsWhatWasLeftOut) {
  TempDir dir("b2");
  SimPhone phone = copy_phone(dir);
  const std::string re = "Library/SMS/sms\\.db$";
  for (bool patch : {false, true}) {
    fs::path out = dir / (patch ? "patched" : "plain");
    fs::create_directories(out);
    std::vector<std::string> args{"backup2", "backup", out.string(), "--only-regex", re};
    if (patch) args.emplace_back("--patch-manifest");
    RunResult r = pmd(phone, args);
    ASSERT_EQ(r.status, 0) << r.output;
    auto b = backup::Backup::open(out / phone.udid, "");
    auto files = b->entries({}, true);
    auto sms = b->find("HomeDomain", "Library/SMS/sms.db");
    ASSERT_TRUE(sms);
    EXPECT_TRUE(sms->read_all() == slurp(phone.phone / "domains/HomeDomain/Library/SMS/sms.db"));
    if (patch) {
      EXPECT_EQ(files.size(), 1u);
    } else {
      // Listed but not stored, as a filtered copy of the whole catalogue leaves them.
      EXPECT_EQ(files.size(), phone_files(phone).size());
      auto notes = b->find("AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite");
      ASSERT_TRUE(notes);
      EXPECT_THROW(notes->read_all(), backup::BackupError);
    }
  }
}

TEST(Backup2Backup, UsageErrorsExitTwo) {
  TempDir dir("b2");
  SimPhone phone = copy_phone(dir);
  EXPECT_EQ(pmd(phone, {"backup2", "backup", dir.path().string(), "--only", "photos"}).status, 2);
  EXPECT_EQ(pmd(phone, {"backup2", "backup"}).status, 2);
  EXPECT_EQ(pmd(phone, {"backup2", "encryption", "sideways", "x"}).status, 2);
  EXPECT_EQ(pmd(phone, {"backup2", "backup", (dir / "missing").string()}).status, 1);
}

TEST(Backup2Restore, AnEncryptedBackupComesBackAndAWrongPasswordChangesNothing) {
  TempDir dir("b2");
  SimPhone phone = copy_phone(dir);
  device::sim::PhoneFolder folder(phone.phone);
  folder.set_backup_password("shop-pw");
  // A phone takes a restore only with Find My off.
  folder.update_json("lockdown.json", [](Json& j) { j["NonVolatileRAM"]["fm-activation-locked"] = {{"$hex", "4e4f"}}; });
  const std::map<std::string, std::optional<std::string>> right = {{"BRV_BACKUP_PASSWORD", "shop-pw"}};
  fs::create_directories(dir / "out");
  RunResult made = pmd(phone, {"backup2", "backup", (dir / "out").string(), "--full"}, right);
  ASSERT_EQ(made.status, 0) << made.output;

  // The customer's address book changes after the backup; the restore must bring it back.
  auto files = phone_files(phone);
  auto book = files.find({"HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"});
  ASSERT_NE(book, files.end());
  const std::string original = slurp(book->second);
  write_text(book->second, "changed after the backup");

  std::vector<std::string> restore = {"backup2", "restore", (dir / "out").string(), "--source", phone.udid,
                                      "--udid", phone.udid, "--no-reboot", "-p", "@BRV_BACKUP_PASSWORD"};
  RunResult wrong = pmd(phone, restore, {{"BRV_BACKUP_PASSWORD", "not-it"}});
  EXPECT_EQ(wrong.status, 1) << wrong.output;
  EXPECT_NE(wrong.output.find("password"), std::string::npos) << wrong.output;
  EXPECT_EQ(slurp(book->second), "changed after the backup");

  RunResult ok = pmd(phone, restore, right);
  ASSERT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(slurp(book->second), original);
  EXPECT_NE(ok.output.find("Restore Successful."), std::string::npos) << ok.output;
  // A source that is not a backup folder's name is refused before anything happens.
  EXPECT_EQ(pmd(phone, {"backup2", "restore", (dir / "out").string(), "--source", "../x"}, right).status, 2);
}

}  // namespace
}  // namespace kelvarn::testing
