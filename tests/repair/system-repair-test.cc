// system_repair end to end: the real executable, simulated phones in normal, Recovery
// and DFU mode, and a loopback HTTPS firmware catalogue with its own certificate
// authority, trusted only through the firmware setting.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "core/files.h"
#include "phonesim/phone-folder.h"
#include "tests/repair/firmware-server.h"
#include "tests/support/phone-backend.h"
#include "tools/device/firmware.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;

// TYPE is the model key the server answers catalogue requests for, the prefix of every served file
// name and the model named in the "nothing signed" message. ECID is the value the DFU erase test
// expects to see in the install event.
constexpr const char* TYPE = "iPhone14,2";
constexpr std::uint64_t ECID = 883175824751162;

// A small phone folder: enough for the device check (values, storage) and an install.
fs::path make_phone(const fs::path& root, const std::string& name, const std::string& ios, const std::string& mode = "Normal",
                    bool find_my = false) {
  // Each phone gets its udid and serial from name, so "A1" gives the serial "SNA1", which the
  // erase test expects as the start of the record's file name. Every phone shares the same model
  // and ECID.
  fs::path p = root / name;
  fs::create_directories(p / "domains" / "HomeDomain" / "Library" / "SMS");
  fs::create_directories(p / "media" / "DCIM" / "100APPLE");
  write_text(p / "domains" / "HomeDomain" / "Library" / "SMS" / "sms.db", "customer messages");
  write_text(p / "media" / "DCIM" / "100APPLE" / "IMG_0001.JPG", "a photo");
  // The mode ("Normal", "Recovery", "DFU" in these tests) is the state the simulated phone starts
  // in.
  write_json_file(p / "device.json", Json{{"udid", "00008110-000" + name},
                                          {"mode", mode},
                                          {"ecid", ECID},
                                          {"display_name", "iPhone 13 Pro"}});
  // BuildVersion stays 22D60 whatever ios is. find_my picks one of two hex values for the
  // activation-lock entry, which decides whether the tool reports Find My as on.
  Json values{{"UniqueDeviceID", "00008110-000" + name},
              {"SerialNumber", "SN" + name},
              {"ProductType", TYPE},
              {"BuildVersion", "22D60"},
              {"DeviceName", "Customer's iPhone"},
              {"NonVolatileRAM", {{"fm-activation-locked", {{"$hex", find_my ? "594553" : "4e4f"}}}}}};
  // With an empty ios, ProductVersion is left out, and ios_of then returns "".
  if (!ios.empty()) values["ProductVersion"] = ios;
  write_json_file(p / "lockdown.json", values);
  // The disk usage says 60 GB is free out of 110 GB of data space, which is enough for the tool's
  // device check.
  write_json_file(p / "lockdown-domains.json",
                  Json{{"com.apple.disk_usage",
                        {{"TotalDiskCapacity", 128000000000}, {"TotalDataCapacity", 110000000000},
                         {"TotalDataAvailable", 60000000000}}}});
  return p;
}

// One catalogue entry. Set is_signed to false to list a build Apple no longer signs, e.g. {"18.3",
// "22D60", false}.
struct Firmware {
  std::string version, build;
  bool is_signed = true;
};

// {"18.3", "22D60"} gives "iPhone14,2_18.3_22D60_Restore.ipsw". This is both the server's file key
// and the name the tool saves under the firmware folder, so the tests build expected paths from
// it.
std::string ipsw_name(const Firmware& f) { return std::string(TYPE) + "_" + f.version + "_" + f.build + "_Restore.ipsw"; }

// The default served file is 3,000,017 bytes. The resume table expects a request for
// bytes=3000017- when the .part file already holds all of it.
constexpr std::uint64_t PAYLOAD_BYTES = 3 * 1000 * 1000 + 17;

// One test's world: a data folder, a phones folder and the catalogue server.
struct Bench {
  // Members initialise in declaration order, so dir exists before home, phones and payload are
  // built from it.
  TempDir dir{"repair"};
  fs::path home = dir / "home";
  fs::path phones = dir / "phones";
  FirmwareServer server;
  fs::path payload = dir / "payload.bin";
  std::string payload_sha;

  // The settings written into home point the tool at this server. The payload is created and
  // hashed once, so every serve() can list its checksum without hashing the file again.
  Bench() {
    fs::create_directories(phones);
    server.write_settings(home);
    make_big_file(payload, PAYLOAD_BYTES);
    payload_sha = sha256_of(payload);
  }

