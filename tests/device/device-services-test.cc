// The device services as tools see them, answered by simulated phones: which phone is
// reached, the typed errors, and that every change lands in the phone folder.
#include "tools/device/device-services.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>

#include "core/files.h"
#include "tests/device/phone-fixture.h"
#include "tests/support/phone-backend.h"
#include "tests/support/test-support.h"
#include "phonesim/phone-folder.h"

namespace kelvarn::device {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kelvarn::testing::TempDir;
using kelvarn::testing::write_text;
using kelvarn::testing::write_tiny_phone;
using sim::PhoneFolder;

// The services, once the phones just written are on the (simulated) cable.
std::unique_ptr<DeviceServices> settled_services() {
  // Each call settles and then builds a new services object, so a test that changes phone folders
  // later either settles again itself or keeps using the services it already has.
  kelvarn::testing::settle_phones();
  return make_device_services();
}

// Attaches a fresh folder of phones for one test (through this run's back-end).
class SimPhones : public ::testing::Test {
 protected:
  // Opens the default phone through a fresh services object on every call; tests that also need
  // list_devices or a second open call settled_services themselves.
  std::unique_ptr<Phone> phone() { return settled_services()->open_phone(); }
  // Declared before attached so the folder exists when AttachedPhones is built from its path;
  // members are destroyed in reverse order, so attached goes first.
  TempDir root{"phones"};
  kelvarn::testing::AttachedPhones attached{root.path()};
};

// Runs f and hands back the DeviceError it throws, so a test can check the kind and message in one
// expression. Any other exception type is not caught and reaches the test framework as an error.
template <class F>
DeviceError error_of(F&& f) {
  try {
    f();
  } catch (const DeviceError& e) {
    return e;
  }
  // Reaching here means f returned normally: the test is marked failed but goes on, and the
  // placeholder lets the caller's own check still run.
  ADD_FAILURE() << "no DeviceError";
  return DeviceError(ErrorKind::failed, "none");
}

// describe joins the kind's name and the message with a colon and a space; for not_found this
// gives "NotFoundError: the message", and the kind failed is named plain DeviceError.
TEST(DeviceErrors, KindNamesAndDescription) {
  const std::pair<ErrorKind, std::string> cases[] = {{ErrorKind::no_phone, "NoPhoneError"},
                                                     {ErrorKind::not_trusted, "NotTrustedError"},
                                                     {ErrorKind::service_refused, "ServiceRefusedError"},
                                                     {ErrorKind::not_found, "NotFoundError"},
                                                     {ErrorKind::failed, "DeviceError"}};
  for (const auto& [kind, name] : cases) {
    DeviceError e(kind, "the message");
    EXPECT_EQ(e.kind_name(), name);
    EXPECT_EQ(e.describe(), name + ": the message");
  }
}

// With the simulator setting removed the services look for real phones, and the usbmux socket is
// pointed at a file that cannot exist in a fresh temporary folder, so no daemon answers.
TEST(DeviceFactory, WithoutTheSettingRealPhonesWithoutAUsbmuxDaemonMeanNoPhoneConnected) {
  TempDir dir("nodaemon");
  // The pointer from getenv may be invalidated by the later unsetenv and setenv calls, so its
  // value is copied into keep first.
  const char* old_sim = std::getenv(SIM_PHONES_ENV);
  std::optional<std::string> keep = old_sim ? std::optional<std::string>(old_sim) : std::nullopt;
  ::unsetenv(SIM_PHONES_ENV);
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "none.sock").string()).c_str(), 1);
  auto services = settled_services();
  auto e = error_of([&] { (void)services->open_phone(); });
  EXPECT_EQ(e.kind(), ErrorKind::no_phone);
  EXPECT_THAT(e.what(), HasSubstr("No iPhone connected"));
  EXPECT_TRUE(services->list_devices().empty());
  // The recovery lookup, given 300 ms, reports the same no_phone kind.
  EXPECT_EQ(error_of([&] { (void)services->open_recovery(std::chrono::milliseconds(300)); }).kind(), ErrorKind::no_phone);
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  if (keep) ::setenv(SIM_PHONES_ENV, keep->c_str(), 1);
}

