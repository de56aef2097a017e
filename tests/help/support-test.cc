// The support routes against real components: the log bundle and its masking, the
// screenshot on Xvfb, the e-mail settings in a private Secret Service, and a support
// request sent as a ticket to the HTTPS stand-in or, when that cannot be reached, by
// e-mail through the loopback SMTP server.
#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/files.h"
#include "help/credential-store.h"
#include "help/support-request.h"
#include "help/task-log.h"
#include "service/device-state.h"
#include "tests/help/support-servers.h"
#include "tests/service/live-service.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// The account the SMTP servers accept and the settings store.
const std::string SMTP_USER = "shop@example.com";
// Equals the spaced password posted in the settings test with its spaces removed, so that test can
// compare the stored value against it.
const std::string SMTP_PASSWORD = "abcdefghijklmnop";

// A connected phone as the device record carries it.
Json phone_record() {
  // Serial and IMEI are values the log bundle must mask. "IMEI 2" and "Battery health" must pass
  // through unchanged.
  return Json{{"connected", true},
              {"name", "Customer's iPhone"},
              {"udid", "00008030-00D43DA7A7060E74"},
              {"summary",
               {{"Model", "iPhone 12 (iPhone13,2)"},
                {"iOS", "17.2 (build 21C62)"},
                {"Serial", "ABCDEFGHIJKL"},
                {"IMEI", "356789012345678"},
                {"IMEI 2", "N/A"},
                {"Battery health", "87%"}}}};
}

// A service on its own data folder, reading `device` as the phone.
struct HelpService {
  // By default the device reader reports no phone connected.
  explicit HelpService(Json device = Json{{"connected", false}, {"recovery", nullptr}})
      : live(options(home.path()), [device](service::Service& s) {
          // Both device readers are replaced: the first always returns `device`, and the second
          // returns an empty object for any argument.
          service::set_device_readers(s, {[device] { return device; }, [](const std::string&) { return Json::object(); }});
        }) {}
  static service::ServiceOptions options(const fs::path& data_dir) {
    service::ServiceOptions o;
    o.data_dir = data_dir;
    return o;
  }
  // Writes the service-address settings, for example support_url, where the service reads them.
  void services_json(const Json& j) const { write_json_file(home / "settings" / "services.json", j); }
  Json post(const std::string& path, const Json& body = Json::object()) const { return LiveService::json(live.post(path, body)); }
  Json get(const std::string& path) const { return LiveService::json(live.get(path)); }

  TempDir home{"helphome"};
  LiveService live;
};

std::string b64(const std::string& bytes) { return help::base64_encode(bytes); }

// Deterministic, non-repeating-looking bytes: s[i] = seed + i*7 % 251. Example: n = 3 and seed 'a'
// (97) give 97, 104, 111, that is "aho".
std::string bytes_of(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return s;
}

// The stored message as JSON (headers, text, attachments) through Python's e-mail parser.
Json parse_mail(const std::string& raw) {
  TempDir dir("mail");
  write_text(dir / "m.eml", raw);
  // The helper script turns the raw message into JSON with headers, text and attachments.
  auto r = run_capture({"/usr/bin/python3", (source_dir() / "tests/help/mail-parts.py").string(), (dir / "m.eml").string()});
  // EXPECT rather than ASSERT, so the script's output is still parsed and shown when it fails.
  EXPECT_EQ(r.status, 0) << r.output;
  return Json::parse(r.output);
}

std::map<std::string, std::string> zip_map(const fs::path& zip) {
  std::map<std::string, std::string> m;
  // A map sorts members by name and keeps the last of any repeated name, which is what lets
  // ElementsAre check names in a fixed order.
  for (auto& [name, data] : unzip(zip)) m[name] = data;
  return m;
}