  // The catalogue lists `builds`, each served from `file` with `mode`.
  void serve(const std::vector<Firmware>& builds, const std::string& mode = "range", std::uint64_t filesize = 0,
             const std::string& sha = "", const fs::path& file = {}, std::uint64_t drop_at = 0) {
    // Every listed build points to the same content, each under its own name.
    const fs::path served = file.empty() ? payload : file;
    Json list = Json::array(), files = Json::object();
    for (const auto& b : builds) {
      std::string name = ipsw_name(b);
      // A filesize of 0 means the real size of the served file. An empty sha means payload_sha for
      // the default file, or a fresh hash of a given file. The "no room" case passes
      // 50,000,000,000,000 bytes to claim a file the disk can't hold.
      list.push_back({{"version", b.version},
                      {"buildid", b.build},
                      {"url", server.file_url(name)},
                      {"filesize", filesize ? filesize : fs::file_size(served)},
                      {"signed", b.is_signed},
                      {"sha256sum", sha.empty() ? (file.empty() ? payload_sha : sha256_of(served)) : sha}});
      // drop_at is where a "drop" server cuts the connection. 0 means half the served file. The
      // 40% test passes size * 40 / 100.
      files[name] = {{"path", served.string()}, {"mode", mode}, {"drop_at", drop_at ? drop_at : fs::file_size(served) / 2}};
    }
    // The catalogue is stored as JSON text under the model key. edit_entries parses that text
    // back.
    server.configure({{"catalogues", {{TYPE, {{"body", dump_json(catalogue_body(list))}}}}}, {"files", files}});
  }

  // Changes every catalogue entry the last serve() wrote (a field left out, another sum).
  void edit_entries(const std::function<void(Json&)>& change) {
    // This reads the config file the server keeps, so it only works after a serve(). The change is
    // applied to every entry in "firmwares" before the config is sent back.
    Json cfg = read_json_file(server.dir() / "config.json");
    Json body = Json::parse(cfg["catalogues"][TYPE]["body"].get<std::string>());
    for (Json& e : body["firmwares"]) change(e);
    cfg["catalogues"][TYPE]["body"] = dump_json(body);
    server.configure(cfg);
  }

  // For example, run({"repair", "--yes"}) runs "--run system_repair repair --yes", with the phones
  // folder, the test home and a ticket set in the environment.
  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> full{"--run", "system_repair"};
    full.insert(full.end(), args.begin(), args.end());
    auto env = phones_env(phones);
    env["KELVARN_HOME"] = home.string();
    env["BRV_TICKET"] = "a1b2c3d4e5";
    return run_kelvarn(full, env);
  }

  // Runs the tool as the service does, in a process group of its own, and cancels it as
  // the service does (a terminate request to the group) once `phone` logs `event`.
  RunResult cancel_at(const std::vector<std::string>& args, const fs::path& phone, const std::string& event) {
    // The process is started directly, so argv begins with the executable. Its environment matches
    // run().
    std::vector<std::string> argv{kelvarn_exe().string(), "--run", "system_repair"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.env = phones_env(phones);
    options.env["KELVARN_HOME"] = home.string();
    options.env["BRV_TICKET"] = "a1b2c3d4e5";
    bool sent = false;
    // The predicate reads the phone's event log on each poll and fires the terminate request once
    // the event appears.
    RunResult r = testing::run_cancelled_when(argv, options, [&] {
      auto events = device::sim::PhoneFolder(phone).events();
      return std::find(events.begin(), events.end(), event) != events.end();
    }, &sent);
    // Fails the test if no cancel was sent, e.g. when the event never appeared while the tool ran.
    EXPECT_TRUE(sent) << r.output;
    return r;
  }

  // This is the default download folder. With --dest, the full-drive test finds downloads under
  // Kelvarn/firmware inside the given folder instead.
  fs::path firmware() const { return home / "firmware"; }

  // A fresh start for the next case of a table: no phones, downloads, records or requests.
  void reset() {
    // The payload and the server's catalogue stay as they are. Each case calls serve() again, and
    // the request log is cleared so request counts start from zero.
    for (const fs::path& p : {phones, firmware(), home / "repairs"}) fs::remove_all(p);
    fs::create_directories(phones);
    server.clear_requests();
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns "" when lockdown has no ProductVersion.
std::string ios_of(const fs::path& phone) { return device::sim::PhoneFolder(phone).lockdown().value("ProductVersion", ""); }

// Keeps events containing "-install ", such as "erase-install 18.4 22E240 ecid …". An empty result
// means the tool never started an install.
std::vector<std::string> installs(const fs::path& phone) {
  std::vector<std::string> out;
  for (const auto& e : device::sim::PhoneFolder(phone).events())
    if (e.find("-install ") != std::string::npos) out.push_back(e);
  return out;
}

// The record folder must hold exactly one file. If it holds none, a null Json is returned so the
// field checks that follow fail. A missing repairs folder makes the directory iterator throw.
Json only_record(const fs::path& home) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(home / "repairs")) found.push_back(e.path());
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? Json() : read_json_file(found.front());
}

