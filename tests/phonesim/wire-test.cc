// The simulated phone on the wire, checked with Debian's own libimobiledevice programs
// (which no one here wrote) and with raw usbmux packets.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobilesync.h>
#include <libimobiledevice/property_list_service.h>
#include <libimobiledevice/service.h>

#include "backupdata/backup-reader.h"
#include "core/files.h"
#include "core/json-io.h"
#include "tests/device/phone-fixture.h"
#include "tests/support/test-support.h"
#include "tests/support/wire-phone.h"

namespace kelvarn::testing {
namespace {
namespace fs = std::filesystem;

const std::string UDID = "00008110-000A1B2C3D4E5F60";

class WirePhone : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in Kelvarn itself: the library writes its last words (Goodbye's close_notify) to
    // a phone that may already have hung up, which must fail the write, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // The phone folder is written and edited first; WirePhones is started on the root only after
    // every JSON change below is in place.
    phone = write_tiny_phone(root.path(), "phone", UDID);
    Json domains = read_json_file(phone / "lockdown-domains.json");
    // Adds a battery domain for lockdown to serve, so that ideviceinfo -q com.apple.mobile.battery
    // has a capacity to print; the first test expects 81 back.
    domains["com.apple.mobile.battery"] = {{"BatteryCurrentCapacity", 81}, {"BatteryIsCharging", false}};
    write_json_file(phone / "lockdown-domains.json", domains);
    // Every phone has a build number; idevicebackup2 copies it into Info.plist unchecked.
    Json values = read_json_file(phone / "lockdown.json");
    values["BuildVersion"] = "21F90";
    write_json_file(phone / "lockdown.json", values);
    // Started last, on the finished root; its env() and socket() are how tool() and the raw Mux
    // client reach it.
    wire = std::make_unique<WirePhones>(root.path());
  }
  void TearDown() override {
    // Only when the test has failed, and only if SetUp got far enough to start the daemon, is the
    // daemon's log printed, so a passing run stays quiet.
    if (HasFailure() && wire) std::cerr << "daemon log:\n" << wire->log();
  }

  // A Debian program on the wire; a hang fails the test instead of the whole run.
  RunResult tool(std::vector<std::string> args) {
    // coreutils timeout stops the program after 120 seconds and exits nonzero, so a stuck program
    // shows up as a failed status.
    args.insert(args.begin(), {"timeout", "120"});
    ChildOptions opt;
    // The program runs with the environment WirePhones supplies, and with the temporary root as
    // its working folder.
    opt.env = wire->env();
    opt.cwd = root.path();
    return run_capture(args, opt);
  }
  // Read-modify-write of a single key in device.json while the daemon keeps running; the trust and
  // recovery tests rely on the change taking effect for the next program started.
  void set_device(const std::string& key, const Json& value) {
    Json d = read_json_file(phone / "device.json");
    d[key] = value;
    write_json_file(phone / "device.json", d);
  }

  // Declared before wire, and members are destroyed in reverse order, so the daemon is torn down
  // before its temporary root is removed.
  TempDir root{"wire"};
  fs::path phone;
  std::unique_ptr<WirePhones> wire;
};

// Each case needs exit status 0 and every expected string somewhere in the output; a substring
// search lets the programs print other lines, in any order.
TEST_F(WirePhone, DebianProgramsPrintWhatThePhoneFolderHolds) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{"idevice_id", "-l"}, {UDID}},
      {{"ideviceinfo"}, {"DeviceName: Test iPhone", "ProductType: iPhone14,2", "SerialNumber: F2LXQ0JK9D"}},
      {{"ideviceinfo", "-q", "com.apple.mobile.battery"}, {"BatteryCurrentCapacity: 81"}},
      {{"ideviceinfo", "-q", "com.apple.disk_usage", "-k", "TotalDataAvailable"}, {"40000000000"}},
      {{"ideviceinfo", "-q", "com.apple.security.mac.amfi"}, {"DeveloperModeStatus: true"}},
      {{"idevicediagnostics", "ioregentry", "AppleSmartBattery"}, {"<key>CycleCount</key>", "<integer>412</integer>", "NominalChargeCapacity"}},
      {{"ideviceinstaller", "-l"}, {"net.whatsapp.WhatsApp", "com.tigisoftware.Filza"}},
      {{"idevicepair", "validate"}, {"SUCCESS: Validated pairing with device " + UDID}},
  };
  for (const auto& c : cases) {
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.output;
    for (const auto& e : c.expected) EXPECT_NE(r.output.find(e), std::string::npos) << c.args[0] << " lacks " << e << ":\n" << r.output;
  }
  // User apps only, as the phone lists them by default.
  EXPECT_EQ(tool({"ideviceinstaller", "-l"}).output.find("com.apple.mobilesafari"), std::string::npos);
  // Lockdown answered, on TLS, from the pair record kept in the phone folder.
  EXPECT_TRUE(fs::exists(phone / "wire" / "pair-record.plist"));
}

