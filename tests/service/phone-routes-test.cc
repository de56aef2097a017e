// The service's phone, job-summary, opening, cloud and update routes over loopback HTTP,
// against simulated phones and real folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "core/files.h"
#include "launcher/data-folder.h"
#include "service/desktop-opener.h"
#include "tests/livetools/phone-fixture.h"
#include "tests/service/live-service.h"
#include "tools/device/device-cli.h"

namespace kelvarn::testing {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The device check runs the device command line as a child of this program, as the
// packaged service runs Kelvarn --pmd; this test program answers it the same way.
[[maybe_unused]] const bool answers_device_cli = [] {
  // Runs during static initialisation, before gtest's main, so a child started with --pmd never
  // reaches the test runner. /proc/self/cmdline holds the arguments separated by NUL bytes.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string a; std::getline(in, a, '\0');) argv.push_back(a);
  // argv[0] is the program path, so --pmd must be the first real argument; everything after it is
  // handed to the device command line unchanged.
  if (argv.size() >= 2 && argv[1] == "--pmd") {
    std::vector<std::string> rest(argv.begin() + 2, argv.end());
    int rc = device::device_cli_main(rest);
    // _exit skips atexit handlers and stream flushing, so both the C stdio buffers and std::cout
    // are flushed by hand, or the parent service would read truncated output.
    std::fflush(nullptr);
    std::cout.flush();
    ::_exit(rc);
  }
  // An ordinary test run lands here and carries on into the test runner.
  return true;
}();

// Counts exact whole-line matches, used on the simulated phone's read log to tell how many times
// one kind of read happened.
long count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// Every opener call, nothing really opened.
struct OpenRecorder {
  // Guards opened, since the opener is called from the service's own threads while the test reads
  // the list.
  std::mutex m;
  std::vector<std::string> opened;
  service::DesktopOpener old;
  // Keeps what set_desktop_opener returns and hands it back in the destructor, so later tests get
  // the opener that was in place before.
  OpenRecorder() {
    old = service::set_desktop_opener([this](const std::string& t) {
      std::lock_guard lock(m);
      opened.push_back(t);
    });
  }
  ~OpenRecorder() { service::set_desktop_opener(old); }
};

service::ServiceOptions sleeping_tools() {
  service::ServiceOptions o;
  o.hooks.cloud_accounts = [] { return std::vector<service::CloudAccount>{}; };
  o.hooks.tool_command = [](const std::string&) {
    return std::vector<std::string>{"/bin/sh", "-c", "echo working; sleep 1.5; echo done"};
  };
  return o;
}

class PhoneRoutes : public ::testing::Test {
 protected:
  // Each test starts from the simulated phone's minimal setup.
  void SetUp() override { phones.minimal(); }
  std::vector<std::string> reads() const { return phones.file_reads(); }
  SimPhones phones;
};

TEST_F(PhoneRoutes, DeviceIsReadAtMostEvery8SecondsAndNeverWhileATaskRuns) {
  LiveService live(sleeping_tools());
  auto first = live.get("/api/device");
  ASSERT_TRUE(first);
  Json d = LiveService::json(first);
  EXPECT_EQ(d["connected"], true);
  EXPECT_EQ(d["udid"], "00008110-000A1B2C3D4E5F60");
  EXPECT_EQ(d["name"], "Test iPhone");
  EXPECT_EQ(d["usb_count"], 1);
  EXPECT_EQ(d["summary"]["iOS"], "17.4 (build 21E219)");
  EXPECT_EQ(d["disk"], (Json{{"total", 128035676160LL}, {"data_capacity", 110000000000LL}, {"free", 40000000000LL}}));
  // The first poll read the phone's lockdown values exactly once.
  EXPECT_EQ(count(reads(), "lockdown values"), 1);

  // A second poll within 8 seconds is answered from memory; refresh=1 reads again.
  EXPECT_EQ(LiveService::json(live.get("/api/device")), d);
  EXPECT_EQ(count(reads(), "lockdown values"), 1);
  live.get("/api/device?refresh=1");
  EXPECT_EQ(count(reads(), "lockdown values"), 2);

  // A backup task runs: the cached record with busy, and the phone is left alone.
  auto started = live.post("/api/run", Json{{"action", "backup"}, {"job", "J1"}, {"password", "pw"}});
  ASSERT_EQ(started->status, 200) << started->body;
  std::string task = LiveService::json(started)["task"];
  // Deleting the read log means any phone access during the task would show up in reads(), which
  // must stay empty.
  fs::remove(phones.phone() / "log" / "file-reads.log");
  Json busy = LiveService::json(live.get("/api/device?refresh=1"));
  EXPECT_EQ(busy["busy"], true);
  EXPECT_EQ(busy["udid"], d["udid"]);
  // Both the stats and duplicate routes refuse while the task runs: stats answers with a busy
  // status, the photo scan with 409.
  EXPECT_EQ(LiveService::json(live.get("/api/stats/media?refresh=1")), (Json{{"status", "busy"}}));
  EXPECT_EQ(live.get("/api/duplicates/photos")->status, 409);
  EXPECT_TRUE(reads().empty()) << reads().front();
  live.wait_done(task);

  // The task's end makes the next plain poll read the phone afresh.
  Json after = LiveService::json(live.get("/api/device"));
  EXPECT_FALSE(after.contains("busy"));
  // The log was cleared before the task, so a count of one means the first poll after the task
  // read the phone again.
  EXPECT_EQ(count(reads(), "lockdown values"), 1);
}

TEST_F(PhoneRoutes, NoPhoneRecoveryPhoneAndSecondPhone) {
  LiveService live;
  // With the phone off there is no connection and no recovery record.
  phones.set_device("mode", "Off");
  EXPECT_EQ(LiveService::json(live.get("/api/device?refresh=1")), (Json{{"connected", false}, {"recovery", nullptr}}));

  // Recovery mode is still not a connection, but its mode and ecid come back under recovery.
  phones.set_device("mode", "Recovery");
  phones.set_device("ecid", 1234567);
  phones.set_device("display_name", "iPhone 13");
  Json rec = LiveService::json(live.get("/api/device?refresh=1"));
  EXPECT_EQ(rec["connected"], false);
  EXPECT_EQ(rec["recovery"]["mode"], "Recovery");
  EXPECT_EQ(rec["recovery"]["ecid"], 1234567);

  phones.set_device("mode", "Normal");
  // Copying the phone's folder beside it gives the simulator a second phone, so the USB count
  // rises to 2.
  fs::copy(phones.phone(), phones.root() / "phone2", fs::copy_options::recursive);
  Json two = LiveService::json(live.get("/api/device?refresh=1"));
  EXPECT_EQ(two["usb_count"], 2);
}

TEST_F(PhoneRoutes, StatisticsRunInTheBackgroundAndStayCached) {
  // A single 3000-byte photo, which must come out as the largest media item.
  phones.write_file("media/DCIM/100APPLE/IMG_0001.JPG", std::string(3000, 'a'));
  // One user app, for the apps statistics to report by bundle id.
  phones.write_file("apps.json", Json{{"com.shop.app", {{"CFBundleIdentifier", "com.shop.app"},
                                                        {"CFBundleDisplayName", "Shop"},
                                                        {"ApplicationType", "User"},
                                                        {"StaticDiskUsage", 1000},
                                                        {"DynamicDiskUsage", 500}}}}
                                        .dump());
  LiveService live;
  // An unknown statistics kind is 404, not an empty result.
  EXPECT_EQ(live.get("/api/stats/videos")->status, 404);
  // Before any device poll the service knows no phone, so statistics report nodevice.
  EXPECT_EQ(LiveService::json(live.get("/api/stats/media")), (Json{{"status", "nodevice"}}));
  live.get("/api/device");
  // The first request starts the work in the background and answers running at once.
  EXPECT_EQ(LiveService::json(live.get("/api/stats/media"))["status"], "running");
  Json m;
  // Polls at most 200 times, 20 ms apart, so about four seconds before the ASSERT below fails.
  for (int i = 0; i < 200; ++i) {
    m = LiveService::json(live.get("/api/stats/media"));
    if (m["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(m["status"], "ready") << m.dump();
  EXPECT_EQ(m["data"]["largest"][0]["name"], "IMG_0001.JPG");
  // Cached until a refresh is asked for, even when the phone changes.
  phones.write_file("media/DCIM/100APPLE/IMG_0002.JPG", std::string(9000, 'b'));
  EXPECT_EQ(LiveService::json(live.get("/api/stats/media")), m);

  Json apps;
  live.get("/api/stats/apps");
  for (int i = 0; i < 200; ++i) {
    apps = LiveService::json(live.get("/api/stats/apps"));
    if (apps["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(apps["status"], "ready") << apps.dump();
  EXPECT_EQ(apps["data"][0]["bundle"], "com.shop.app");
}

TEST_F(PhoneRoutes, WallpaperAndIconsWithTheirCacheRules) {
  phones.write_file("icons/com.shop.app.png", "\x89PNG icon bytes");
  LiveService live;
  // No device poll yet, so the service has no phone to ask for a wallpaper.
  EXPECT_EQ(live.get("/api/device/wallpaper")->status, 404);  // nothing read yet: no phone known
  live.get("/api/device");
  // No wallpaper on the phone: 404, and remembered, so a picture added later is not asked for.
  EXPECT_EQ(live.get("/api/device/wallpaper?u=x")->status, 404);
  phones.write_file("wallpaper/wallpaper.png", std::string(2500, 'w'));
  EXPECT_EQ(live.get("/api/device/wallpaper?u=x")->status, 404);

  auto icon = live.get("/api/device/icon/com.shop.app");
  ASSERT_EQ(icon->status, 200);
  EXPECT_EQ(icon->body, "\x89PNG icon bytes");
  // Icons may be cached for a day (86400 seconds).
  EXPECT_EQ(icon->get_header_value("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
  fs::remove(phones.phone() / "log" / "file-reads.log");
  // Rejected icon names: an encoded space, 201 characters, an encoded slash with a parent step,
  // and a NUL byte.
  for (const std::string& bad : std::vector<std::string>{"a%20b", std::string(201, 'a'), "a%2F..%2Fb", "%00x"})
    EXPECT_EQ(live.get("/api/device/icon/" + bad)->status, 404) << bad;
  EXPECT_EQ(live.get("/api/device/icon/com.none")->status, 404);
}

// A wallpaper present from the start is served after the first device poll, with a ten-minute (600
// seconds) cache lifetime.
TEST(WallpaperRoute, AFreshPhoneWallpaperIsServedWithItsCacheLifetime) {
  SimPhones phones;
  phones.minimal();
  phones.write_file("wallpaper/lockscreen.png", std::string(2500, 'l'));
  LiveService live;
  live.get("/api/device");
  auto w = live.get("/api/device/wallpaper");
  ASSERT_EQ(w->status, 200);
  EXPECT_EQ(w->body, std::string(2500, 'l'));
  EXPECT_EQ(w->get_header_value("Cache-Control"), "private, max-age=600");
}

TEST_F(PhoneRoutes, DuplicatePhotoRemovalDeletesExactlyTheScannedDuplicates) {
  const std::string same(5000, 's');
  // Three identical 5000-byte HEIC files, in two folders and with mixed-case extensions, form the
  // only group.
  phones.write_file("media/DCIM/100APPLE/IMG_0001.HEIC", same);
  phones.write_file("media/DCIM/100APPLE/IMG_0002.heic", same);
  phones.write_file("media/DCIM/101APPLE/IMG_0003.HEIC", same);
  // The same size but different bytes, so these two JPG files are not grouped.
  phones.write_file("media/DCIM/100APPLE/IMG_0004.JPG", std::string(7000, 'x'));
  phones.write_file("media/DCIM/100APPLE/IMG_0005.JPG", std::string(7000, 'y'));
  phones.write_file("media/DCIM/100APPLE/IMG_0006.MOV", same);  // a video: not a photo
  LiveService live;

  // scanned is 5: three HEIC and two JPG; the MOV counts only for the videos kind.
  Json scan = LiveService::json(live.get("/api/duplicates/photos"));
  ASSERT_TRUE(scan.contains("scan_id")) << scan.dump();
  EXPECT_EQ(scan["scan_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(scan["kind"], "photos");
  EXPECT_EQ(scan["scanned"], 5);
  ASSERT_EQ(scan["groups"].size(), 1u);
  const Json& group = scan["groups"][0];
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(scan["duplicates"], 2);
  // Two duplicates of 5000 bytes each give a reclaim of 10000.
  EXPECT_EQ(scan["reclaim"], 10000);
  // The group's first entry is the one kept; the other two are the duplicates offered for removal.
  const std::string keeper = group[0]["path"], d1 = group[1]["path"], d2 = group[2]["path"];

  auto remove = [&](const Json& paths, const std::string& confirm, const std::string& sid) {
    return live.post("/api/duplicates/media/remove", Json{{"scan_id", sid}, {"paths", paths}, {"confirm", confirm}});
  };
  const std::string sid = scan["scan_id"];
  // Each refusal must answer 400 with an error containing the given text. The rows are: no paths,
  // a non-string path, an unknown scan id, the kept file, a file in no group, a parent-step path,
  // a confirmation count that differs from the number of paths, and an empty confirmation.
  struct Refusal {
    Json paths;
    std::string confirm, sid, error;
  } refusals[] = {
      {Json::array(), "DELETE 0 FILES", sid, "Select duplicate files to remove."},
      {Json::array({d1, 5}), "DELETE 2 FILES", sid, "Select duplicate files to remove."},
      {Json::array({d1}), "DELETE 1 FILES", std::string(32, 'f'), "This duplicate scan has expired"},
      {Json::array({keeper}), "DELETE 1 FILES", sid, "Only the duplicate files shown in the latest scan"},
      {Json::array({"/DCIM/100APPLE/IMG_0004.JPG"}), "DELETE 1 FILES", sid, "Only the duplicate files shown"},
      {Json::array({"/DCIM/../secret"}), "DELETE 1 FILES", sid, "Only the duplicate files shown"},
      {Json::array({d1, d2}), "DELETE 3 FILES", sid, "The removal confirmation did not match."},
      {Json::array({d1, d2}), "", sid, "The removal confirmation did not match."},
  };
  for (const auto& r : refusals) {
    auto a = remove(r.paths, r.confirm, r.sid);
    EXPECT_EQ(a->status, 400) << a->body;
    EXPECT_THAT(LiveService::json(a)["error"].get<std::string>(), HasSubstr(r.error)) << r.paths.dump();
  }
  // After all the refusals every file of the group is still there; scan paths start with '/', so
  // substr(1) makes them relative to the media folder.
  for (const auto& p : {keeper, d1, d2}) EXPECT_TRUE(fs::exists(phones.phone() / "media" / p.substr(1))) << p;

  // Repeated paths count once; the removal takes exactly the duplicates.
  Json done = LiveService::json(remove(Json::array({d1, d2, d1}), "DELETE 2 FILES", sid));
  EXPECT_EQ(done, (Json{{"removed", 2}, {"freed", 10000}, {"failed", 0}}));
  EXPECT_TRUE(fs::exists(phones.phone() / "media" / keeper.substr(1)));
  EXPECT_FALSE(fs::exists(phones.phone() / "media" / d1.substr(1)));
  EXPECT_FALSE(fs::exists(phones.phone() / "media" / d2.substr(1)));
  EXPECT_TRUE(fs::exists(phones.phone() / "media/DCIM/100APPLE/IMG_0004.JPG"));
  EXPECT_TRUE(fs::exists(phones.phone() / "media/DCIM/100APPLE/IMG_0006.MOV"));
  // A removed path has left the scan.
  auto again = remove(Json::array({d1}), "DELETE 1 FILES", sid);
  EXPECT_THAT(LiveService::json(again)["error"].get<std::string>(), HasSubstr("Only the duplicate files shown"));

  // Videos are their own kind.
  Json videos = LiveService::json(live.get("/api/duplicates/videos"));
  // The MOV is the only video scanned; a single file forms no group.
  EXPECT_EQ(videos["scanned"], 1);
  EXPECT_EQ(videos["groups"], Json::array());
}

TEST_F(PhoneRoutes, DuplicateContactScanIsUsedUpByTheFirstRemoval) {
  // A contact record in the sync format the simulator serves.
  auto contact = [](const std::string& first) {
    return Json{{"com.apple.syncservices.RecordEntityName", "com.apple.contacts.Contact"}, {"first name", first}};
  };
  // A phone-number record tied to its owning contact through the contact array.
  auto phone = [](const std::string& owner, const std::string& number) {
    return Json{{"com.apple.syncservices.RecordEntityName", "com.apple.contacts.Phone Number"},
                {"contact", Json::array({owner})},
                {"value", number}};
  };
  // c1 and c2 carry the same number, once with spaces and once without; c3's number differs. The
  // scan is expected to find exactly one duplicate.
  phones.write_json("sync/com.apple.Contacts.json",
                    Json{{"c1", contact("Ann")}, {"c2", contact("Ann B")}, {"c3", contact("Bob")},
                         {"p1", phone("c1", "+44 7700 900001")}, {"p2", phone("c2", "+447700900001")},
                         {"p3", phone("c3", "+44 7700 900999")}});
  LiveService live;
  Json scan = LiveService::json(live.get("/api/duplicates/contacts"));
  ASSERT_TRUE(scan.contains("scan_id")) << scan.dump();
  ASSERT_EQ(scan["duplicates"], 1) << scan.dump();
  const std::string sid = scan["scan_id"];
  // The second contact in the first group is the duplicate; the group's keep names the one left
  // alone.
  const std::string dup = scan["groups"][0]["contacts"][1]["id"];
  auto bad = live.post("/api/duplicates/contacts/remove", Json{{"scan_id", sid}, {"ids", {dup}}, {"confirm", "no"}});
  EXPECT_EQ(LiveService::json(bad)["error"], "The removal confirmation did not match.");
  // The scan is gone now, even with the right confirmation.
  auto used = live.post("/api/duplicates/contacts/remove",
                        Json{{"scan_id", sid}, {"ids", {dup}}, {"confirm", "REMOVE 1 CONTACTS"}});
  EXPECT_THAT(LiveService::json(used)["error"].get<std::string>(), HasSubstr("expired"));

  Json fresh = LiveService::json(live.get("/api/duplicates/contacts"));
  // Asking to remove the kept contact is refused; the next request starts a new scan, because this
  // attempt uses up the fresh one as well.
  auto keeper = live.post("/api/duplicates/contacts/remove",
                          Json{{"scan_id", fresh["scan_id"]}, {"ids", {fresh["groups"][0]["keep"]}},
                               {"confirm", "REMOVE 1 CONTACTS"}});
  EXPECT_EQ(LiveService::json(keeper)["error"], "Only duplicate contacts shown in the latest scan can be removed.");
  Json last = LiveService::json(live.get("/api/duplicates/contacts"));
  auto ok = live.post("/api/duplicates/contacts/remove",
                      Json{{"scan_id", last["scan_id"]}, {"ids", {dup}}, {"confirm", "REMOVE 1 CONTACTS"}});
  EXPECT_EQ(LiveService::json(ok), (Json{{"removed", 1}})) << ok->body;
  // Read back from the phone: only the duplicate's record is gone.
  Json left = phones.read_json("sync/com.apple.Contacts.json");
  EXPECT_FALSE(left.contains(dup));
  EXPECT_TRUE(left.contains(std::string(fresh["groups"][0]["keep"])));
}

// A drive with a Kelvarn folder, seen as a second root.
class DriveRoot {
 public:
  // Builds a temporary drive with a data folder and points the drive-folder environment variable
  // at its parent, so the service sees USBSTICK as a mounted volume.
  DriveRoot() : parent_("drives") {
    fs::create_directories(parent_.path() / "USBSTICK" / "Kelvarn");
    // Keeps any earlier value so the destructor can restore it, or unset the variable if there was
    // none.
    if (const char* v = std::getenv("KELVARN_DRIVE_DIRS")) old_ = v;
    ::setenv("KELVARN_DRIVE_DIRS", parent_.path().c_str(), 1);
  }
  ~DriveRoot() {
    if (old_) ::setenv("KELVARN_DRIVE_DIRS", old_->c_str(), 1);
    else ::unsetenv("KELVARN_DRIVE_DIRS");
  }
  // The data folder on the drive, where results are allowed.
  fs::path kelvarn() const { return parent_.path() / "USBSTICK" / "Kelvarn"; }
  // The drive's root, which lies outside any allowed folder.
  fs::path outside() const { return parent_.path() / "USBSTICK"; }

 private:
  TempDir parent_;
  std::optional<std::string> old_;
};

TEST(OpenRoute, HostilePathsOpenNothingAndResultFoldersOpen) {
  DriveRoot drive;
  const fs::path home = here();
  // A result folder in the local data folder, which must open.
  write_text(home / "exports/OPN1_20240101_1200/manifest.json", "{}");
  write_text(drive.kelvarn() / "exports/OPN1_contacts_20240101_1300/contacts.json", "{}");
  // A file on the drive outside its data folder, which must never open.
  write_text(drive.outside() / "private.txt", "not ours");
  fs::create_directories(home / "links");
  // Links to /etc and to the drive root point outside the allowed folders; the link to exports
  // stays inside.
  fs::create_symlink("/etc", home / "links/etc");
  fs::create_symlink(drive.outside(), home / "links/drive-root");
  fs::create_symlink(home / "exports", home / "links/exports");
  // A sibling folder whose name begins with the data folder's name, which a plain string-prefix
  // check would wrongly admit.
  fs::create_directories(home.parent_path() / (home.filename().string() + "2"));

  OpenRecorder rec;
  LiveService live;
  // Each of these must answer 400 with Not allowed. The list covers an embedded NUL (an 18-byte
  // string), an empty path, a result-like name with no folder behind it, and non-string JSON
  // values.
  const Json hostile[] = {
      "../../etc",
      "../",
      "..",
      "/etc/passwd",
      "/",
      "/tmp",
      "links/etc",
      "links/etc/passwd",
      "links/drive-root",
      "links/drive-root/private.txt",
      (drive.outside() / "private.txt").string(),
      (drive.kelvarn() / ".." / "private.txt").string(),
      (home.parent_path() / (home.filename().string() + "2")).string(),
      "exports/NOPE_20240101_1200",
      std::string("exports\0/../../etc", 18),
      "",
      5,
      nullptr,
      Json::array({"exports"}),
      Json{{"path", "exports"}},
  };
  for (const auto& p : hostile) {
    auto r = live.post("/api/open", Json{{"path", p}});
    EXPECT_EQ(r->status, 400) << p.dump();
    EXPECT_EQ(LiveService::json(r), (Json{{"detail", "Not allowed"}})) << p.dump();
  }
  // A body without a path is refused as well.
  EXPECT_EQ(live.post("/api/open", Json::object())->status, 400);
  // No refused request reached the desktop opener.
  EXPECT_TRUE(rec.opened.empty()) << rec.opened.front();

  // The absolute folder of an export on the drive, a path relative to the data folder,
  // and a link that stays inside the roots.
  const fs::path on_drive = drive.kelvarn() / "exports/OPN1_contacts_20240101_1300";
  for (const Json& ok : {Json(on_drive.string()), Json("exports/OPN1_20240101_1200"), Json("links/exports")})
    EXPECT_EQ(live.post("/api/open", Json{{"path", ok}})->status, 200) << ok.dump();
  // The opener receives canonical paths, so the exports link is opened as the real exports folder.
  EXPECT_THAT(rec.opened, ElementsAre(fs::canonical(on_drive).string(),
                                      fs::canonical(home / "exports/OPN1_20240101_1200").string(),
                                      fs::canonical(home / "exports").string()));
}

TEST(LinkRoute, OnlyTheTableAndOnlyHttpsAddresses) {
  OpenRecorder rec;
  // support and whatsapp use https; terms uses plain http and must be refused like an unknown
  // name.
  write_json_file(here() / "settings/services.json",
                  Json{{"links", {{"whatsapp", "https://wa.example/4412345"},
                                  {"support", "https://help.example/support"},
                                  {"terms", "http://plain.example/terms"}}}});
  LiveService live;
  EXPECT_EQ(live.post("/api/link", Json{{"to", "support"}})->status, 200);
  EXPECT_EQ(live.post("/api/link", Json{{"to", "whatsapp"}})->status, 200);
  // Unknown names, the http entry, a name that is not in the table, a number and null all answer
  // 404.
  for (const Json& bad : {Json("nope"), Json("terms"), Json("privacy"), Json(3), Json()})
    EXPECT_EQ(live.post("/api/link", Json{{"to", bad}})->status, 404) << bad.dump();
  // Only the two accepted links were opened. The whatsapp one has a text query appended to the
  // address from the table.
  EXPECT_THAT(rec.opened, ElementsAre("https://help.example/support",
                                      "https://wa.example/4412345?text=Hi%20Brevane%20support%2C%20"));
  // Removes the settings file so later tests in this program do not see the links table.
  fs::remove(here() / "settings/services.json");
}

TEST(JobSummary, NewestOfEachResultOverAllRootsAndNothingFromALongerJobNumber) {
  DriveRoot drive;
  const fs::path home = here();
  // Two backups of the same job; the later date in the folder name wins.
  write_json_file(home / "backups/JOBA_20240101_0900/backup.json", Json{{"n", "older"}});
  write_json_file(home / "backups/JOBA_20240301_0900/backup.json", Json{{"n", "newer"}});
  // A contacts export on the drive; its index.html becomes the summary's open target.
  write_json_file(drive.kelvarn() / "exports/JOBA_contacts_20240302_1000/contacts.json", Json{{"count", 12}});
  write_text(drive.kelvarn() / "exports/JOBA_contacts_20240302_1000/index.html", "<html>");
  // Reports are listed newest first: the 0304 report before the 0303 one.
  write_text(home / "reports/Report_JOBA_20240303_1100.pdf", "%PDF");
  write_text(home / "reports/Report_JOBA_20240304_1100.pdf", "%PDF");
  // Job JOBA_X: its number merely begins with "JOBA_".
  write_json_file(home / "backups/JOBA_X_20250101_0900/backup.json", Json{{"n", "other customer"}});
  write_json_file(home / "exports/JOBA_X_20250101_0900/manifest.json", Json{{"n", "other customer"}});
  write_json_file(drive.kelvarn() / "exports/JOBA_X_messages_20250101_0900/messages.json", Json{{"n", "x"}});
  write_text(home / "reports/Report_JOBA_X_20250101_0900.pdf", "%PDF");
  // A camera-roll export of the job whose record is cut short leaves its entry out.
  write_text(home / "exports/JOBA_20240305_1200/manifest.json", "{\"files\": [1, 2");
  // Clean-ups: three runs, one unreadable.
  write_json_file(home / "cleanups/JOBA_20240306_100000.json", Json{{"freed", 1000}, {"apps_removed", {"a", "b"}}});
  write_json_file(home / "cleanups/JOBA_20240306_110000.json", Json{{"freed", 500}});
  write_text(home / "cleanups/JOBA_20240306_120000.json", "not json");

  LiveService live;
  Json s = LiveService::json(live.get("/api/jobsummary?job=JOBA"));
  EXPECT_EQ(s["backup"]["data"], (Json{{"n", "newer"}}));
  EXPECT_EQ(s["backup"]["folder"], (home / "backups/JOBA_20240301_0900").string());
  const fs::path contacts = drive.kelvarn() / "exports/JOBA_contacts_20240302_1000";
  EXPECT_EQ(s["contacts"]["folder"], contacts.string());
  EXPECT_EQ(s["contacts"]["open"], (contacts / "index.html").string());
  EXPECT_FALSE(s.contains("photos")) << s.dump(2);
  EXPECT_FALSE(s.contains("messages"));
  EXPECT_EQ(s["cleanup"], (Json{{"freed", 1500}, {"apps", 2}, {"runs", 3}}));
  ASSERT_EQ(s["reports"].size(), 2u);
  EXPECT_EQ(s["reports"][0]["name"], "Report_JOBA_20240304_1100.pdf");
  EXPECT_EQ(s["reports"][1]["name"], "Report_JOBA_20240303_1100.pdf");
  EXPECT_THAT(s.dump(), ::testing::Not(HasSubstr("JOBA_X")));

  // A job with no results gets only an empty report list.
  EXPECT_EQ(LiveService::json(live.get("/api/jobsummary?job=NOJOB")), (Json{{"reports", Json::array()}}));
  // Rejected job values: empty, an encoded space, an encoded slash, and 41 characters. Each gives
  // an empty object.
  for (const std::string& bad : std::vector<std::string>{"", "a%20b", "..%2Fx", std::string(41, 'a')})
    EXPECT_EQ(LiveService::json(live.get("/api/jobsummary?job=" + bad)), Json::object()) << bad;

  // Locations show this computer plus exactly the one temporary drive.
  Json loc = LiveService::json(live.get("/api/locations"));
  EXPECT_EQ(loc["local"]["name"], "This computer");
  ASSERT_EQ(loc["volumes"].size(), 1u);
  EXPECT_EQ(loc["volumes"][0]["name"], "USBSTICK");
}

// A real rclone with its own configuration, holding one local remote.
class RcloneConfig {
 public:
  // Points rclone at a configuration file in a temporary folder, restoring or unsetting the
  // variable in the destructor.
  RcloneConfig() : dir_("rclone") {
    if (const char* v = std::getenv("RCLONE_CONFIG")) old_ = v;
    ::setenv("RCLONE_CONFIG", (dir_.path() / "rclone.conf").c_str(), 1);
  }
  ~RcloneConfig() {
    if (old_) ::setenv("RCLONE_CONFIG", old_->c_str(), 1);
    else ::unsetenv("RCLONE_CONFIG");
  }
  fs::path store() const { return dir_.path() / "store"; }
  // Appends a remote section of type local; the file is created on first use.
  void add_local(const std::string& name) const {
    std::ofstream(dir_.path() / "rclone.conf", std::ios::app) << "[" << name << "]\ntype = local\n\n";
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

TEST(CloudRoutes, AccountsSpaceBackupsAndDisconnectThroughRclone) {
  RcloneConfig rc;
  LiveService live;
  Json none = LiveService::json(live.get("/api/cloud"));
  // With no remotes configured there are no accounts, but the default backup folder is still
  // reported.
  EXPECT_EQ(none, (Json{{"installed", true}, {"accounts", Json::array()}, {"folder", "Tamberlyn/backups"}}));

  rc.add_local("shopdisk");
  // A local remote's paths are relative to the working folder: give it an absolute one.
  const fs::path folder = fs::current_path() / "Tamberlyn/backups";
  // Two tar backups and a JSON side file; only the tar files are listed.
  write_text(folder / "JOB1_20240101_0900.tar", std::string(1234, 't'));
  write_text(folder / "JOB1_20240301_0900.tar", std::string(10, 't'));
  write_text(folder / "JOB1_20240301_0900.json", "{}");
  Json accounts = LiveService::json(live.get("/api/cloud"))["accounts"];
  EXPECT_EQ(accounts, (Json::array({Json{{"name", "shopdisk"}, {"type", "local"}, {"label", "local"}}})));

  Json info = LiveService::json(live.get("/api/cloud/info?remote=shopdisk"));
  ASSERT_EQ(info["backups"].size(), 2u) << info.dump();
  // The newer name comes first; the older 1234-byte archive second.
  EXPECT_EQ(info["backups"][0]["name"], "JOB1_20240301_0900.tar");
  EXPECT_EQ(info["backups"][1]["size"], 1234);
  EXPECT_TRUE(info["about"].contains("free")) << info.dump();
  // The relative remote folder was made under the working folder and is removed here.
  fs::remove_all(fs::current_path() / "Tamberlyn");

  // A remote not in the configuration is 404 for both info and disconnect.
  EXPECT_EQ(live.get("/api/cloud/info?remote=gdrive")->status, 404);
  EXPECT_EQ(live.post("/api/cloud/disconnect", Json{{"remote", "gdrive"}})->status, 404);
  // Disconnect removes the remote from the configuration, so the account list is empty again.
  EXPECT_EQ(live.post("/api/cloud/disconnect", Json{{"remote", "shopdisk"}})->status, 200);
  EXPECT_EQ(LiveService::json(live.get("/api/cloud"))["accounts"], Json::array());
}

// URL-safe Base64 without padding.
std::string b64url(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL. For example, 32
  // bytes gives 4 × 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // n excludes the NUL; for 32 bytes it is 44, with one '=' stripped next to leave 43.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Holds a fresh Ed25519 key pair, freed in the destructor.
struct SigningKey {
  EVP_PKEY* key = nullptr;
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key); }
  // An Ed25519 public key is 32 raw bytes, sent as unpadded URL-safe Base64.
  std::string public_b64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return b64url(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  // Produces payload.signature, where the signature covers the Base64 payload text rather than the
  // raw JSON. Ed25519 takes no digest, hence the nullptr digest and a single EVP_DigestSign call;
  // the signature is 64 bytes.
  std::string sign(const Json& body) const {
    std::string first = b64url(body.dump());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(first.data()), first.size());
    EVP_MD_CTX_free(md);
    return first + "." + b64url(std::string_view(reinterpret_cast<char*>(sig), len));
  }
};

TEST(UpdateRoutes, OnlyASignedNewerReleaseWithAnHttpsLinkIsOffered) {
  SigningKey maker, stranger;
  OpenRecorder rec;
  const fs::path settings = here() / "settings";
  // The key the service trusts is the maker's; a stranger's signature must fail.
  write_json_file(settings / "services.json",
                  Json{{"update_url", "http://127.0.0.1:9/never-fetched"}, {"update_public_key", maker.public_b64()},
                       {"links", {{"website", "https://brevane.example"}}}});
  // Writes the record the service checks, as if already fetched.
  auto keep = [&](const std::string& record) {
    write_json_file(settings / "update.json", Json{{"record", record}, {"fetched_at", 4102444800.0}});
  };
  LiveService live;
  // With no saved record nothing is offered; the running version is 1.3.0.
  const Json no{{"available", false}, {"current", "1.3.0"}};
  EXPECT_EQ(LiveService::json(live.get("/api/update")), no);

  const Json newer{{"type", "release"}, {"version", "1.10.0"}, {"notes", "Faster backups"},
                   {"url", "https://brevane.example/dl"}};
  // The cases are: only the maker's signature over a newer release is offered. A stranger's key, a
  // signature with its last four characters replaced, an equal version, an older four-part
  // version, a non-release type and text that is not a record are all refused. 1.10.0 counts as
  // newer than 1.3.0, so versions compare part by part rather than as text.
  struct Case {
    std::string record;
    bool available;
  } cases[] = {
      {maker.sign(newer), true},
      {stranger.sign(newer), false},
      {maker.sign(newer).substr(0, maker.sign(newer).size() - 4) + "AAAA", false},
      {maker.sign(Json{{"type", "release"}, {"version", "1.3.0"}}), false},
      {maker.sign(Json{{"type", "release"}, {"version", "1.2.9.9"}}), false},
      {maker.sign(Json{{"type", "beta"}, {"version", "2.0"}}), false},
      {"not a record", false},
  };
  for (const auto& c : cases) {
    keep(c.record);
    Json u = LiveService::json(live.get("/api/update"));
    EXPECT_EQ(u["available"], c.available) << c.record << " " << u.dump();
  }
  keep(maker.sign(newer));
  // critical defaults to false when the record does not carry it.
  EXPECT_EQ(LiveService::json(live.get("/api/update")),
            (Json{{"available", true}, {"version", "1.10.0"}, {"notes", "Faster backups"},
                  {"url", "https://brevane.example/dl"}, {"critical", false}, {"current", "1.3.0"}}));
  EXPECT_EQ(live.post("/api/update/open", Json::object())->status, 200);

  // A signed newer release with an http link is still refused when opened.
  keep(maker.sign(Json{{"type", "release"}, {"version", "1.4"}, {"url", "http://brevane.example/dl"}, {"critical", true}}));
  auto refused = live.post("/api/update/open", Json::object());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(LiveService::json(refused), (Json{{"detail", "Bad update link"}}));
  // Only the https release link reached the opener.
  EXPECT_THAT(rec.opened, ElementsAre("https://brevane.example/dl"));
  fs::remove_all(settings);
}

}  // namespace
}  // namespace kelvarn::testing