TEST(SupportLog, BundleHoldsRecentLogsWithSecretsAndIdentifiersMasked) {
  HelpService h(phone_record());
  ASSERT_EQ(h.get("/api/device")["connected"], true);  // the service caches the phone
  fs::path logs = h.home / "logs";
  // Sixteen saved task logs, more than the bundle keeps.
  for (int i = 0; i < 16; ++i) {
    TaskLogRecord t;
    t.action = "device";
    t.label = "Device check";
    t.job = "J7";
    // Each log gets a distinct start time, so they have a definite oldest-to-newest order.
    t.started = 1700000000 + i;
    t.rc = 0;
    // Each kind of secret the bundle must mask: labelled passwords, a token, the serial, the UDID
    // and the IMEI.
    t.lines = {"run " + std::to_string(i), "password: hunter2", "Connecting with token=abc then more",
               "Backup password: Sh0pBackup!", "Apple ID password: AppleSecret9", "Serial: ABCDEFGHIJKL",
               "UDID 00008030-00D43DA7A7060E74 IMEI 356789012345678"};
    ASSERT_TRUE(save_task_log(t, logs));
  }
  // One log that did not come through save_task_log (an older build's, or one copied in):
  // the bundle masks it by itself.
  const std::string raw_log = "20991231_235959_device.log";
  // Written directly, not through save_task_log, so only the bundle's own masking can hide these
  // values.
  write_text(logs / raw_log, "password: hunter2\nsecret=RawSecret7 kept\nSerial: ABCDEFGHIJKL\n");
  write_text(logs / "app_errors.log", "\n[01/01/2024 10:00:00] POST /api/run\nRuntimeError: token=zzz9\n");

  Json made = h.post("/api/help/log");
  fs::path zip = h.home / "support" / made["name"].get<std::string>();
  ASSERT_TRUE(fs::exists(zip)) << made.dump();
  // The reported size must match the file actually written.
  EXPECT_EQ(made["size"], fs::file_size(zip));
  EXPECT_THAT(made["name"].get<std::string>(), ::testing::MatchesRegex("Kelvarn_log_[0-9]{8}_[0-9]{6}\\.zip"));
  auto members = zip_map(zip);
  size_t activity = 0;
  for (const auto& [name, data] : members) {
    // The bool adds 0 or 1, counting the activity members.
    activity += name.starts_with("activity/");
    // No member may keep any of these, whether from task logs, the raw log, the error log or
    // system info.
    for (const char* secret : {"hunter2", "abc then", "Sh0pBackup", "AppleSecret9", "zzz9", "ABCDEFGHIJKL",
                               "00D43DA7A7060E74", "356789012345678", "RawSecret7"})
      EXPECT_THAT(data, Not(HasSubstr(secret))) << name;
  }
  // Shows the exact masking: a labelled value becomes "*****", and the serial keeps its first
  // three and last two characters, so "ABCDEFGHIJKL" becomes "ABC…KL".
  EXPECT_EQ(members["activity/" + raw_log], "password: *****\nsecret=***** kept\nSerial: ABC…KL\n");
  // Only 15 activity members are kept, although more logs were written.
  EXPECT_EQ(activity, 15u);
  EXPECT_FALSE(members.contains("activity/" + task_logs(logs).front().filename().string())) << "the oldest stays out";
  EXPECT_THAT(members["app_errors.log"], HasSubstr("POST /api/run"));
  Json info = Json::parse(members["system_info.json"]);
  EXPECT_EQ(info["iphone"]["Serial"], "ABC…KL");
  // The same rule as the serial: "356789012345678" becomes "356…78".
  EXPECT_EQ(info["iphone"]["IMEI"], "356…78");
  EXPECT_EQ(info["iphone"]["IMEI 2"], "N/A");
  EXPECT_EQ(info["iphone"]["Battery health"], "87%");
  EXPECT_EQ(info["app_version"], "1.3.0");
  EXPECT_EQ(info["folder"], h.home.path().string());
  for (const char* key : {"time", "os", "machine", "frozen", "free_space_gb", "device_services", "backup_reader",
                          "icloud_downloader"})
    EXPECT_TRUE(info.contains(key)) << key;
  // Two-space indentation shows the JSON was written pretty-printed.
  EXPECT_THAT(members["system_info.json"], HasSubstr("\n  \"app_version\""));  // indented by two
}

TEST(SupportLog, BundleWithoutTaskLogsOrPhone) {
  HelpService h;
  Json made = h.post("/api/help/log");
  auto members = zip_map(h.home / "support" / made["name"].get<std::string>());
  std::vector<std::string> names;
  for (const auto& [name, data] : members) names.push_back(name);
  // With no task logs, the activity folder holds only a note saying so.
  EXPECT_THAT(names, ElementsAre("activity/none.txt", "system_info.json"));
  EXPECT_EQ(members["activity/none.txt"], "No jobs have been run since logging was added.");
  EXPECT_EQ(Json::parse(members["system_info.json"])["iphone"], "not connected");
  // Two bundles in one second never share a file.
  Json second = h.post("/api/help/log");
  EXPECT_NE(second["name"], made["name"]);
}

TEST(SupportFiles, ServesOnlyFilesOfTheSupportFolder) {
  HelpService h;
  write_text(h.home / "support" / "screenshot_20240101_100000.png", "PNGDATA");
  write_text(h.home / "logs" / "app_errors.log", "secret log");
  // A link inside the support folder pointing out of it, to the error log.
  fs::create_symlink(h.home / "logs" / "app_errors.log", h.home / "support" / "link.log");
  auto ok = h.live.get("/api/help/file/screenshot_20240101_100000.png");
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "PNGDATA");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/png");
  // An encoded path escape, the outward link, a missing file, the parent name and an embedded NUL
  // each must give 404 and never the log's text.
  for (const char* path : {"/api/help/file/..%2Flogs%2Fapp_errors.log", "/api/help/file/link.log",
                           "/api/help/file/missing.zip", "/api/help/file/..", "/api/help/file/a%00b"}) {
    auto r = h.live.get(path);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_THAT(r->body, Not(HasSubstr("secret log"))) << path;
  }
}