// The fixture's folder starts with no phones in it, so the listing is empty and both ways of
// opening a phone report no_phone.
TEST_F(SimPhones, EmptyFolderMeansNoPhone) {
  auto services = settled_services();
  EXPECT_TRUE(services->list_devices().empty());
  EXPECT_EQ(error_of([&] { (void)services->open_phone(); }).kind(), ErrorKind::no_phone);
  EXPECT_EQ(error_of([&] { (void)services->open_recovery(std::chrono::milliseconds(300)); }).kind(), ErrorKind::no_phone);
}

TEST_F(SimPhones, SeveralPhonesAreSeveralDevicesAndTheFirstUsbOneIsOpened) {
  KELVARN_SKIP_ON_USB("the simulated usbmux daemon announces every phone as USB, so a network phone exists only on the direct back-end");
  // Folder names fix the listing order: a-net is expected first, and it is a Network phone, so
  // open_phone without a UDID must pass over it.
  write_tiny_phone(root.path(), "a-net", "UDID-NET");
  PhoneFolder(root.path() / "a-net").update_json("device.json", [](Json& d) { d["connection"] = "Network"; });
  write_tiny_phone(root.path(), "b-usb", "UDID-USB1");
  write_tiny_phone(root.path(), "c-usb", "UDID-USB2");
  // A folder holding only a text file and a folder whose name starts with a dot are both expected
  // to be left out, so only three devices appear.
  write_text(root.path() / "not-a-phone" / "readme.txt", "x");
  write_tiny_phone(root.path(), ".making-d", "UDID-HALF");
  auto services = settled_services();
  auto list = services->list_devices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].udid, "UDID-NET");
  EXPECT_EQ(list[0].connection, "Network");
  EXPECT_EQ(list[1].connection, "USB");
  // With no UDID, the first USB phone in listing order is opened; with a UDID that exact phone is
  // opened, and an unknown UDID is no_phone rather than not_found.
  EXPECT_EQ(services->open_phone()->udid(), "UDID-USB1");
  EXPECT_EQ(services->open_phone("UDID-USB2")->udid(), "UDID-USB2");
  EXPECT_EQ(error_of([&] { (void)services->open_phone("NOPE"); }).kind(), ErrorKind::no_phone);
}

TEST_F(SimPhones, UntrustedOrLockedPhoneIsRefusedButStillListed) {
  auto dir = write_tiny_phone(root.path(), "p");
  PhoneFolder f(dir);
  // An untrusted phone still shows in the listing; only opening it fails, with a message that
  // mentions Trust.
  f.set_trusted(false);
  auto services = settled_services();
  EXPECT_EQ(services->list_devices().size(), 1u);
  auto e = error_of([&] { (void)services->open_phone(); });
  EXPECT_EQ(e.kind(), ErrorKind::not_trusted);
  EXPECT_THAT(e.what(), HasSubstr("Trust"));
  // Trusting it again is not enough while the phone is locked; the same services object sees both
  // folder changes without a new settle.
  f.set_trusted(true);
  f.update_json("device.json", [](Json& d) { d["locked"] = true; });
  EXPECT_EQ(error_of([&] { (void)services->open_phone(); }).kind(), ErrorKind::not_trusted);
}