// Case 1: the phone's 18.3 is still signed, so it is kept. Case 2: 18.3 is listed but unsigned, so
// the newest, 18.4, is installed. Case 3: 18.5 is newer than every signed build, so the repair is
// refused.
TEST(RepairSignedBuilds, RepairKeepsTheVersionWhileSignedAndNeverGoesBack) {
  struct Case {
    std::string phone_ios;
    std::vector<Firmware> signed_builds;
    std::string installs;  // empty: refused
  } cases[] = {
      {"18.3", {{"18.4", "22E240"}, {"18.3", "22D60"}}, "18.3"},
      {"18.3", {{"18.4", "22E240"}, {"18.3", "22D60", false}}, "18.4"},
      {"18.5", {{"18.4", "22E240"}, {"17.6.1", "21G93"}}, ""},
  };
  // One bench serves the whole table, and reset() clears it between cases.
  Bench b;
  for (const auto& c : cases) {
    b.reset();
    fs::path phone = make_phone(b.phones, "A1", c.phone_ios);
    b.serve(c.signed_builds);
    RunResult r = b.run({"repair", "--yes", "--job", "R1"});
    // The trace puts the case and the tool's full output on any failure.
    SCOPED_TRACE(c.phone_ios + " -> " + c.installs + "\n" + r.output);
    if (c.installs.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(has(r.output, "STOP: the phone has iOS 18.5, newer than anything Apple signs now (18.4)."));
      EXPECT_EQ(ios_of(phone), "18.5");
      EXPECT_TRUE(installs(phone).empty());
      EXPECT_FALSE(fs::exists(b.firmware()));  // nothing was downloaded
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.output, "Will install: iOS " + c.installs + " ("));
    EXPECT_TRUE(has(r.output, "=== iOS reinstalled ✔ ==="));
    EXPECT_TRUE(has(r.output, "It should open with the customer's data."));
    EXPECT_EQ(ios_of(phone), c.installs);
    // A repair keeps the customer's data.
    EXPECT_TRUE(fs::exists(phone / "domains" / "HomeDomain" / "Library" / "SMS" / "sms.db"));
    // The record stores the job id given with --job and the before and after versions.
    Json rec = only_record(b.home);
    EXPECT_EQ(rec["job"], "R1");
    EXPECT_EQ(rec["mode"], "repair");
    EXPECT_EQ(rec["from_mode"], "Normal");
    EXPECT_EQ(rec["ios_before"], "18.3");
    EXPECT_EQ(rec["ios_installed"], c.installs);
    EXPECT_EQ(rec["success"], true);
  }
}

// The builds are listed out of order. The tool prints them newest first, and an erase installs the
// newest, 18.4.1, even though the phone has 18.3.
TEST(RepairSignedBuilds, EraseInstallsTheNewestAndEmptiesThePhone) {
  Bench b;
  // find_my is true, so the tool must warn about the owner's Apple ID.
  fs::path phone = make_phone(b.phones, "A1", "18.3", "Normal", true);
  b.serve({{"18.3", "22D60"}, {"18.4.1", "22E252"}, {"18.4", "22E240"}});
  RunResult r = b.run({"erase", "--yes"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "iOS versions Apple is signing for this phone: 18.4.1, 18.4, 18.3")) << r.output;
  EXPECT_TRUE(has(r.output, "Find My is ON: after the erase the phone will ask for the OWNER's Apple ID"));
  EXPECT_TRUE(has(r.output, "Set it up as new (or restore a backup)."));
  EXPECT_EQ(ios_of(phone), "18.4.1");
  // Unlike a repair, an erase removes both the messages database and the photos.
  EXPECT_FALSE(fs::exists(phone / "domains" / "HomeDomain" / "Library" / "SMS" / "sms.db"));
  EXPECT_FALSE(fs::exists(phone / "media" / "DCIM"));
  // No job: the record is named after the serial number.
  EXPECT_TRUE(fs::exists(b.home / "repairs"));
  for (const auto& e : fs::directory_iterator(b.home / "repairs"))
    EXPECT_EQ(e.path().filename().string().rfind("SNA1_", 0), 0u) << e.path();
  EXPECT_EQ(only_record(b.home)["job"], nullptr);
}

// In DFU mode a repair is refused before any network request. An erase installs using the ECID
// from device.json and leaves the phone in Normal mode.
TEST(RepairModes, DfuRefusesRepairAndErasesWithItsEcid) {
  Bench b;
  fs::path phone = make_phone(b.phones, "A1", "18.3", "DFU");
  b.serve({{"18.4", "22E240"}});
  RunResult repair = b.run({"repair", "--yes"});
  EXPECT_EQ(repair.status, 1);
  EXPECT_TRUE(has(repair.output, "STOP: a phone in DFU mode can only be erased & reinstalled - its data can't be kept."))
      << repair.output;
  EXPECT_TRUE(b.server.requests().empty());  // refused before the catalogue was asked

  RunResult erase = b.run({"erase", "--yes"});
  ASSERT_EQ(erase.status, 0) << erase.output;
  EXPECT_TRUE(has(erase.output, "(DFU mode)"));
  EXPECT_TRUE(has(erase.output, "If Find My was on, the phone will ask for the owner's Apple ID after the erase."));
  EXPECT_EQ(installs(phone), std::vector<std::string>{"erase-install 18.4 22E240 ecid " + std::to_string(ECID)});
  EXPECT_EQ(device::sim::PhoneFolder(phone).mode(), "Normal");
  Json rec = only_record(b.home);
  EXPECT_EQ(rec["from_mode"], "DFU");
  // The DFU run records no earlier iOS version, even though the phone's lockdown file holds one.
  EXPECT_EQ(rec["ios_before"], nullptr);
  // Without a serial, the product type names the record.
  for (const auto& e : fs::directory_iterator(b.home / "repairs"))
    EXPECT_EQ(e.path().filename().string().rfind("iPhone14_2_", 0), 0u) << e.path();
}