TEST(SupportScreenshot, CapturesTheWholeScreenOrSaysWhyNot) {
  HelpService h;
  {
    // Inner scope, so Xvfb stops and DISPLAY is cleared before the no-screen checks after the
    // block.
    VirtualScreen screen(640, 400);
    // A known colour on the screen, so the picture shows the screen's content.
    screen.paint(0xFF2000);

    Json shot = h.post("/api/help/screenshot");
    ASSERT_TRUE(shot.contains("name")) << shot.dump();
    fs::path png = h.home / "support" / shot["name"].get<std::string>();
    EXPECT_THAT(shot["name"].get<std::string>(), ::testing::MatchesRegex("screenshot_[0-9]{8}_[0-9]{6}\\.png"));
    EXPECT_EQ(shot["size"], fs::file_size(png));
    cairo_surface_t* img = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(img), 640);
    EXPECT_EQ(cairo_image_surface_get_height(img), 400);
    // Row 200 starts at 200 times the stride bytes. Pixel 300 is then read as a native 32-bit
    // value, whose low 24 bits are RGB in cairo's image formats.
    auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(img) + 200 * cairo_image_surface_get_stride(img));
    EXPECT_EQ(px[300] & 0xFFFFFF, 0xFF2000u);
    cairo_surface_destroy(img);

    // On a Wayland desktop DISPLAY leads to XWayland, whose root window shows none of the
    // desktop's windows: the capture is refused rather than handed back black.
    for (auto [name, value] : {std::pair{"WAYLAND_DISPLAY", "wayland-0"}, std::pair{"XDG_SESSION_TYPE", "wayland"}}) {
      ::setenv(name, value, 1);
      auto refused = h.live.post("/api/help/screenshot", Json::object());
      ::unsetenv(name);
      EXPECT_EQ(refused->status, 400) << name;
      EXPECT_THAT(LiveService::json(refused).value("error", ""), HasSubstr("Wayland")) << name;
    }
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    EXPECT_EQ(h.live.post("/api/help/screenshot", Json::object())->status, 200);
    ::unsetenv("XDG_SESSION_TYPE");

    // A support folder that cannot be made is a failed screenshot too, said in its own words.
    HelpService blocked;
    // A plain file takes the support folder's name, so the folder cannot be created.
    write_text(blocked.home / "support", "not a folder");
    auto unsaved = blocked.live.post("/api/help/screenshot", Json::object());
    EXPECT_EQ(unsaved->status, 400);
    EXPECT_THAT(LiveService::json(unsaved).value("error", ""), HasSubstr("support"));
  }
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  // Wayland without any DISPLAY is named as the reason.
  auto wayland = h.live.post("/api/help/screenshot", Json::object());
  EXPECT_EQ(wayland->status, 400);
  EXPECT_THAT(LiveService::json(wayland)["error"].get<std::string>(), HasSubstr("Wayland"));
  ::unsetenv("WAYLAND_DISPLAY");
  // With neither variable set, the answer says there is no screen.
  auto none = h.live.post("/api/help/screenshot", Json::object());
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(LiveService::json(none)["error"], "There is no screen to capture on this computer - attach a picture instead.");
  ::setenv("DISPLAY", ":97", 1);  // a display nobody serves
  auto closed = h.live.post("/api/help/screenshot", Json::object());
  EXPECT_EQ(closed->status, 400);
  EXPECT_THAT(LiveService::json(closed)["error"].get<std::string>(), HasSubstr("could not be opened"));
  ::unsetenv("DISPLAY");
}

TEST(SupportSettings, PasswordLivesInTheSecretServiceOnly) {
  (void)secret_service();
  HelpService h;
  Json before = h.get("/api/help/settings");
  // Out of the box there is no user and no password, so sending by e-mail is not ready.
  EXPECT_EQ(before, (Json{{"to", "support@brevane.example"}, {"host", "smtp.gmail.com"}, {"port", 587},
                          {"user", ""}, {"has_password", false}, {"ready", false}}));
  // Four groups of four letters, as Google shows an app password.
  Json saved = h.post("/api/help/settings", Json{{"to", " help@brevane.example "}, {"user", SMTP_USER},
                                                 {"host", "smtp.gmail.com"}, {"port", 587}, {"password", "abcd efgh ijkl mnop"}});
  EXPECT_EQ(saved, (Json{{"to", "help@brevane.example"}, {"host", "smtp.gmail.com"}, {"port", 587}, {"user", SMTP_USER},
                         {"has_password", true}, {"ready", true}}));
  EXPECT_EQ(h.get("/api/help/settings"), saved);
  EXPECT_EQ(h.get("/api/help/topics")["settings"], saved);
  // The password is stored under the user name, in the Secret Service.
  EXPECT_EQ(help::system_credential_store()->get(SMTP_USER), SMTP_PASSWORD);
  // No file under the data folder holds the password, whatever its format.
  EXPECT_THAT(files_containing(h.home.path(), SMTP_PASSWORD), SizeIs(0));
  // The settings file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(h.home / "settings" / "support.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // An empty password keeps the stored one; port 0 keeps the port.
  Json again = h.post("/api/help/settings", Json{{"password", ""}, {"port", 0}, {"host", "mail.example.com"}});
  EXPECT_EQ(again["has_password"], true);
  EXPECT_EQ(again["port"], 587);
  EXPECT_EQ(again["host"], "mail.example.com");
  // A non-numeric port is refused rather than kept.
  auto bad = h.live.post("/api/help/settings", Json{{"port", "eighty"}});
  EXPECT_EQ(bad->status, 400);

  // A password written into the file by hand moves into the store and out of the file.
  write_json_file(h.home / "settings" / "support.json",
                  Json{{"to", "x@brevane.example"}, {"user", "other@example.com"}, {"password", "moved pass word"}});
  Json moved = h.get("/api/help/settings");
  EXPECT_EQ(moved["has_password"], true);
  EXPECT_FALSE(moved.contains("password"));
  // The hand-written password loses its spaces on the way into the store, as one typed into the
  // form does.
  EXPECT_EQ(help::system_credential_store()->get("other@example.com"), "movedpassword");
  // Even the fragment "moved" is gone, so the file no longer holds any of the password.
  EXPECT_THAT(files_containing(h.home.path(), "moved"), SizeIs(0));
}