TEST_F(SimPhones, RecoveryRoundTripThroughTheFolder) {
  auto dir = write_tiny_phone(root.path(), "p");
  auto services = settled_services();
  auto p = services->open_phone();
  // Entering Recovery shows at once as the folder's mode; settling again lets the attachment
  // notice that the normal-mode phone has gone.
  p->enter_recovery();
  EXPECT_EQ(PhoneFolder(dir).mode(), "Recovery");
  kelvarn::testing::settle_phones();
  // The old connection and new ones no longer reach a normal-mode phone.
  EXPECT_EQ(error_of([&] { (void)p->all_values(); }).kind(), ErrorKind::no_phone);
  EXPECT_EQ(error_of([&] { (void)services->open_phone(); }).kind(), ErrorKind::no_phone);
  EXPECT_TRUE(services->list_devices().empty());

  // Everything below needs the direct back-end, where open_recovery can find the phone.
  KELVARN_SKIP_ON_USB("a phone in Recovery mode is reached over raw USB only, which no simulated phone answers");
  auto rc = services->open_recovery(std::chrono::milliseconds(300));
  RecoveryInfo info = rc->info();
  EXPECT_EQ(info.mode_name, "Recovery");
  EXPECT_EQ(info.product_type, "iPhone14,2");
  EXPECT_EQ(info.display_name, "iPhone 13 Pro");
  EXPECT_EQ(info.ecid, 2839402u);
  // reboot keeps the phone in Recovery; only leave_recovery brings it back to Normal, after which
  // a new open_phone sees the same product type as before.
  rc->reboot();
  EXPECT_EQ(PhoneFolder(dir).mode(), "Recovery");
  rc->leave_recovery();
  EXPECT_EQ(PhoneFolder(dir).mode(), "Normal");
  EXPECT_EQ(services->open_phone()->all_values()["ProductType"], "iPhone14,2");
}

TEST_F(SimPhones, DfuPhoneCannotSimplyLeave) {
  KELVARN_SKIP_ON_USB("libirecovery reaches DFU phones over raw USB only; no simulated phone answers there");
  auto dir = write_tiny_phone(root.path(), "p");
  // A phone set to DFU is found by the recovery lookup too, but leave_recovery fails with kind
  // failed and the mode stays DFU.
  PhoneFolder(dir).set_mode("DFU");
  auto rc = settled_services()->open_recovery(std::chrono::milliseconds(300));
  EXPECT_EQ(rc->info().mode_name, "DFU");
  EXPECT_EQ(error_of([&] { rc->leave_recovery(); }).kind(), ErrorKind::failed);
  EXPECT_EQ(PhoneFolder(dir).mode(), "DFU");
}

TEST_F(SimPhones, LockdownValuesDomainsAndDeveloperMode) {
  auto dir = write_tiny_phone(root.path(), "p");
  auto p = phone();
  // These values come from the tiny phone written above; an unknown domain is not_found.
  EXPECT_EQ(p->all_values()["SerialNumber"], "F2LXQ0JK9D");
  EXPECT_EQ(p->domain_value("com.apple.disk_usage")["TotalDataAvailable"], 40000000000);
  EXPECT_TRUE(p->developer_mode());
  EXPECT_EQ(error_of([&] { (void)p->domain_value("com.apple.nothing"); }).kind(), ErrorKind::not_found);
  // Backup encryption follows the phone's own backup password.
  EXPECT_EQ(p->domain_value("com.apple.mobile.backup")["WillEncrypt"], false);
  // The phone that is already open reports the new password on its next query, so domain values
  // are read afresh on each call rather than held from the open.
  PhoneFolder(dir).set_backup_password("shop-secret");
  EXPECT_EQ(p->domain_value("com.apple.mobile.backup")["WillEncrypt"], true);
}

TEST_F(SimPhones, BackupPasswordIsStoredOnlyAsASaltedHash) {
  auto dir = write_tiny_phone(root.path(), "p");
  PhoneFolder f(dir);
  // With no password set, even the empty string does not check out.
  EXPECT_FALSE(f.backup_password_set());
  EXPECT_FALSE(f.check_backup_password(""));
  f.set_backup_password("Correct horse 1");
  EXPECT_TRUE(f.backup_password_set());
  EXPECT_TRUE(f.check_backup_password("Correct horse 1"));
  // The check is case-sensitive: only the first letter differs here.
  EXPECT_FALSE(f.check_backup_password("correct horse 1"));
  std::string stored = read_file(dir / "backup-password.json");
  // The stored record must not hold the plain password.
  EXPECT_THAT(stored, ::testing::Not(HasSubstr("Correct horse")));
  // The same password twice gives different salts.
  auto first = *f.backup_password_record();
  f.set_backup_password("Correct horse 1");
  EXPECT_NE(first.salt_hex, f.backup_password_record()->salt_hex);
  // An empty password is rejected with invalid_argument; clearing afterwards leaves no password
  // set.
  EXPECT_THROW(f.set_backup_password(""), std::invalid_argument);
  f.clear_backup_password();
  EXPECT_FALSE(f.backup_password_set());
}