TEST_F(WirePhone, PairingFollowsTheTrustStateOfThePhone) {
  // trusted set to false and the wire folder removed together give a phone with no pair record, so
  // validation must fail and ask for the trust dialog.
  set_device("trusted", false);
  fs::remove_all(phone / "wire");  // never paired
  RunResult r = tool({"idevicepair", "validate"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("accept the trust dialog"), std::string::npos) << r.output;

  // With pairing_denied set, pairing fails; the flag is cleared afterwards so that the later steps
  // fail or pass only for their own reasons.
  set_device("pairing_denied", true);
  r = tool({"idevicepair", "pair"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("denied"), std::string::npos) << r.output;
  set_device("pairing_denied", false);

  // After trust, validation succeeds and the pair record shows up in the phone's wire folder.
  ASSERT_EQ(run_sim({"trust", phone.string()}).status, 0);
  r = tool({"idevicepair", "validate"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(phone / "wire" / "pair-record.plist")) << "the host saved its record through the daemon";

  // untrust withdraws the trust, so the same validation now reports that the host is not paired.
  ASSERT_EQ(run_sim({"untrust", phone.string()}).status, 0);
  r = tool({"idevicepair", "validate"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("not paired"), std::string::npos) << r.output;

  // Trusting again and then locking shows that a locked phone refuses validation even when it is
  // trusted.
  ASSERT_EQ(run_sim({"trust", phone.string()}).status, 0);
  ASSERT_EQ(run_sim({"lock", phone.string()}).status, 0);
  r = tool({"idevicepair", "validate"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("passcode is set"), std::string::npos) << r.output;
}

TEST_F(WirePhone, CrashReportsAreCopiedByteForByteAndClearedFromThePhone) {
  // file_tree maps relative paths to bytes, so comparing two trees checks both the names and the
  // contents.
  auto before = file_tree(phone / "crash");
  // The tiny phone holds three reports; checking the count keeps the later comparison from passing
  // on two empty trees.
  ASSERT_EQ(before.size(), 3u);
  fs::create_directories(root.path() / "out");
  RunResult r = tool({"idevicecrashreport", "-e", (root.path() / "out").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(file_tree(root.path() / "out"), before);
  EXPECT_TRUE(file_tree(phone / "crash").empty()) << "idevicecrashreport removes what it copied";
  // The daemon logs each file it hands out in file-reads.log, prefixed by the service that read
  // it; the prefix here shows the panic report went through the crash service.
  auto reads = read_file(phone / "log" / "file-reads.log");
  EXPECT_NE(reads.find("crash /panic-full-2024-05-01-101010.000.ips"), std::string::npos) << reads;
}

TEST_F(WirePhone, UninstallRemovesTheAppAndRecoveryLeavesTheList) {
  // Uninstalling by bundle id must drop only that key from apps.json and leave WhatsApp in place.
  RunResult r = tool({"ideviceinstaller", "-U", "com.tigisoftware.Filza"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(read_json_file(phone / "apps.json").contains("com.tigisoftware.Filza"));
  EXPECT_TRUE(read_json_file(phone / "apps.json").contains("net.whatsapp.WhatsApp"));

  // Entering recovery sets the phone's mode to Recovery in device.json, and the phone must then
  // drop out of the device list.
  r = tool({"ideviceenterrecovery", UDID});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_json_file(phone / "device.json").value("mode", ""), "Recovery");
  // A short pause before listing, so the list is taken after the mode change has had time to take
  // effect.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tool({"idevice_id", "-l"}).output.find(UDID), std::string::npos);
}

std::map<std::string, std::string> backup_files(const std::shared_ptr<backup::Backup>& b) {
  // Keys are the domain and relative path joined by a slash, the same form phone_files builds, so
  // the two maps compare directly.
  std::map<std::string, std::string> out;
  for (const auto& e : b->entries({}, true)) out[e.domain + "/" + e.relative_path] = e.read_all();
  return out;
}

std::map<std::string, std::string> phone_files(const fs::path& phone) {
  // Files under media are keyed as CameraRollDomain/Media plus their path, for example
  // media/DCIM/100APPLE/IMG_0002.JPG as CameraRollDomain/Media/DCIM/100APPLE/IMG_0002.JPG; files
  // under domains already begin with their domain folder and keep their path as is.
  std::map<std::string, std::string> out;
  for (auto& [rel, bytes] : file_tree(phone / "media")) out["CameraRollDomain/Media/" + rel] = bytes;
  for (auto& [rel, bytes] : file_tree(phone / "domains")) out[rel] = bytes;
  return out;
}

// The paths whose bytes differ, for a readable failure.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  // Keys of a that are missing from b, or whose bytes differ, are listed plain; keys found only in
  // b get a plus, so the output reads like " A +B".
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) out += " " + k;
  for (const auto& [k, v] : b)
    if (!a.count(k)) out += " +" + k;
  return out;
}
// Compares the whole maps but prints only the paths that differ, never the file bytes.
#define EXPECT_SAME_FILES(a, b) EXPECT_TRUE((a) == (b)) << "differ:" << differences((a), (b))

TEST_F(WirePhone, Backup2MakesPlainAndEncryptedBackupsThatOpenWithOurReader) {
  fs::path dir = root.path() / "backups";
  fs::create_directories(dir);
  // A plain full backup first; idevicebackup2 writes it into a folder named after the UDID inside
  // dir.
  RunResult r = tool({"idevicebackup2", "backup", "--full", dir.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Backup Successful."), std::string::npos) << r.output;
  for (const char* f : {"Info.plist", "Manifest.plist", "Manifest.db", "Status.plist"}) EXPECT_TRUE(fs::exists(dir / UDID / f)) << f;
  // An empty password opens the unencrypted backup.
  auto plain = backup::Backup::open(dir / UDID, "");
  EXPECT_SAME_FILES(backup_files(plain), phone_files(phone));

  // Turning encryption on with a password makes the phone report WillEncrypt as true in its backup
  // domain, which the next line checks.
  r = tool({"idevicebackup2", "encryption", "on", "wire pass", dir.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("enabled successfully"), std::string::npos) << r.output;
  EXPECT_EQ(tool({"ideviceinfo", "-q", "com.apple.mobile.backup", "-k", "WillEncrypt"}).output, "true\n");

  fs::path enc = root.path() / "encrypted";
  fs::create_directories(enc);
  r = tool({"idevicebackup2", "backup", "--full", enc.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Backup will be encrypted."), std::string::npos) << r.output;
  // A wrong password must be refused with WrongPassword before any file is read.
  EXPECT_THROW(backup::Backup::open(enc / UDID, "wrong"), backup::WrongPassword);
  auto opened = backup::Backup::open(enc / UDID, "wire pass");
  EXPECT_SAME_FILES(backup_files(opened), phone_files(phone));

  // With the wrong password the status is not checked; the only requirement is that the phone
  // keeps its password file. Only the right password removes it.
  r = tool({"idevicebackup2", "encryption", "off", "not it", dir.string()});
  EXPECT_TRUE(fs::exists(phone / "backup-password.json")) << r.output;
  r = tool({"idevicebackup2", "encryption", "off", "wire pass", dir.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(phone / "backup-password.json"));
}

TEST_F(WirePhone, Backup2RestorePutsTheBackupBackOnThePhone) {
  fs::path dir = root.path() / "backups";
  fs::create_directories(dir);
  // The backup taken here is the state the restore must bring back exactly.
  ASSERT_EQ(tool({"idevicebackup2", "backup", "--full", dir.string()}).status, 0);
  auto before = phone_files(phone);
  // Two changes before the restore: one app's domain folder is deleted and one photo is
  // overwritten.
  fs::remove_all(phone / "domains" / "AppDomain-net.whatsapp.WhatsApp");
  write_text(phone / "media" / "DCIM" / "100APPLE" / "IMG_0001.HEIC", "changed");
  RunResult r = tool({"idevicebackup2", "restore", "--system", "--settings", dir.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Restore Successful."), std::string::npos) << r.output;
  // The host puts the list of apps to reinstall on the media partition before the restore;
  // the phone's restore then removes everything the backup does not hold, that list too.
  auto after = phone_files(phone);
  EXPECT_EQ(after.count("CameraRollDomain/Media/iTunesRestore/RestoreApplications.plist"), 0u);
  // Equality with the snapshot means the deleted domain is back, the photo has its old bytes, and
  // no extra file remains.
  EXPECT_SAME_FILES(after, before);
  auto events = read_file(phone / "log" / "events.log");
  // The daemon records the restore in events.log.
  EXPECT_NE(events.find("restore "), std::string::npos) << events;
}

// In-process libimobiledevice, as the USB back-end uses it.
struct Device {
  // Owns one device handle; when the lookup fails, dev stays null, and each test checks that with
  // ASSERT_TRUE before using it.
  idevice_t dev = nullptr;
  explicit Device(const std::string& udid) {
    // The device is looked up through usbmux only.
    if (idevice_new_with_options(&dev, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS) dev = nullptr;
  }
  ~Device() {
    if (dev) idevice_free(dev);
  }
};

TEST_F(WirePhone, AfcServesTheMediaFolderAndNothingOutsideIt) {
  // The escape symlink inside media points at a folder outside the phone, so AFC has to refuse to
  // follow it just as it refuses .. paths.
  fs::create_directories(root.path() / "secret");
  write_text(root.path() / "secret" / "key.txt", "outside");
  fs::create_symlink(root.path() / "secret", phone / "media" / "escape");
  Device d(UDID);
  ASSERT_TRUE(d.dev);
  afc_client_t afc = nullptr;
  ASSERT_EQ(afc_client_start_service(d.dev, &afc, "wire-test"), AFC_E_SUCCESS);
  char** names = nullptr;
  ASSERT_EQ(afc_read_directory(afc, "/DCIM/100APPLE", &names), AFC_E_SUCCESS);
  std::set<std::string> listed;
  // The list ends with a null pointer; names may itself be null, which the loop allows for.
  for (char** n = names; n && *n; ++n) listed.insert(*n);
  afc_dictionary_free(names);
  // On failure the number of names listed is printed.
  EXPECT_TRUE(listed.count("IMG_0002.JPG") && listed.count(".THMB")) << listed.size();

  uint64_t handle = 0;
  ASSERT_EQ(afc_file_open(afc, "/DCIM/100APPLE/IMG_0002.JPG", AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
  // The loop below reads until an error or a zero-length read; the 70000-byte photo needs at least
  // nine reads of 8192 bytes (8 x 8192 = 65536, leaving 4464), so pieces are joined across several
  // reads.
  std::string got;
  char buf[8192];
  uint32_t n = 0;
  while (afc_file_read(afc, handle, buf, sizeof buf, &n) == AFC_E_SUCCESS && n > 0) got.append(buf, n);
  afc_file_close(afc, handle);
  EXPECT_EQ(got, std::string(70000, 'j'));
  // The read must also appear in the daemon's file-read log, under the afc prefix.
  EXPECT_NE(read_file(phone / "log" / "file-reads.log").find("afc /DCIM/100APPLE/IMG_0002.JPG"), std::string::npos);

  // Each path either climbs above the media root with .. or passes through the escape symlink;
  // opening it must fail for reading and for writing alike.
  for (const char* bad : {"/../device.json", "/escape/key.txt", "/DCIM/../../lockdown.json"}) {
    EXPECT_NE(afc_file_open(afc, bad, AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS) << bad;
    EXPECT_NE(afc_file_open(afc, bad, AFC_FOPEN_WR, &handle), AFC_E_SUCCESS) << bad;
  }
  // A recursive delete of the symlink must fail, and the file outside the phone must keep its
  // contents.
  EXPECT_NE(afc_remove_path_and_contents(afc, "/escape"), AFC_E_SUCCESS);
  EXPECT_EQ(read_file(root.path() / "secret" / "key.txt"), "outside");

  // An ordinary removal inside media succeeds and deletes the real file from the phone folder.
  ASSERT_EQ(afc_remove_path(afc, "/DCIM/100APPLE/IMG_0001.HEIC"), AFC_E_SUCCESS);
  EXPECT_FALSE(fs::exists(phone / "media" / "DCIM" / "100APPLE" / "IMG_0001.HEIC"));
  afc_client_free(afc);
}

// One DeviceLink message of a hand-made mobilesync client.
struct Sync {
  // c is set by the test's start lambda and freed by the test after each session; send wraps its
  // items in one array, and receive returns the first string of the reply array.
  property_list_service_client_t c = nullptr;
  void send(std::initializer_list<plist_t> items) {
    // Appending hands each item to the array, so freeing the array frees the items too; callers
    // pass newly made plists.
    plist_t a = plist_new_array();
    for (plist_t i : items) plist_array_append_item(a, i);
    // An ASSERT in a void helper returns only from send, not from the test, so the test goes on to
    // its next receive.
    ASSERT_EQ(property_list_service_send_binary_plist(c, a), PROPERTY_LIST_SERVICE_E_SUCCESS);
    plist_free(a);
  }
  std::string receive(plist_t* out = nullptr) {
    plist_t p = nullptr;
    // A failed receive or an empty reply gives "(nothing)", which fails any comparison with a
    // readable value.
    if (property_list_service_receive_plist(c, &p) != PROPERTY_LIST_SERVICE_E_SUCCESS || !p) return "(nothing)";
    char* name = nullptr;
    plist_get_string_val(plist_array_get_item(p, 0), &name);
    std::string n = name ? name : "";
    free(name);
    // When out is given, the caller owns the whole message and must free it.
    if (out)
      *out = p;
    else
      plist_free(p);
    return n;
  }
};

TEST_F(WirePhone, MobilesyncHandsOutAndTakesContacts) {
  Device d(UDID);
  ASSERT_TRUE(d.dev);
  // Debian's mobilesync speaks DeviceLink 300 and refuses a phone of iOS 14 and later.
  mobilesync_client_t debian = nullptr;
  // The stock client has to be refused with a version error.
  EXPECT_EQ(mobilesync_client_start_service(d.dev, &debian, "wire-test"), MOBILESYNC_E_BAD_VERSION);

  Sync s;
  int32_t err = 0;
  // start connects to mobilesync, answers the version exchange, waits for the device to be ready,
  // then asks to sync Contacts; the caller's next receive shows whether the phone agreed. An
  // ASSERT inside the lambda leaves only the lambda.
  auto start = [&] {
    ASSERT_EQ(service_client_factory_start_service(d.dev, "com.apple.mobilesync", reinterpret_cast<void**>(&s.c), "wire-test",
                                                   SERVICE_CONSTRUCTOR(property_list_service_client_new), &err),
              SERVICE_E_SUCCESS);
    ASSERT_EQ(s.receive(), "DLMessageVersionExchange");
    // DLVersionsOk with 400 accepts DeviceLink 400, where Debian's client offers 300.
    s.send({plist_new_string("DLMessageVersionExchange"), plist_new_string("DLVersionsOk"), plist_new_uint(400)});
    ASSERT_EQ(s.receive(), "DLMessageDeviceReady");
    s.send({plist_new_string("SDMessageSyncDataClassWithDevice"), plist_new_string("com.apple.Contacts"), plist_new_string("---"),
            plist_new_string("host-anchor"), plist_new_uint(106), plist_new_string("___EmptyParameterString___")});
  };
  // Until a host enables tethered sync of Contacts, the phone keeps them to itself.
  start();
  // Refused, since tethered sync of Contacts has not been enabled yet.
  EXPECT_EQ(s.receive(), "SDMessageRefuseToSyncDataClassWithComputer");
  property_list_service_client_free(s.c);
  lockdownd_client_t ld = nullptr;
  ASSERT_EQ(lockdownd_client_new_with_handshake(d.dev, &ld, "wire-test"), LOCKDOWN_E_SUCCESS);
  plist_t contacts = plist_new_dict();
  plist_dict_set_item(contacts, "DisableTethered", plist_new_bool(0));
  // Setting DisableTethered to false under tethered_sync/Contacts through lockdown enables it, so
  // the next session is accepted.
  ASSERT_EQ(lockdownd_set_value(ld, "com.apple.mobile.tethered_sync", "Contacts", contacts), LOCKDOWN_E_SUCCESS);
  lockdownd_client_free(ld);

  start();
  ASSERT_EQ(s.receive(), "SDMessageSyncDataClassWithComputer");
  s.send({plist_new_string("SDMessageGetAllRecordsFromDevice"), plist_new_string("com.apple.Contacts")});
  plist_t changes = nullptr;
  ASSERT_EQ(s.receive(&changes), "SDMessageProcessChanges");
  char* first = nullptr;
  // Item 2 of the ProcessChanges message holds the records by id; record "1" in the phone's book
  // is Ann.
  plist_get_string_val(plist_dict_get_item(plist_dict_get_item(plist_array_get_item(changes, 2), "1"), "first name"), &first);
  EXPECT_STREQ(first, "Ann");
  free(first);
  plist_free(changes);
  // The host acknowledges first, and the phone then says it is ready; only after that do the ping
  // and the host's changes follow.
  s.send({plist_new_string("SDMessageAcknowledgeChangesFromDevice"), plist_new_string("com.apple.Contacts")});
  ASSERT_EQ(s.receive(), "SDMessageDeviceReadyToReceiveChanges");
  s.send({plist_new_string("DLMessagePing"), plist_new_string("Preparing to get changes for device")});
  plist_t entities = plist_new_dict();
  plist_t bob = plist_new_dict();
  plist_dict_set_item(bob, "com.apple.syncservices.RecordEntityName", plist_new_string("com.apple.contacts.Contact"));
  plist_dict_set_item(bob, "first name", plist_new_string("Bob"));
  plist_dict_set_item(entities, "3", bob);
  // Record "3" adds Bob, and record "2", set to the empty-parameter string, asks for that record
  // to be deleted.
  plist_dict_set_item(entities, "2", plist_new_string("___EmptyParameterString___"));
  s.send({plist_new_string("SDMessageProcessChanges"), plist_new_string("com.apple.Contacts"), entities, plist_new_bool(0),
          plist_new_dict()});
  ASSERT_EQ(s.receive(), "SDMessageRemapRecordIdentifiers");
  s.send({plist_new_string("SDMessageFinishSessionOnDevice"), plist_new_string("com.apple.Contacts")});
  ASSERT_EQ(s.receive(), "SDMessageDeviceFinishedSession");
  property_list_service_client_free(s.c);

  // The phone keeps the book in sync/com.apple.Contacts.json, keyed by record id.
  Json book = read_json_file(phone / "sync" / "com.apple.Contacts.json");
  EXPECT_EQ(book["3"].value("first name", ""), "Bob");
  EXPECT_FALSE(book.contains("2")) << "the phone number record was deleted";
  EXPECT_EQ(book["1"].value("first name", ""), "Ann");

  // A host that says its changes are coming before the phone is ready for them is refused.
  start();
  // This time the acknowledge and the ping are sent back to back, without waiting for
  // DeviceReadyToReceiveChanges, and the phone cancels the session.
  ASSERT_EQ(s.receive(), "SDMessageSyncDataClassWithComputer");
  s.send({plist_new_string("SDMessageGetAllRecordsFromDevice"), plist_new_string("com.apple.Contacts")});
  ASSERT_EQ(s.receive(), "SDMessageProcessChanges");
  s.send({plist_new_string("SDMessageAcknowledgeChangesFromDevice"), plist_new_string("com.apple.Contacts")});
  s.send({plist_new_string("DLMessagePing"), plist_new_string("Preparing to get changes for device")});
  EXPECT_EQ(s.receive(), "SDMessageCancelSession");
  property_list_service_client_free(s.c);

  // With iCloud contacts on, the phone refuses tethered sync even though it is enabled.
  set_device("icloud_contacts", true);
  start();
  EXPECT_EQ(s.receive(), "SDMessageRefuseToSyncDataClassWithComputer");
  property_list_service_client_free(s.c);
}

// Raw usbmux over the daemon's socket.
class Mux {
 public:
  // Each packet is a 16-byte header of four 32-bit words followed by the payload; the constructor
  // throws when the daemon's socket does not accept the connection.
  explicit Mux(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and at most size minus one bytes are copied, so a long path is cut short but
    // still ends in a zero byte.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("no daemon");
    // A 10-second receive timeout makes next() and drain() return when the daemon stays silent.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Mux() { ::close(fd_); }
  // Half-closes the socket: the daemon sees the end of its input while this side can still read
  // replies.
  void end_writing() { ::shutdown(fd_, SHUT_WR); }
  void drain() {
    char buf[4096];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }
  // MSG_NOSIGNAL and the ignored result let a send to a daemon that has already closed fail
  // quietly.
  void raw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  static std::string packet(const std::string& payload, std::uint32_t version = 1, std::uint32_t type = 8,
                            std::uint32_t length = 0) {
    // Header words are total length, version, type and tag 7; the length is 16 plus the payload
    // size unless overridden, so a 100-byte payload gives 116.
    std::uint32_t f[4] = {length ? length : static_cast<std::uint32_t>(16 + payload.size()), version, type, 7};
    std::string out(reinterpret_cast<const char*>(f), 16);  // little-endian machine
    return out + payload;
  }
  // A minimal XML plist dict holding MessageType; extra is raw XML spliced in after it.
  static std::string message(const std::string& type, const std::string& extra = {}) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MessageType</key><string>" + type + "</string>" + extra +
           "</dict></plist>";
  }
  // The next plist the daemon sends, as XML text; "" when the connection ends.
  std::string next() {
    // The length word counts the 16-byte header, so the payload is h[0] minus 16 bytes long.
    std::uint32_t h[4];
    if (!read_exact(h, 16)) return {};
    std::string payload(h[0] - 16, '\0');
    if (!read_exact(payload.data(), payload.size())) return {};
    return payload;
  }

 private:
  // recv may return only part of the data, so it loops until n bytes have arrived; it returns
  // false on close, error or timeout.
  bool read_exact(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_;
};

TEST_F(WirePhone, ListenReportsPhonesPluggedInAndUnplugged) {
  Mux listen(wire->socket());
  listen.raw(Mux::packet(Mux::message("Listen")));
  // The first reply answers Listen with result 0; then one Attached message arrives for each phone
  // already present.
  EXPECT_NE(listen.next().find("<integer>0</integer>"), std::string::npos);
  std::string first = listen.next();
  EXPECT_NE(first.find("Attached"), std::string::npos);
  EXPECT_NE(first.find(UDID), std::string::npos);

  const std::string other = "00008030-001122334455667E";
  // The same connection then reports a phone whose folder is written under the root as Attached,
  // and reports it as Detached once the folder is deleted.
  fs::path second = write_tiny_phone(root.path(), "second", other);
  std::string added = listen.next();
  EXPECT_NE(added.find("Attached"), std::string::npos) << added;
  EXPECT_NE(added.find(other), std::string::npos) << added;
  fs::remove_all(second);
  std::string removed = listen.next();
  EXPECT_NE(removed.find("Detached"), std::string::npos) << removed;
}

TEST_F(WirePhone, MalformedPacketsEndOnlyTheirConnection) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(14);
  auto garbage = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Big-endian 32-bit length, the form of lockdown's length prefix, unlike the little-endian words
  // of the mux header.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // Reaches lockdown through a Connect (62078 byte-swapped is 32498), then misbehaves.
  auto lockdown = [&](const std::string& bytes) {
    return Mux::packet(Mux::message("Connect", "<key>DeviceID</key><integer>1</integer><key>PortNumber</key><integer>32498</integer>")) + bytes;
  };
  // Each kind builds one bad connection; the loop cycles through all 14, so in 1000 rounds the
  // first six run 72 times and the rest 71 times (14 x 71 = 994, plus 6).
  std::vector<std::function<std::string()>> kinds = {
      [&] { return Mux::packet("").substr(0, rng() % 16); },                                            // truncated header
      [&] { return Mux::packet(garbage(10), 1, 8, 0x7fffffff); },                                      // oversized length
      [&] { return Mux::packet(garbage(20), 1, 8, 3); },                                               // length below a header
      [&] { return Mux::packet(garbage(rng() % 300)); },                                               // garbage plist
      [&] { return Mux::packet(Mux::message("ListDevices"), 0, 3); },                                 // binary protocol
      [&] { return Mux::packet("<plist><array><string>x</string></array></plist>"); },                // not a dict
      [&] { return Mux::packet(Mux::message("NoSuchThing")); },                                       // unknown request
      [&] { return Mux::packet(Mux::message("Connect", "<key>DeviceID</key><string>1</string>")); },  // wrong types
      [&] { return Mux::packet(Mux::message("ReadPairRecord", "<key>PairRecordID</key><string>../../etc</string>")); },
      [&] { return Mux::packet(Mux::message("ListDevices")).substr(0, 16 + rng() % 40); },           // cut mid-message
      [&] { return lockdown(be32(0x7fffffff)); },                                                     // oversized lockdown message
      [&] { return lockdown(be32(40) + garbage(40)); },                                               // garbage lockdown plist
      [&] { return lockdown(be32(100) + garbage(10)); },                                              // truncated lockdown message
      [&] {
        std::string m = "<plist><dict><key>Request</key><integer>5</integer></dict></plist>";
        return lockdown(be32(static_cast<std::uint32_t>(m.size())) + m);                              // wrong type in lockdown
      },
  };
  // Each connection sends one kind and then half-closes; every tenth also reads until the daemon
  // ends it, while the rest are closed while the daemon may still be reading.
  for (int i = 0; i < 1000; ++i) {
    Mux m(wire->socket());
    m.raw(kinds[static_cast<std::size_t>(i) % kinds.size()]());
    m.end_writing();
    if (i % 10 == 0) m.drain();  // sometimes wait for the daemon to end the connection
  }
  // A fresh connection must still list the phone, the log must show connections being ended, and
  // the ../../etc pair record id must not have created an etc folder in the root.
  Mux check(wire->socket());
  check.raw(Mux::packet(Mux::message("ListDevices")));
  std::string list = check.next();
  EXPECT_NE(list.find(UDID), std::string::npos) << list;
  EXPECT_NE(wire->log().find("connection ended"), std::string::npos);
  EXPECT_FALSE(fs::exists(root.path() / "etc"));
  // A real program still works after all that.
  EXPECT_EQ(tool({"ideviceinfo", "-k", "DeviceName"}).output, "Test iPhone\n");
}

}  // namespace
}  // namespace kelvarn::testing