TEST(SupportSettings, WithoutAPasswordStoreNothingIsWrittenInTheClear) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  HelpService h;
  auto r = h.live.post("/api/help/settings", Json{{"user", SMTP_USER}, {"password", SMTP_PASSWORD}});
  // The save is refused outright rather than writing the password into the settings file.
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(LiveService::json(r)["error"].get<std::string>(), HasSubstr("It was not saved."));
  EXPECT_THAT(files_containing(h.home.path(), SMTP_PASSWORD), SizeIs(0));
  EXPECT_EQ(h.get("/api/help/settings")["has_password"], false);
  // A password the shop wrote into the file is still used while no store can take it.
  write_json_file(h.home / "settings" / "support.json",
                  Json{{"user", SMTP_USER}, {"password", "kept"}, {"to", "old@brevane.example"}});
  // A password already written into the file counts as set.
  EXPECT_EQ(h.get("/api/help/settings")["has_password"], true);
  // Changing another setting rewrites the file; the hand-written password must survive it.
  Json changed = h.post("/api/help/settings", Json{{"to", "new@brevane.example"}});
  EXPECT_EQ(changed["to"], "new@brevane.example");
  EXPECT_EQ(changed["has_password"], true);
  EXPECT_EQ(changed["ready"], true);
  // The rewritten file still holds the hand-written password.
  EXPECT_EQ(read_json_file(h.home / "settings" / "support.json").value("password", ""), "kept");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The form and attachments of the must-show request.
struct Request {
  Json body;
  // The file name and bytes of each attachment, in the order they should be sent.
  std::vector<std::pair<std::string, std::string>> expected;  // name, bytes
};

Request full_request(HelpService& h) {
  Request r;
  Json log = h.post("/api/help/log");
  Json shot;
  {
    // A short-lived screen, so only the screenshot needs Xvfb.
    VirtualScreen screen(320, 200);
    screen.paint(0x3366CC);
    shot = h.post("/api/help/screenshot");
  }
  // value() yields an empty name when the capture failed, and the next line reports the service's
  // answer.
  const std::string shot_name = shot.value("name", "");
  EXPECT_FALSE(shot_name.empty()) << shot.dump();
  std::string png = read_file(h.home / "support" / shot_name);
  std::string up1 = bytes_of(5000, 'a'), up2 = "line one\nline two\n";
  r.body = Json{{"name", "Sam Tech"},
                {"email", "sam@shop.example"},
                {"job", "J42"},
                {"topic", "Backup or restore"},
                {"message", "Backup stops at 40%."},
                {"server_files", {log["name"], shot_name}},
                {"uploads", {{{"name", "photo.JPG"}, {"data", b64(up1)}}, {{"name", "../../notes.txt"}, {"data", b64(up2)}}}}};
  r.expected = {{log["name"].get<std::string>(), read_file(h.home / "support" / log["name"].get<std::string>())},
                {shot_name, png},
                {"photo.JPG", up1},
                {"notes.txt", up2}};
  return r;
}