TEST_F(SimPhones, FileServiceListsStatsAndReadsTheMediaPartition) {
  auto dir = write_tiny_phone(root.path(), "p");
  auto files = phone()->files();
  // list_directory gives only the names directly under the folder, while list_tree gives full
  // paths with each folder before what it holds, dot-names included, in byte order of the path.
  EXPECT_THAT(files->list_directory("/DCIM"), ElementsAre("100APPLE", "101APPLE"));
  EXPECT_THAT(files->list_tree("/DCIM"),
              ElementsAre("/DCIM/100APPLE", "/DCIM/100APPLE/.IMG_0003.MOV", "/DCIM/100APPLE/.THMB",
                          "/DCIM/100APPLE/.THMB/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0001.HEIC",
                          "/DCIM/100APPLE/IMG_0002.AAE", "/DCIM/100APPLE/IMG_0002.JPG", "/DCIM/101APPLE",
                          "/DCIM/101APPLE/IMG_0001.HEIC"));
  FileInfo jpg = files->stat("/DCIM/100APPLE/IMG_0002.JPG");
  // Size and type come from stat without reading the file; the same 70000 bytes come back as 'j'
  // characters below.
  EXPECT_EQ(jpg.st_size, 70000u);
  EXPECT_EQ(jpg.st_ifmt, "S_IFREG");
  EXPECT_EQ(files->stat("/DCIM/100APPLE").st_ifmt, "S_IFDIR");
  // A path with no leading slash, a doubled slash and a dot part still resolves to the file in
  // 101APPLE, not to the one of the same name in 100APPLE.
  EXPECT_EQ(files->read_file("DCIM//101APPLE/./IMG_0001.HEIC"), "same name, other folder");

  // Listing and stat are not downloads; reads are logged, streamed ones too.
  PhoneFolder f(dir);
  // Only the read_file above is logged so far: listing and stat leave no entry.
  EXPECT_EQ(f.file_reads().size(), 1u);
  TempDir out;
  files->read_file_to("/DCIM/100APPLE/IMG_0002.JPG", out / "copy.jpg");
  EXPECT_EQ(read_file(out / "copy.jpg"), std::string(70000, 'j'));
  size_t chunks = 0, bytes = 0;
  // Chunks arrive through the callback; only their total size is checked, so the chunk count may
  // vary.
  files->read_file_chunks("/DCIM/100APPLE/IMG_0002.JPG", [&](std::string_view b) { ++chunks, bytes += b.size(); });
  EXPECT_EQ(bytes, 70000u);
  // Each read is logged with its service prefix and the resolved path, in the order made: the
  // normalised read_file, then read_file_to, then read_file_chunks.
  EXPECT_THAT(f.file_reads(), ElementsAre("afc /DCIM/101APPLE/IMG_0001.HEIC", "afc /DCIM/100APPLE/IMG_0002.JPG",
                                          "afc /DCIM/100APPLE/IMG_0002.JPG"));
}