// One phone is walked through the modes, and each step relies on the mode the step before left:
// Normal, then Recovery, then Normal, then DFU, then Off.
TEST(RepairModes, StatusRecoveryMovesAndPower) {
  Bench b;
  fs::path phone = make_phone(b.phones, "A1", "18.3");
  device::sim::PhoneFolder folder(phone);

  RunResult normal_exit = b.run({"exit-recovery"});
  EXPECT_EQ(normal_exit.status, 0);
  EXPECT_TRUE(has(normal_exit.output, "The phone is not in Recovery mode - it is already working normally."));

  RunResult enter = b.run({"enter-recovery"});
  EXPECT_EQ(enter.status, 0) << enter.output;
  EXPECT_TRUE(has(enter.output, "Done ✔ - the phone now shows the 'connect to computer' screen."));
  EXPECT_EQ(folder.mode(), "Recovery");

  RunResult status = b.run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(has(status.output, "Mode  : Recovery")) << status.output;
  EXPECT_TRUE(has(status.output, "In Recovery mode. Try 'Get out of Recovery mode' first"));
  EXPECT_FALSE(has(status.output, "iOS   :"));

  // A second enter-recovery fails with status 1 because the phone is already in Recovery.
  RunResult again = b.run({"enter-recovery"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(has(again.output,
                  "No working, trusted iPhone found (a phone already in Recovery mode doesn't need this)."))
      << again.output;

  // In Recovery, power logs a "reboot" event and the phone stays in Recovery.
  RunResult recovery_restart = b.run({"power"});
  EXPECT_EQ(recovery_restart.status, 0) << recovery_restart.output;
  EXPECT_TRUE(has(recovery_restart.output, "Restarting ✔"));
  auto reboots = folder.events();
  EXPECT_NE(std::find(reboots.begin(), reboots.end(), "reboot"), reboots.end());
  EXPECT_EQ(folder.mode(), "Recovery");

  // Shutdown needs a working phone, so in Recovery it fails.
  RunResult off = b.run({"power", "--action", "shutdown"});
  EXPECT_EQ(off.status, 1);
  EXPECT_TRUE(has(off.output, "No working iPhone found."));

  RunResult leave = b.run({"exit-recovery"});
  EXPECT_EQ(leave.status, 0) << leave.output;
  EXPECT_TRUE(has(leave.output, "Restart sent ✔. Wait about a minute."));
  EXPECT_EQ(folder.mode(), "Normal");

  // In Normal mode, power logs "restart" instead of "reboot".
  RunResult restart = b.run({"power"});
  EXPECT_EQ(restart.status, 0) << restart.output;
  EXPECT_TRUE(has(restart.output, "Restarting ✔"));
  auto events = folder.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "restart"), events.end());

  // The mode is changed straight in the folder, without going through the tool.
  folder.set_mode("DFU");
  RunResult dfu_status = b.run({"status"});
  EXPECT_EQ(dfu_status.status, 0);
  EXPECT_TRUE(has(dfu_status.output, "Mode  : DFU\n\nIn DFU mode (black screen). Only 'Erase & reinstall iOS' works from DFU."))
      << dfu_status.output;
  EXPECT_FALSE(has(dfu_status.output, "In Recovery mode."));

  RunResult dfu_exit = b.run({"exit-recovery"});
  EXPECT_EQ(dfu_exit.status, 1);
  EXPECT_TRUE(has(dfu_exit.output, "The phone is in DFU mode, which can't simply be exited."));

  // "Off" leaves no phone in any mode the tool detects, so status returns 1.
  folder.set_mode("Off");
  RunResult none = b.run({"status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(has(none.output, "No iPhone found in normal, Recovery or DFU mode."));
}

// First run: the server cuts the connection at 40%. Second run: the download resumes from the
// .part file. Third run, for another phone: the finished file is reused.
TEST(RepairDownload, InterruptedAt40PercentCarriesOnAndTheNextRepairReusesTheFile) {
  Bench b;
  fs::path phone = make_phone(b.phones, "A1", "18.3");
  // A file of a few hundred megabytes, as the real ones are large.
  const std::uint64_t size = 256ull << 20;
  fs::path big = b.dir / "big.ipsw";
  make_big_file(big, size);
  const std::string sha = sha256_of(big);
  const Firmware fw{"18.3", "22D60"};
  const fs::path part = b.firmware() / (ipsw_name(fw) + ".part");

  b.serve({fw}, "drop", 0, sha, big, size * 40 / 100);
  RunResult first = b.run({"repair", "--yes"});
  EXPECT_EQ(first.status, 1);
  EXPECT_TRUE(has(first.output, "Download incomplete - run it again and it will carry on where it stopped.")) << first.output;
  // The progress line gives downloaded and total GB, a percentage, a speed and the minutes left.
  EXPECT_TRUE(std::regex_search(
      first.output, std::regex(R"(\n  Downloaded \d+\.\d\d GB of 0\.27 GB \(\d+%\) - \d+\.\d MB/s - about \d+ min left\n)")))
      << first.output;
  ASSERT_TRUE(fs::exists(part));
  // The .part file holds exactly the bytes received before the drop.
  EXPECT_EQ(fs::file_size(part), size * 40 / 100);
  EXPECT_FALSE(fs::exists(b.firmware() / ipsw_name(fw)));
  EXPECT_TRUE(installs(phone).empty());  // the phone was not touched

  // The second run serves with Range support, and the cleared log holds only this run's requests.
  b.server.clear_requests();
  b.serve({fw}, "range", 0, sha, big);
  RunResult second = b.run({"repair", "--yes"});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(has(second.output, "  Checksum OK ✔"));
  auto asked = b.server.requests();
  ASSERT_EQ(asked.size(), 2u);  // the catalogue, then the rest of the file
  // The file request resumes at the .part size, e.g. bytes=107374182-.
  EXPECT_EQ(asked[1], "GET /fw/" + ipsw_name(fw) + " bytes=" + std::to_string(size * 40 / 100) + "-");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(sha256_of(b.firmware() / ipsw_name(fw)), sha);

  // Another phone of the same model: the file is used as it is.
  fs::remove_all(phone);
  make_phone(b.phones, "A2", "18.3");
  b.server.clear_requests();
  RunResult third = b.run({"repair", "--yes"});
  ASSERT_EQ(third.status, 0) << third.output;
  EXPECT_TRUE(has(third.output, "Using downloaded iOS file: " + (b.firmware() / ipsw_name(fw)).string()));
  EXPECT_FALSE(has(third.output, "Checking the file..."));
  // The finished file is neither fetched again nor re-checked, so only the catalogue request is
  // made.
  EXPECT_EQ(b.server.requests().size(), 1u);  // only the catalogue
}

TEST(RepairDownload, AServerThatIgnoresRangeStartsTheFileAgain) {
  Bench b;
  make_phone(b.phones, "A1", "18.3");
  const Firmware fw{"18.3", "22D60"};
  const fs::path part = b.firmware() / (ipsw_name(fw) + ".part");
  // These 1000 'x' bytes don't match the payload. The final checksum passing proves they were
  // thrown away.
  write_text(part, std::string(1000, 'x'));  // a piece that is not the file's start
  b.serve({fw}, "norange");
  RunResult r = b.run({"repair", "--yes"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "starting again from the beginning"));
  // The tool still asks to resume at 1000, and the server's full answer makes it start over.
  EXPECT_EQ(b.server.requests().back(), "GET /fw/" + ipsw_name(fw) + " bytes=1000-");
  EXPECT_EQ(sha256_of(b.firmware() / ipsw_name(fw)), b.payload_sha);
}

// Case 1: the .part holds the whole file and the catalogue gives no size, so the tool asks for
// bytes=3000017- and then checks the file. Case 2: the server answers the resume with a different
// part of the file, so the tool makes a second request whose last field is "-".
TEST(RepairDownload, AResumeAnsweredWithoutTheRestIsSortedOut) {
  struct Case {
    std::string name;
    std::string mode;
    std::uint64_t held;  // bytes of the file's start already in the .part file
    bool size_known;
    std::vector<std::string> ranges;  // the Range header of each file request
    std::string line;
  } cases[] = {
      // With no size to go by, a whole .part file is only found out by asking for more.
      {"whole piece, size unknown", "range", 0, false, {"bytes=" + std::to_string(PAYLOAD_BYTES) + "-"}, "  Checksum OK ✔"},
      {"part from elsewhere", "wrongstart", 1000, true, {"bytes=1000-", "-"},
       "  The server sent another part of the file than asked for - starting again from the beginning."},
  };
  Bench b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.reset();
    make_phone(b.phones, "A1", "18.3");
    const Firmware fw{"18.3", "22D60"};
    const std::string whole = read_file(b.payload);
    // A held value of 0 means the .part file gets the whole payload.
    write_text(b.firmware() / (ipsw_name(fw) + ".part"), c.held ? whole.substr(0, c.held) : whole);
    b.serve({fw}, c.mode);
    // Removing filesize leaves the tool with no length to compare the .part against.
    if (!c.size_known) b.edit_entries([](Json& e) { e.erase("filesize"); });
    RunResult r = b.run({"repair", "--yes"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, c.line)) << r.output;
    std::vector<std::string> ranges;
    for (const auto& q : b.server.requests())
      if (q.rfind("GET /fw/", 0) == 0) ranges.push_back(q.substr(q.rfind(' ') + 1));
    EXPECT_EQ(ranges, c.ranges);
    const fs::path file = b.firmware() / ipsw_name(fw);
    EXPECT_TRUE(fs::exists(file) && sha256_of(file) == b.payload_sha);
    EXPECT_EQ(installs(b.phones / "A1").size(), 1u);
  }
}

// SHA-1 is used when there is no SHA-256. SHA-256 in capitals is accepted. A wrong SHA-1 fails. A
// SHA-256 present alongside a right SHA-1 still decides the result. With no sum at all, no check
// is run and the install goes ahead.
TEST(RepairDownload, TheCatalogueSumDecidesTheCheck) {
  struct Case {
    std::string name;
    std::function<void(Json&, const Bench&)> sums;
    bool good;
    std::vector<std::string> lines;  // good: all there; the check's lines are absent for "none"
  } cases[] = {
      {"SHA-1 only",
       [](Json& e, const Bench& b) {
         e.erase("sha256sum");
         e["sha1sum"] = sha1_of(b.payload);
       },
       true, {"Checking the file...", "  Checksum OK ✔"}},
      {"SHA-256 in capitals",
       [](Json& e, const Bench& b) {
         std::string upper = b.payload_sha;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         e["sha256sum"] = upper;
       },
       true, {"  Checksum OK ✔"}},
      {"wrong SHA-1 only",
       [](Json& e, const Bench&) {
         e.erase("sha256sum");
         e["sha1sum"] = std::string(40, 'a');
       },
       false, {"The download is damaged (checksum mismatch) and was deleted. Please try again."}},
      {"SHA-256 goes before SHA-1",
       [](Json& e, const Bench& b) {
         e["sha256sum"] = std::string(64, 'a');
         e["sha1sum"] = sha1_of(b.payload);
       },
       false, {"The download is damaged (checksum mismatch)"}},
      {"no sum", [](Json& e, const Bench&) { e.erase("sha256sum"); }, true, {}},
  };
  Bench b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.reset();
    fs::path phone = make_phone(b.phones, "A1", "18.3");
    const Firmware fw{"18.3", "22D60"};
    b.serve({fw});
    // This must run after serve(), because serve() always writes a sha256sum.
    b.edit_entries([&](Json& e) { c.sums(e, b); });
    RunResult r = b.run({"repair", "--yes"});
    EXPECT_EQ(r.status, c.good ? 0 : 1) << r.output;
    for (const auto& line : c.lines) EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
    if (c.lines.empty()) {
      // With no sum, no check line may appear at all.
      EXPECT_FALSE(has(r.output, "Checking the file...") || has(r.output, "Checksum OK")) << r.output;
    }
    EXPECT_EQ(fs::exists(b.firmware() / ipsw_name(fw)), c.good);
    // The .part file never remains: it is either renamed to the finished file or deleted on a
    // mismatch.
    EXPECT_FALSE(fs::exists(b.firmware() / (ipsw_name(fw) + ".part")));
    EXPECT_EQ(installs(phone).size(), c.good ? 1u : 0u);
  }
}