TEST(SupportSend, TicketThenMailFallbackThenRefusal) {
  TestCert cert;
  ::setenv("SSL_CERT_FILE", cert.cert().c_str(), 1);
  (void)secret_service();
  SupportStandIn standin(cert);
  SmtpServer smtp(cert, "starttls", SMTP_USER, SMTP_PASSWORD);
  HelpService h;
  // Points the service at the HTTPS server, so sending tries a ticket first.
  h.services_json(Json{{"support_url", standin.url()}});
  // The SMTP settings are saved up front, so the fallback path is ready when the ticket cannot go.
  h.post("/api/help/settings", Json{{"to", "help@brevane.example"}, {"user", SMTP_USER}, {"host", smtp.host()},
                                    {"port", smtp.port()}, {"password", SMTP_PASSWORD}});
  Request req = full_request(h);

  // 1. Ticket.
  standin.set_mode("ticket");
  Json sent = h.post("/api/help/send", req.body);
  EXPECT_EQ(sent["sent"], true) << sent.dump();
  EXPECT_EQ(sent["ticket"], "T-1001");
  EXPECT_EQ(sent["big"], false);
  // The absolute and the data-relative path to the saved request must name the same file.
  fs::path zip = sent["zip"].get<std::string>();
  EXPECT_EQ(h.home / sent["zip_rel"].get<std::string>(), zip);
  auto saved = zip_map(zip);
  // Field labels are padded to one width, so the values line up.
  EXPECT_THAT(saved["request.txt"], HasSubstr("Name   : Sam Tech\nEmail  : sam@shop.example\nJob no.: J42\n"));
  for (const auto& [name, bytes] : req.expected) EXPECT_EQ(saved["attachments/" + name], bytes) << name;
  ASSERT_THAT(standin.requests(), SizeIs(1));
  Json got = standin.requests()[0];
  // The query is recorded as a list per key, hence an array.
  EXPECT_EQ(got["query"]["a"], Json::array({"ticket"}));
  EXPECT_EQ(got["content_type"], "application/json");
  EXPECT_EQ(got["user_agent"], "Brevane/1.3.0");
  Json t = got["body"];
  EXPECT_EQ(t["name"], "Sam Tech");
  EXPECT_EQ(t["email"], "sam@shop.example");
  EXPECT_EQ(t["topic"], "Backup or restore");
  EXPECT_EQ(t["source"], "app");
  EXPECT_EQ(t["app_version"], "1.3.0");
  EXPECT_FALSE(t["machine_name"].get<std::string>().empty());
  // The customer's text comes first, then a separator and the job and computer details.
  EXPECT_THAT(t["message"].get<std::string>(),
              ::testing::StartsWith("Backup stops at 40%.\n\n---\nJob / session: J42\nComputer: "));
  ASSERT_THAT(t["files"], SizeIs(4));
  // Attachments go in the ticket in the order of `expected`: server files first, then uploads.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t["files"][i]["name"], req.expected[i].first);
    EXPECT_EQ(help::base64_decode(t["files"][i]["data"].get<std::string>()), req.expected[i].second);
  }
  // A ticket that was accepted sends no e-mail.
  EXPECT_THAT(smtp.messages(), SizeIs(0));

  // 2. The service is offline: the same request arrives by e-mail, over STARTTLS.
  standin.set_mode("503");
  Json mailed = h.post("/api/help/send", req.body);
  // The exact key set shows there is no ticket number and no error.
  EXPECT_EQ(mailed, (Json{{"sent", true}, {"zip", mailed["zip"]}, {"big", false}, {"zip_rel", mailed["zip_rel"]}}));
  EXPECT_TRUE(fs::exists(mailed["zip"].get<std::string>()));
  ASSERT_THAT(smtp.messages(), SizeIs(1));
  // The envelope's tls flag shows the session was upgraded with STARTTLS before the message
  // arrived.
  EXPECT_EQ(smtp.envelopes()[0]["tls"], true);
  EXPECT_EQ(smtp.envelopes()[0]["from"], SMTP_USER);
  EXPECT_EQ(smtp.envelopes()[0]["to"], Json::array({"help@brevane.example"}));
  Json mail = parse_mail(smtp.messages()[0]);
  EXPECT_EQ(mail["subject"], "[Kelvarn support] Backup or restore - Sam Tech");
  EXPECT_EQ(mail["reply_to"], "sam@shop.example");
  EXPECT_THAT(mail["text"].get<std::string>(), HasSubstr("Support request - Brevane v1.3.0\n"));
  ASSERT_THAT(mail["attachments"], SizeIs(4));
  // Types follow the extension, case-insensitively for .JPG. The .txt upload is expected as
  // application/octet-stream.
  const char* types[] = {"application/zip", "image/png", "image/jpeg", "application/octet-stream"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(mail["attachments"][i]["name"], req.expected[i].first);
    EXPECT_EQ(mail["attachments"][i]["type"], types[i]);
    EXPECT_EQ(help::base64_decode(mail["attachments"][i]["data"].get<std::string>()), req.expected[i].second);
  }
  // The attached log bundle unzips to the same members as the one in the support folder.
  TempDir unpacked("att");
  // The attachment's bytes are unpacked on disk so they can be compared member by member.
  write_text(unpacked / "log.zip", *help::base64_decode(mail["attachments"][0]["data"].get<std::string>()));
  EXPECT_EQ(zip_map(unpacked / "log.zip"), zip_map(h.home / "support" / req.expected[0].first));

  // 3. A refusal by the service: its own words, and no e-mail even though one is set up.
  standin.set_mode("refusal");
  Json refused = h.post("/api/help/send", req.body);
  EXPECT_EQ(refused["sent"], false);
  // The service's own refusal text is passed through unchanged.
  EXPECT_EQ(refused["error"], "Requests from this shop are paused.");
  EXPECT_TRUE(fs::exists(refused["zip"].get<std::string>()));
  // Still one message, so a refusal does not fall back to e-mail.
  EXPECT_THAT(smtp.messages(), SizeIs(1));

  // The settings test goes the same way.
  standin.set_mode("502");
  Json test = h.post("/api/help/test");
  EXPECT_EQ(test["sent"], true) << test.dump();
  // A test message saves no request, so there is no relative zip path.
  EXPECT_FALSE(test.contains("zip_rel"));
  ASSERT_THAT(smtp.messages(), SizeIs(2));
  EXPECT_EQ(parse_mail(smtp.messages()[1])["subject"], "[Kelvarn support] Test email - Settings test");

  // No secret anywhere under the data folder, the saved requests' deflated members and
  // the log bundle inside them included: the search does see in there.
  EXPECT_THAT(files_containing(h.home.path(), "No jobs have been run since logging was added."), Contains(zip));
  EXPECT_THAT(files_containing(h.home.path(), SMTP_PASSWORD), SizeIs(0));
  ::unsetenv("SSL_CERT_FILE");
}