TEST_F(SimPhones, FileServiceNeverLeavesItsRoot) {
  auto dir = write_tiny_phone(root.path(), "p");
  write_text(dir / "secret.txt", "outside media");
  // The link points back at the phone folder itself, so following it would reach secret.txt from
  // inside media.
  fs::create_directory_symlink(dir, dir / "media" / "escape");
  auto files = phone()->files();
  // Paths that climb above the media root with .. are reported as not found, both for reading and
  // for removing.
  for (std::string path : {"/../secret.txt", "/DCIM/../../secret.txt", "../lockdown.json"}) {
    EXPECT_EQ(error_of([&] { (void)files->read_file(path); }).kind(), ErrorKind::not_found) << path;
    EXPECT_EQ(error_of([&] { files->remove(path); }).kind(), ErrorKind::not_found) << path;
  }
  // Going through the symlink fails with kind failed rather than not_found, and the file outside
  // is never read or changed.
  EXPECT_EQ(error_of([&] { (void)files->read_file("/escape/secret.txt"); }).kind(), ErrorKind::failed);
  EXPECT_EQ(read_file(dir / "secret.txt"), "outside media");
  EXPECT_EQ(error_of([&] { (void)files->stat("/DCIM/none.jpg"); }).kind(), ErrorKind::not_found);
}

TEST_F(SimPhones, RemovingAFileFreesItsSpace) {
  auto dir = write_tiny_phone(root.path(), "p");
  auto p = phone();
  auto files = p->files();
  // Removing the 70000-byte photo raises the free space from 40000000000 to 40000070000.
  files->remove("/DCIM/100APPLE/IMG_0002.JPG");
  EXPECT_FALSE(fs::exists(dir / "media/DCIM/100APPLE/IMG_0002.JPG"));
  EXPECT_EQ(p->domain_value("com.apple.disk_usage")["TotalDataAvailable"], 40000070000);
  EXPECT_EQ(error_of([&] { files->remove("/DCIM/100APPLE/IMG_0002.JPG"); }).kind(), ErrorKind::not_found);
  // A directory that still holds a file is refused with kind failed, and its contents stay.
  EXPECT_EQ(error_of([&] { files->remove("/DCIM/101APPLE"); }).kind(), ErrorKind::failed);  // not empty
  EXPECT_TRUE(fs::exists(dir / "media/DCIM/101APPLE/IMG_0001.HEIC"));
}

TEST_F(SimPhones, CrashReportsListReadAndClear) {
  auto dir = write_tiny_phone(root.path(), "p");
  auto p = phone();
  auto crash = p->crash_reports();
  crash->flush();
  // The listing includes the Retired subfolder and the report inside it, in byte order of the
  // path.
  EXPECT_THAT(crash->list_tree("/"), ElementsAre("/JetsamEvent-2024-05-02-081512.ips", "/Retired",
                                                 "/Retired/WhatsApp-2024-04-01-101010.ips",
                                                 "/panic-full-2024-05-01-101010.000.ips"));
  EXPECT_THAT(crash->read_file("/panic-full-2024-05-01-101010.000.ips"), HasSubstr("panicString"));
  // The panic report's size is measured from disk, since the freed space checked below adds it to
  // two fixed amounts.
  std::int64_t panic_size = static_cast<std::int64_t>(fs::file_size(dir / "crash/panic-full-2024-05-01-101010.000.ips"));
  // Clearing the root empties the listing but keeps the crash folder itself.
  crash->clear("/");
  EXPECT_TRUE(crash->list_tree("/").empty());
  EXPECT_TRUE(fs::exists(dir / "crash"));
  EXPECT_EQ(p->domain_value("com.apple.disk_usage")["TotalDataAvailable"], 40000000000 + 1000 + 500 + panic_size);
  // Only the read_file is logged, under the crash prefix; listing and clearing are not.
  EXPECT_THAT(PhoneFolder(dir).file_reads(), ElementsAre("crash /panic-full-2024-05-01-101010.000.ips"));
}