// In every case the phone is untouched and no repair record is written. Only a dropped connection
// keeps the .part file. A claimed size of 50,000,000,000,000 bytes prints as 50000.00 GB and is
// refused before any download starts.
TEST(RepairDownload, FailuresKeepThePhoneUntouchedAndSayWhatHappened) {
  struct Case {
    std::string name;
    std::string mode;
    std::string sha;           // empty: the right one
    std::uint64_t filesize;    // 0: the file's size
    std::string message;
    bool part_kept;
  } cases[] = {
      {"checksum mismatch", "range", std::string(64, 'a'), 0,
       "The download is damaged (checksum mismatch) and was deleted. Please try again.", false},
      {"connection dropped", "drop", "", 0, "Download incomplete - run it again and it will carry on where it stopped.",
       true},
      {"no room", "range", "", 50000000000000ull, "NOT ENOUGH SPACE: the iOS file is 50000.00 GB but this drive has", false},
  };
  Bench b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.reset();
    fs::path phone = make_phone(b.phones, "A1", "18.3");
    const Firmware fw{"18.3", "22D60"};
    b.serve({fw}, c.mode, c.filesize, c.sha);
    RunResult r = b.run({"repair", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, c.message)) << r.output;
    EXPECT_EQ(fs::exists(b.firmware() / (ipsw_name(fw) + ".part")), c.part_kept);
    EXPECT_FALSE(fs::exists(b.firmware() / ipsw_name(fw)));
    EXPECT_TRUE(installs(phone).empty());
    EXPECT_FALSE(fs::exists(b.home / "repairs"));
  }
}