TEST(SupportSend, UnreachableServiceOutcomes) {
  TestCert cert;
  SupportStandIn standin(cert);
  TempDir home("offline");
  // send_request is called directly, without the HTTP service, pointing at the HTTPS server with
  // the test certificate.
  help::SendContext ctx{home.path(), {standin.url(), cert.cert().string()}, nullptr, "shop-pc", "Linux 6.1", 2};
  help::SupportForm form{"Sam", "sam@shop.example", "", "", "Help"};
  // Every offline outcome ends with this sentence about the saved request.
  const std::string tail = " The request was saved - try again when you're online.";
  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      {"404", "Couldn't reach Brevane support (the support service is not available at the moment (error 404))" + tail},
      {"500", "Couldn't reach Brevane support (the support service is not available at the moment (error 500))" + tail},
      {"502", "Couldn't reach Brevane support (the support service is not available at the moment (error 502))" + tail},
      {"503", "Couldn't reach Brevane support (the support service is not available at the moment (error 503))" + tail},
      {"418", "Couldn't reach Brevane support (Server error 418)" + tail},
      {"non-json", "Couldn't reach Brevane support (the support service sent an answer that could not be read)" + tail},
      {"timeout", "Couldn't reach Brevane support (check this computer's internet connection)" + tail},
      {"refusal-offline", "Couldn't reach Brevane support (Down for maintenance.)" + tail},
      // An error status with a JSON body is that answer: a refusal, no e-mail.
      {"json-error", "Bad request."},
      {"empty-500", "Something went wrong."},
  };
  for (const auto& c : cases) {
    standin.set_mode(c.mode);
    // No attachments are passed, yet each case must still save a request ZIP.
    Json r = help::send_request(ctx, form, {});
    EXPECT_EQ(r["sent"], false) << c.mode;
    EXPECT_EQ(r["error"], c.error) << c.mode;
    EXPECT_TRUE(fs::exists(r["zip"].get<std::string>())) << c.mode;
  }
  // Nothing listening at all, and an untrusted certificate: both are "offline".
  for (const std::string& url : {std::string("https://127.0.0.1:9/api"), standin.url()}) {
    help::SendContext other = ctx;
    other.service = {url, ""};
    standin.set_mode("ticket");
    EXPECT_EQ(help::send_request(other, form, {})["error"],
              "Couldn't reach Brevane support (check this computer's internet connection)" + tail);
  }
}

TEST(SupportSend, AttachmentLimitsForTicketAndMail) {
  TestCert cert;
  ::setenv("SSL_CERT_FILE", cert.cert().c_str(), 1);
  (void)secret_service();
  SupportStandIn standin(cert);
  SmtpServer smtp(cert, "starttls", SMTP_USER, SMTP_PASSWORD);
  HelpService h;
  h.services_json(Json{{"support_url", standin.url()}});
  h.post("/api/help/settings", Json{{"user", SMTP_USER}, {"host", smtp.host()}, {"port", smtp.port()}, {"password", SMTP_PASSWORD}});
  Json base{{"name", "Sam"}, {"email", "sam@shop.example"}, {"message", "Many files"}};

  Json seven = base;
  // Seven uploads of 1,000,000 bytes each.
  for (int i = 0; i < 7; ++i) seven["uploads"].push_back({{"name", "f" + std::to_string(i) + ".bin"}, {"data", b64(bytes_of(1000000, 'a'))}});
  Json r7 = h.post("/api/help/send", seven);
  EXPECT_EQ(r7["big"], false);
  auto files = standin.requests().back()["body"]["files"];
  // Only five files go in the ticket, and the fifth is f4.bin, so the first five in order are
  // kept.
  ASSERT_THAT(files, SizeIs(5));
  EXPECT_EQ(files[4]["name"], "f4.bin");

  Json big = base;
  // Five uploads of 5,000,000 bytes make 25 MB, too big for the ticket.
  for (int i = 0; i < 5; ++i) big["uploads"].push_back({{"name", "v" + std::to_string(i) + ".mov"}, {"data", b64(bytes_of(5000000, 'v'))}});
  Json r25 = h.post("/api/help/send", big);
  EXPECT_EQ(r25["big"], true);
  EXPECT_EQ(r25["ticket"], "T-1001");
  Json t = standin.requests().back()["body"];
  // Over the limit, the ticket carries no files at all and names the total in its message.
  EXPECT_THAT(t["files"], SizeIs(0));
  EXPECT_THAT(t["message"].get<std::string>(),
              ::testing::EndsWith("\n(Attachments were too big to upload: 25 MB - they're saved on the customer's computer.)"));
  // Six members: the five uploads plus request.txt.
  EXPECT_EQ(zip_map(r25["zip"].get<std::string>()).size(), 6u) << "the saved request keeps them all";

  // By e-mail: 25 MB is over the attachment limit, so the message names the saved file instead.
  standin.set_mode("500");
  Json m25 = h.post("/api/help/send", big);
  EXPECT_EQ(m25["sent"], true) << m25.dump();
  EXPECT_EQ(m25["big"], true);
  Json mail = parse_mail(smtp.messages().back());
  EXPECT_THAT(mail["attachments"], SizeIs(0));
  // Too big for e-mail as well, so the text names the saved ZIP's path instead of attaching
  // anything.
  EXPECT_THAT(mail["text"].get<std::string>(),
              HasSubstr("\n\n(Attachments were too big to email: 25 MB. They are saved on the shop computer: " +
                        m25["zip"].get<std::string>() + ")"));
  ::unsetenv("SSL_CERT_FILE");
}