TEST_F(SimPhones, AppsByTypeWithAndWithoutSizes) {
  write_tiny_phone(root.path(), "p");
  auto apps = phone()->apps();
  // The second argument asks for sizes: with it each entry carries StaticDiskUsage and its own
  // bundle id, without it StaticDiskUsage is absent.
  Json user = apps->browse(AppType::user, true);
  EXPECT_EQ(user.size(), 2u);
  EXPECT_EQ(user["net.whatsapp.WhatsApp"]["StaticDiskUsage"], 260000000);
  EXPECT_EQ(user["net.whatsapp.WhatsApp"]["CFBundleIdentifier"], "net.whatsapp.WhatsApp");
  Json all = apps->browse(AppType::any, false);
  // Two user apps plus one system app make the three entries of any.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_FALSE(all["net.whatsapp.WhatsApp"].contains("StaticDiskUsage"));
  EXPECT_EQ(apps->browse(AppType::system, false).size(), 1u);
}

TEST_F(SimPhones, UninstallRemovesAppIconAndDataAndFreesSpace) {
  auto dir = write_tiny_phone(root.path(), "p");
  auto p = phone();
  auto apps = p->apps();
  // Uninstalling removes the app's entry, its icon and its AppDomain folder while other apps stay,
  // and frees space.
  apps->uninstall("net.whatsapp.WhatsApp");
  Json left = read_json_file(dir / "apps.json");
  EXPECT_FALSE(left.contains("net.whatsapp.WhatsApp"));
  EXPECT_TRUE(left.contains("com.tigisoftware.Filza"));
  EXPECT_FALSE(fs::exists(dir / "icons/net.whatsapp.WhatsApp.png"));
  EXPECT_FALSE(fs::exists(dir / "domains/AppDomain-net.whatsapp.WhatsApp"));
  EXPECT_EQ(p->domain_value("com.apple.disk_usage")["TotalDataAvailable"], 40000000000 + 3260000000);
  EXPECT_EQ(error_of([&] { apps->uninstall("net.whatsapp.WhatsApp"); }).kind(), ErrorKind::not_found);
  // A second uninstall is not_found, a system app is refused with failed and kept, and a path-like
  // id is not_found.
  EXPECT_EQ(error_of([&] { apps->uninstall("com.apple.mobilesafari"); }).kind(), ErrorKind::failed);
  EXPECT_EQ(error_of([&] { apps->uninstall("../../etc"); }).kind(), ErrorKind::not_found);
  EXPECT_TRUE(read_json_file(dir / "apps.json").contains("com.apple.mobilesafari"));
}

TEST_F(SimPhones, SyncRecordsAndPushedChanges) {
  auto dir = write_tiny_phone(root.path(), "p");
  auto sync = phone()->sync();
  Json records = sync->all_records(CONTACTS_DATA_CLASS);
  EXPECT_EQ(records["1"][std::string(RECORD_ENTITY_KEY)], "com.apple.contacts.Contact");
  Json changes = {{"1", nullptr},
                  {"2", nullptr},
                  {"9", {{std::string(RECORD_ENTITY_KEY), "com.apple.contacts.Contact"}, {"first name", "Bo"}}}};
  // In a change set a null value deletes that record and an object adds or replaces it; records 1
  // and 2 are deleted and 9 added, leaving one record.
  sync->push_changes(CONTACTS_DATA_CLASS, changes);
  Json after = read_json_file(dir / "sync/com.apple.Contacts.json");
  EXPECT_EQ(after.size(), 1u);
  EXPECT_EQ(after["9"]["first name"], "Bo");
  // A change set with something that is not a record changes nothing.
  EXPECT_EQ(error_of([&] { sync->push_changes(CONTACTS_DATA_CLASS, Json{{"9", nullptr}, {"x", 5}}); }).kind(),
            ErrorKind::failed);
  // Because the bad set is rejected whole, record 9 is not deleted even though its own entry was
  // valid.
  EXPECT_EQ(read_json_file(dir / "sync/com.apple.Contacts.json").size(), 1u);
}