// A small file system as the download drive, or a skip where mounting is not allowed.
class SmallDrive {
 public:
  // Mounting tmpfs at a given size (e.g. "1m") needs privileges. When the mount fails, ok_ stays
  // false and the test skips.
  SmallDrive(const fs::path& at, const std::string& size) : path_(at) {
    fs::create_directories(path_);
    ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDrive() {
    // A lazy unmount detaches the drive even if something still has it open.
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // Copying is deleted so that only one object unmounts the drive.
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

// The 1 MB drive is smaller than the 3 MB payload. With no size in the catalogue the tool can't
// refuse up front, so the write fails with ENOSPC and the .part file stays.
TEST(RepairDownload, AFullDriveStopsTheDownloadAndKeepsThePiece) {
  Bench b;
  SmallDrive drive(b.dir / "drive", "1m");
  if (!drive.ok()) GTEST_SKIP() << "cannot mount a sized test drive here";
  fs::path phone = make_phone(b.phones, "A1", "18.3");
  // A catalogue that gives no size leaves nothing for the space check to go by.
  b.serve({{"18.3", "22D60"}});
  b.edit_entries([](Json& e) { e.erase("filesize"); });
  RunResult r = b.run({"repair", "--yes", "--dest", (b.dir / "drive").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.output, "Could not write the iOS file")) << r.output;
  EXPECT_TRUE(has(r.output, "No space left on device"));
  EXPECT_TRUE(fs::exists(b.dir / "drive" / "Kelvarn" / "firmware" / (ipsw_name({"18.3", "22D60"}) + ".part")));
  EXPECT_TRUE(installs(phone).empty());
}

// Each bad catalogue answer stops the run after a single request, with a message naming the
// reason. A catalogue whose only build is unsigned is refused too.
TEST(RepairCatalogue, BadAnswersStopBeforeAnythingIsDownloaded) {
  struct Case {
    std::string name;
    int status;
    std::string type, body;
    std::string reason;
  } cases[] = {
      {"html page", 200, "text/html", "<html><body>Maintenance</body></html>", "not JSON"},
      {"server error", 500, "application/json", "{}", "HTTP 500"},
      {"invalid json", 200, "application/json", "{\"firmwares\": [", "not JSON"},
      {"no list", 200, "application/json", "{\"devices\": []}", "no firmware list"},
      {"entry without url", 200, "application/json",
       R"({"firmwares": [{"version": "18.3", "buildid": "22D60", "signed": true}]})", "without its version, build id or url"},
  };
  Bench b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.reset();
    fs::path phone = make_phone(b.phones, "A1", "18.3");
    // This sets the status, content type and body directly, without serve(), so no file is
    // configured at all.
    b.server.configure({{"catalogues", {{TYPE, {{"status", c.status}, {"type", c.type}, {"body", c.body}}}}}});
    RunResult r = b.run({"repair", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Could not fetch the list of iOS versions from the firmware catalogue")) << r.output;
    EXPECT_TRUE(has(r.output, c.reason)) << r.output;
    EXPECT_TRUE(has(r.output, "Check the internet connection."));
    EXPECT_EQ(b.server.requests().size(), 1u);
    EXPECT_TRUE(installs(phone).empty());
  }

  // Nothing signed.
  b.reset();
  make_phone(b.phones, "A1", "18.3");
  b.serve({{"18.3", "22D60", false}});
  RunResult r = b.run({"repair", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.output, "Apple is not signing any iOS for iPhone14,2 right now - it can't be reinstalled.")) << r.output;
}

// The catalogue itself is fine, but the settings are rewritten to not trust the server, so the
// fetch fails with a certificate error.
TEST(RepairCatalogue, AServerThisComputerDoesNotTrustIsRefused) {
  Bench b;
  fs::path phone = make_phone(b.phones, "A1", "18.3");
  b.serve({{"18.3", "22D60"}});
  b.server.write_settings(b.home, /*trusted=*/false);
  RunResult r = b.run({"repair", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.output, "Could not fetch the list of iOS versions")) << r.output;
  EXPECT_TRUE(has(r.output, "certificate")) << r.output;
  EXPECT_TRUE(installs(phone).empty());
}

// fail_update makes the simulated install fail. The downloaded file is kept for the next run, and
// the record names the target version with success set to false.
TEST(RepairInstall, AFailedInstallKeepsTheFileAndRecordsTheFailure) {
  Bench b;
  fs::path phone = make_phone(b.phones, "A1", "18.3");
  device::sim::PhoneFolder(phone).update_json("device.json", [](Json& d) { d["fail_update"] = true; });
  const Firmware fw{"18.3", "22D60"};
  b.serve({fw});
  RunResult r = b.run({"repair", "--yes", "--job", "R9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.output, "=== Reinstall NOT finished ✘ ===")) << r.output;
  EXPECT_TRUE(has(r.output, "  Leave it plugged in and run it again - it carries on from the downloaded file."));
  EXPECT_TRUE(fs::exists(b.firmware() / ipsw_name(fw)));
  Json rec = only_record(b.home);
  EXPECT_EQ(rec["success"], false);
  EXPECT_EQ(rec["ios_installed"], "18.3");
  EXPECT_EQ(ios_of(phone), "18.3");
}

// hold_update makes the install wait and log "update-held", the event cancel_at waits for before
// cancelling.
TEST(RepairInstall, ACancelledInstallIsStillRecordedAsNotFinished) {
  Bench b;
  fs::path phone = make_phone(b.phones, "A1", "18.3");
  device::sim::PhoneFolder(phone).update_json("device.json", [](Json& d) { d["hold_update"] = true; });
  const Firmware fw{"18.3", "22D60"};
  b.serve({fw});
  RunResult r = b.cancel_at({"repair", "--yes", "--job", "R7"}, phone, "update-held");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(has(r.output, "=== Reinstall NOT finished ✘ ===")) << r.output;
  EXPECT_TRUE(fs::exists(b.firmware() / ipsw_name(fw)));
  Json rec = only_record(b.home);
  EXPECT_EQ(rec["job"], "R7");
  EXPECT_EQ(rec["success"], false);
}

// Without --yes, the prompt reads an empty stdin, so nothing is confirmed. The tool exits 0
// without even asking the catalogue.
TEST(RepairConfirmation, WithoutYesAnUntypedWordChangesNothing) {
  Bench b;
  fs::path phone = make_phone(b.phones, "A1", "18.3");
  b.serve({{"18.4", "22E240"}});
  RunResult r = b.run({"erase"});  // standard input is empty
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.output, "Type ERASE to continue: Cancelled - nothing was changed.")) << r.output;
  EXPECT_TRUE(b.server.requests().empty());
  EXPECT_EQ(ios_of(phone), "18.3");
}

// Only top-level .ipsw and .ipsw.part files are deleted. 1,500,000,000 + 700,000,000 bytes prints
// as 2.20 GB. notes.txt and the file inside keep/ stay.
TEST(RepairClean, DeletesTheDownloadsAndNothingElse) {
  Bench b;
  // Sparse files of iOS-file sizes: the total is counted from the sizes, and the files
  // that stay would change it if they were counted.
  auto sized = [](const fs::path& p, std::uint64_t bytes) {
    write_text(p, "");
    fs::resize_file(p, bytes);
  };
  fs::create_directories(b.firmware() / "keep");
  sized(b.firmware() / "a_18.3_X_Restore.ipsw", 1500000000);
  sized(b.firmware() / "b_18.4_Y_Restore.ipsw.part", 700000000);
  sized(b.firmware() / "notes.txt", 300000000);
  sized(b.firmware() / "keep" / "c.ipsw", 400000000);
  RunResult r = b.run({"clean"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.output, "  Deleting a_18.3_X_Restore.ipsw\n  Deleting b_18.4_Y_Restore.ipsw.part\n")) << r.output;
  EXPECT_TRUE(has(r.output, "\nFreed 2.20 GB ✔")) << r.output;
  EXPECT_TRUE(fs::exists(b.firmware() / "notes.txt"));
  EXPECT_TRUE(fs::exists(b.firmware() / "keep" / "c.ipsw"));
  EXPECT_FALSE(fs::exists(b.firmware() / "a_18.3_X_Restore.ipsw"));
  RunResult again = b.run({"clean"});
  // A second clean finds nothing left to delete.
  EXPECT_TRUE(has(again.output, "No downloaded iOS files to delete."));
}

TEST(RepairFirmwareRules, SpaceNamesAndVersions) {
  EXPECT_GE(device::download_space_needed(11000000000ull, 4000000000ull), 9700000000ull);
  // An 11 GB file with 4 GB already held needs 9.7 GB of space.
  EXPECT_EQ(device::download_space_needed(11000000000ull, 4000000000ull), 9700000000ull);
  // Even with all 100 bytes already held, the result is 2,000,000,000 bytes.
  EXPECT_EQ(device::download_space_needed(100, 100), 2000000000ull);
  // The name is the last segment of the URL path, with the query dropped.
  EXPECT_EQ(device::ipsw_file_name("https://h/a/iPhone14,2_18.3_22D60_Restore.ipsw?x=1"), "iPhone14,2_18.3_22D60_Restore.ipsw");
  // An empty name, "..", a name starting with a dot and a percent-encoded ".." all give "".
  for (const char* bad : {"https://h/a/", "https://h/a/..", "https://h/a/.hidden", "https://h/a/%2e%2e"})
    EXPECT_EQ(device::ipsw_file_name(bad), "") << bad;
  // Equal versions keep the catalogue's order; a phone on a version no longer signed
  // but older than the newest gets the newest.
  std::vector<device::FirmwareEntry> list{{"18.4", "A", "u", 0, true, "", ""}, {"18.4", "B", "u", 0, true, "", ""},
                                          {"18.2", "C", "u", 0, true, "", ""}};
  EXPECT_EQ(device::choose_build(list, std::string("18.4")).entry->buildid, "A");
  EXPECT_EQ(device::choose_build(list, std::string("18.3")).entry->buildid, "A");
  // 18.4.1 is newer than every entry, so no build is chosen.
  EXPECT_FALSE(device::choose_build(list, std::string("18.4.1")).entry);
  // With no version known, the first of the newest builds is chosen.
  EXPECT_EQ(device::choose_build(list, std::nullopt).entry->buildid, "A");
}

}  // namespace
}  // namespace kelvarn::testing