TEST(SupportSend, MailFailuresKeepTheRequest) {
  TestCert cert;
  ::setenv("SSL_CERT_FILE", cert.cert().c_str(), 1);
  (void)secret_service();
  // With no support_url, the ticket cannot go and every send falls back to e-mail.
  HelpService h;  // no support service address: every ticket is offline
  Json form{{"name", "Sam"}, {"email", "sam@shop.example"}, {"message", "Help"}};
  // Saves the SMTP settings pointing at server `s`, with the given password.
  auto set_up = [&](const SmtpServer& s, const std::string& password) {
    h.post("/api/help/settings", Json{{"user", SMTP_USER}, {"host", s.host()}, {"port", s.port()}, {"password", password}});
  };
  {
    // This server accepts a different password, so the login is refused.
    SmtpServer wrong(cert, "starttls", SMTP_USER, "another-password");
    set_up(wrong, SMTP_PASSWORD);
    Json r = h.post("/api/help/send", form);
    EXPECT_EQ(r["sent"], false);
    // The error explains the refused login, mentions app passwords and says the request was saved.
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("login was refused"));
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("App Password"));
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("The request was saved."));
    EXPECT_TRUE(fs::exists(r["zip"].get<std::string>()));
    EXPECT_THAT(wrong.messages(), SizeIs(0));
  }
  {
    // A server in drop mode loses the connection, which is reported by the exception's name.
    SmtpServer drop(cert, "drop", SMTP_USER, SMTP_PASSWORD);
    set_up(drop, SMTP_PASSWORD);
    Json r = h.post("/api/help/send", form);
    EXPECT_EQ(r["sent"], false);
    EXPECT_EQ(r["error"], "Couldn't send - check the internet connection (ConnectionLost). The request was saved and can be sent later.");
    ASSERT_TRUE(r.contains("zip")) << r.dump();
    EXPECT_TRUE(fs::exists(r["zip"].get<std::string>()));
    // The saved request still holds the form.
    EXPECT_THAT(zip_map(r["zip"].get<std::string>())["request.txt"], HasSubstr("Name   : Sam\n"));
  }
  {
    // On localhost the message goes in plain SMTP, without STARTTLS.
    SmtpServer plain(cert, "plain", SMTP_USER, SMTP_PASSWORD, "127.0.0.1");
    // No password is posted, so the stored one is kept, and the host is named "localhost".
    h.post("/api/help/settings", Json{{"user", SMTP_USER}, {"host", "localhost"}, {"port", plain.port()}});
    EXPECT_EQ(h.post("/api/help/send", form)["sent"], true);
    ASSERT_THAT(plain.envelopes(), SizeIs(1));
    // The envelope records the message as sent without TLS.
    EXPECT_EQ(plain.envelopes()[0]["tls"], false);
  }
  {
    // A server that insists on STARTTLS elsewhere than on this computer: the certificate
    // is checked, so an untrusted one fails.
    SmtpServer tls(cert, "starttls", SMTP_USER, SMTP_PASSWORD);
    set_up(tls, SMTP_PASSWORD);
    ::unsetenv("SSL_CERT_FILE");
    // SSL_CERT_FILE was just unset, so the test certificate is untrusted and the send fails as
    // SSLError.
    Json r = h.post("/api/help/send", form);
    EXPECT_EQ(r["error"], "Couldn't send - check the internet connection (SSLError). The request was saved and can be sent later.");
    EXPECT_THAT(tls.messages(), SizeIs(0));
    ::setenv("SSL_CERT_FILE", cert.cert().c_str(), 1);
  }
  // No e-mail set up at all.
  HelpService bare;
  Json none = bare.post("/api/help/send", form);
  EXPECT_EQ(none["sent"], false);
  EXPECT_EQ(none["error"],
            "Couldn't reach Brevane support (the support service's address is not set up on this computer) The request "
            "was saved - try again when you're online.");
  // After all these sends, the password is still nowhere under the data folder.
  EXPECT_THAT(files_containing(h.home.path(), SMTP_PASSWORD), SizeIs(0));
  ::unsetenv("SSL_CERT_FILE");
}

TEST(SupportSend, Port465SpeaksTlsFromTheFirstByte) {
  TestCert cert;
  // Binding port 465 needs the right to use low ports.
  std::unique_ptr<SmtpServer> smtps;
  try {
    // Port 465 is asked for explicitly. Implicit mode speaks TLS from the first byte.
    smtps = std::make_unique<SmtpServer>(cert, "implicit", SMTP_USER, SMTP_PASSWORD, "127.0.0.2", 465);
  } catch (const std::exception& e) {
    // Binding can fail without the right to use low ports, and SmtpServer then throws, so the test
    // is skipped rather than failed.
    GTEST_SKIP() << "port 465 cannot be bound here: " << e.what();
  }
  ::setenv("SSL_CERT_FILE", cert.cert().c_str(), 1);
  (void)secret_service();
  HelpService h;
  h.post("/api/help/settings",
         Json{{"user", SMTP_USER}, {"host", smtps->host()}, {"port", 465}, {"password", SMTP_PASSWORD}});
  // Port 465 makes the client start TLS at once instead of using STARTTLS.
  Json r = h.post("/api/help/send", Json{{"name", "Sam"}, {"email", "sam@shop.example"}, {"message", "Help"}});
  EXPECT_EQ(r["sent"], true) << r.dump();
  ASSERT_THAT(smtps->envelopes(), SizeIs(1));
  // The envelope confirms the message arrived over TLS.
  EXPECT_EQ(smtps->envelopes()[0]["tls"], true);
  ::unsetenv("SSL_CERT_FILE");
}