TEST_F(SimPhones, ICloudContactsMakesThePhoneRefuseTheSync) {
  auto dir = write_tiny_phone(root.path(), "p");
  // With iCloud contacts switched on, both reading and pushing are refused as service_refused, and
  // the records on disk stay as they were.
  PhoneFolder(dir).update_json("device.json", [](Json& d) { d["icloud_contacts"] = true; });
  auto sync = phone()->sync();
  EXPECT_EQ(error_of([&] { (void)sync->all_records(CONTACTS_DATA_CLASS); }).kind(), ErrorKind::service_refused);
  EXPECT_EQ(error_of([&] { sync->push_changes(CONTACTS_DATA_CLASS, Json{{"1", nullptr}}); }).kind(),
            ErrorKind::service_refused);
  EXPECT_TRUE(read_json_file(dir / "sync/com.apple.Contacts.json").contains("1"));
}

TEST_F(SimPhones, HomeScreenPictures) {
  write_tiny_phone(root.path(), "p");
  auto hs = phone()->home_screen();
  // Only the lock-screen preview exists on the tiny phone; an unknown name and a path-like name
  // are both not_found.
  EXPECT_EQ(hs->wallpaper_preview("lockscreen"), std::string(3000, 'L'));
  EXPECT_EQ(error_of([&] { (void)hs->wallpaper_preview("homescreen"); }).kind(), ErrorKind::not_found);
  EXPECT_EQ(error_of([&] { (void)hs->wallpaper_preview("../lockdown"); }).kind(), ErrorKind::not_found);
  EXPECT_EQ(hs->wallpaper(), std::string(5000, 'W'));
  EXPECT_EQ(hs->icon("net.whatsapp.WhatsApp"), "\x89PNG whatsapp icon");
  // Filza is installed but has no icon, so icon reports not_found; a path-like bundle id is
  // not_found too.
  EXPECT_EQ(error_of([&] { (void)hs->icon("com.tigisoftware.Filza"); }).kind(), ErrorKind::not_found);
  EXPECT_EQ(error_of([&] { (void)hs->icon("../apps.json"); }).kind(), ErrorKind::not_found);
}

TEST_F(SimPhones, DiagnosticsBatteryRestartAndShutdown) {
  auto dir = write_tiny_phone(root.path(), "p");
  auto services = settled_services();
  auto diag = services->open_phone()->diagnostics();
  EXPECT_EQ(diag->battery()["BatteryData"]["DesignCapacity"], 3095);
  diag->restart();
  // After a restart the mode reads Normal again, and events later lists restart then shutdown in
  // that order.
  EXPECT_EQ(PhoneFolder(dir).mode(), "Normal");
  // A phone that restarts drops every connection it had: the next request goes on a new one.
  services->open_phone()->diagnostics()->shutdown();
  // Shutdown leaves the mode Off, and a phone that is Off cannot be opened.
  EXPECT_EQ(PhoneFolder(dir).mode(), "Off");
  EXPECT_THAT(PhoneFolder(dir).events(), ElementsAre("restart", "shutdown"));
  EXPECT_EQ(error_of([&] { (void)services->open_phone(); }).kind(), ErrorKind::no_phone);
}

TEST_F(SimPhones, UnpluggedPhoneNoLongerAnswers) {
  auto dir = write_tiny_phone(root.path(), "p");
  auto p = phone();
  // Deleting the folder acts as unplugging: the phone already open answers no_phone both for
  // values and for opening a service.
  fs::remove_all(dir);
  EXPECT_EQ(error_of([&] { (void)p->all_values(); }).kind(), ErrorKind::no_phone);
  EXPECT_EQ(error_of([&] { (void)p->files(); }).kind(), ErrorKind::no_phone);
}

TEST_F(SimPhones, DamagedPhoneFolderIsADeviceFailureNotACrash) {
  auto dir = write_tiny_phone(root.path(), "p");
  write_text(dir / "apps.json", "{ not json");
  // Opening the app service still succeeds; the broken apps.json surfaces at browse as a
  // DeviceError of kind failed, not as a parse exception.
  auto apps = phone()->apps();
  EXPECT_EQ(error_of([&] { (void)apps->browse(AppType::any, true); }).kind(), ErrorKind::failed);
}

}  // namespace
}  // namespace kelvarn::device