TEST(SupportSend, BadInputIsRefusedInOrder) {
  HelpService h;
  // A file outside the support folder, which the traversal cases try to reach.
  write_text(h.home / "logs" / "app_errors.log", "outside support");
  write_text(h.home / "support" / "Kelvarn_log_1.zip", "zip");
  Json ok{{"name", "Sam"}, {"email", "sam@shop.example"}, {"message", "Help"}};
  auto with = [&](Json patch) {
    Json b = ok;
    // update() replaces only the patched top-level keys, so every other field stays valid.
    b.update(patch);
    return h.live.post("/api/help/send", b);
  };
  struct Case {
    Json patch;
    int status;
    Json answer;
  } cases[] = {
      {{{"name", "  "}}, 400, {{"error", "Please fill in your name and describe the problem."}}},
      {{{"message", ""}}, 400, {{"error", "Please fill in your name and describe the problem."}}},
      {{{"email", "sam@shop"}}, 400, {{"error", "Please enter a valid email address so we can reply."}}},
      {{{"email", "sam @shop.example"}}, 400, {{"error", "Please enter a valid email address so we can reply."}}},
      {{{"server_files", {"../logs/app_errors.log"}}}, 404, {{"detail", "File not found"}}},
      {{{"server_files", {"Kelvarn_log_1.zip", "missing.png"}}}, 404, {{"detail", "File not found"}}},
      {{{"server_files", {std::string("Kelvarn_log_1.zip\0x", 19)}}}, 404, {{"detail", "File not found"}}},
      {{{"server_files", {".."}}}, 404, {{"detail", "File not found"}}},
      {{{"uploads", {{{"name", "shot.png"}, {"data", "not base64!"}}}}}, 400, {{"error", "Couldn't read the file shot.png."}}},
      {{{"uploads", {{{"name", "a/b.png"}, {"data", "Q"}}}}}, 400, {{"error", "Couldn't read the file a/b.png."}}},
  };
  for (const auto& c : cases) {
    auto r = with(c.patch);
    EXPECT_EQ(r->status, c.status) << c.patch.dump();
    EXPECT_EQ(LiveService::json(r), c.answer) << c.patch.dump();
  }
  // None of the refused requests left an attachments folder behind.
  EXPECT_FALSE(fs::exists(h.home / "support" / "attachments"));

  // Over 60 MB in all (files made before, so the test sends no 80 MB body).
  Json huge{{"server_files", Json::array()}, {"uploads", {{{"name", "last.bin"}, {"data", b64(std::string(1000, 'x'))}}}}};
  for (int i = 0; i < 3; ++i) {
    std::string name = "big" + std::to_string(i) + ".bin";
    write_text(h.home / "support" / name, std::string(21000000, 'x'));
    huge["server_files"].push_back(name);
  }
  auto r = with(huge);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(LiveService::json(r), (Json{{"error", "Attachments are too big (max 60 MB in total)."}}));

  // Names from outside are cut to their last component, without control characters, 120 characters at most.
  Json named{{"uploads", {{{"name", std::string("..\\..\\evil\0.txt", 15)}, {"data", "QUJD"}},
                          {{"name", ""}, {"data", ""}},
                          {{"name", std::string(300, 'n') + ".png"}, {"data", "QUJD"}}}}};
  Json sent = LiveService::json(with(named));
  auto members = zip_map(sent["zip"].get<std::string>());
  std::vector<std::string> names;
  for (const auto& [name, data] : members) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("attachments/evil.txt", "attachments/file", "attachments/" + std::string(120, 'n'), "request.txt"));
  // "QUJD" is the base64 of "ABC".
  EXPECT_EQ(members["attachments/evil.txt"], "ABC");

  // Repeated names, also one shared with a file from the support folder, each keep their
  // own member: unpacking would otherwise keep only one of them.
  Json repeated{{"server_files", {"Kelvarn_log_1.zip"}},
                {"uploads", {{{"name", "Kelvarn_log_1.zip"}, {"data", b64("up")}},
                             {{"name", "shot.png"}, {"data", b64("one")}},
                             {{"name", "dir/shot.png"}, {"data", b64("two")}},
                             {{"name", "shot_2.png"}, {"data", b64("own")}},
                             {{"name", "SHOT.PNG"}, {"data", b64("upper")}},
                             {{"name", ""}, {"data", b64("f1")}},
                             {{"name", ""}, {"data", b64("f2")}}}}};
  auto kept = zip_map(LiveService::json(with(repeated))["zip"].get<std::string>());
  // Only the attachments are compared, so the request text is dropped.
  kept.erase("request.txt");
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"attachments/Kelvarn_log_1.zip", "zip"},
                                                      {"attachments/Kelvarn_log_1_2.zip", "up"},
                                                      {"attachments/shot.png", "one"},
                                                      {"attachments/shot_2.png", "two"},
                                                      {"attachments/shot_2_2.png", "own"},
                                                      {"attachments/SHOT_3.PNG", "upper"},
                                                      {"attachments/file", "f1"},
                                                      {"attachments/file_2", "f2"}}));
}

}  // namespace
}  // namespace kelvarn::testing
