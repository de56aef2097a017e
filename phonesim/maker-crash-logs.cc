// The phone maker's crash logs: panic logs of the kinds repair benches see (missing
// sensors on a flex, thermal monitor and other watchdog timeouts, Secure Enclave, NAND,
// kernel aborts, ...) in iOS's two-part .ips form, and the other logs the crash-report
// service holds (app crashes, memory pressure events, stackshots, analytics).
#include <cctype>
#include <chrono>
#include <cstdio>

#include "phonesim/maker-parts.h"

namespace kelvarn::device::sim {
namespace fs = std::filesystem;

namespace {

// Date and time of one crash log. The fields are plain calendar numbers, with months and days
// counted from 1, and no time zone, since both renderings print "+0000".
struct Stamp {
  int y, m, d, hh, mm, ss;
  // "2025-02-19-101010", as crash log names carry it.
  std::string name() const {
    // 40 bytes leave room even if a field overflows its printed width, because snprintf cuts the
    // text and never runs past the buffer.
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d-%02d%02d%02d", y, m, d, hh, mm, ss);
    return b;
  }
  // "2025-02-19 10:10:10.00 +0000", as the logs' own time stamps read.
  std::string text(int centis) const {
    char b[48];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%02d +0000", y, m, d, hh, mm, ss, centis);
    return b;
  }
};

Stamp days_before(const MakerContext& c, int days, MakerRng& r) {
  using namespace std::chrono;
  // Builds "today" as a day count, so subtracting days rolls correctly across month and year ends.
  // For example, 2025-02-20 minus 25 days gives 2025-01-26.
  sys_days today = year_month_day{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  year_month_day ymd{today - std::chrono::days{days}};
  // The three time draws happen hour, then minute, then second, because elements of a braced list
  // are evaluated left to right. That keeps the random stream's order, and so the output, fixed
  // for a given seed.
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(r.between(0, 23)),
          static_cast<int>(r.between(0, 59)), static_cast<int>(r.between(0, 59))};
}

// Returns 18 characters: "0xfffffff0", a "2", and seven upper-case hex digits, which makes 16 hex
// digits after "0x". Callers lower the case where the log shows lower-case addresses.
std::string addr(MakerRng& r) { return "0xfffffff0" + std::string("2") + r.hex_upper(7).substr(0, 7); }

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Each kind selects one opening paragraph in panic_string. The three thermal kinds differ only in
// which "Missing sensor(s)" line they carry.
enum class PanicKind { mic_sensors, tg0b_sensor, thermal, watchdog, sep, nand, aop, dcp, i2c, kernel_abort, baseband, gas_gauge };

std::string panic_string(PanicKind kind, const MakerContext& c, MakerRng& r) {
  // Every panic string starts with this prefix. The CPU number (0–5) and the caller address are
  // drawn before anything else, so each kind uses the random stream in the same order up to here.
  const std::string cpu = "panic(cpu " + std::to_string(r.between(0, 5)) + " caller " + lower(addr(r)) + "): ";
  // Seconds since wake, shared by all service lines of one panic. logd's checkin count is this
  // value divided by ten, so up = 3600 gives 360 checkins.
  const int up = static_cast<int>(r.between(400, 90000));
  // Builds the thermalmonitord timeout paragraph. An empty sensor list leaves out the "Missing
  // sensor(s)" line entirely, which is how the plain thermal kind differs from the two sensor
  // kinds.
  auto thermal = [&](const std::string& sensors) {
    std::string s = cpu + "userspace watchdog timeout: no successful checkins from thermalmonitord in 180 seconds\n";
    s += "service: logd, total successful checkins since wake (" + std::to_string(up) + " seconds ago): " +
         std::to_string(up / 10) + ", last successful checkin: 0 seconds ago\n";
    s += "service: thermalmonitord, total successful checkins since wake (" + std::to_string(up) +
         " seconds ago): 0, last successful checkin: never\n";
    if (!sensors.empty()) s += "Missing sensor(s): " + sensors + " \n";
    return s;
  };
  std::string head;
  switch (kind) {
    case PanicKind::mic_sensors:
      // Half of these panics name two sensors and half name one, drawn again for each panic.
      head = thermal(r.chance(0.5) ? "mic1 prs0" : "mic1");
      break;
    case PanicKind::tg0b_sensor:
      head = thermal("TG0B");
      break;
    case PanicKind::thermal:
      head = thermal("");
      break;
    case PanicKind::watchdog:
      head = cpu + "userspace watchdog timeout: no successful checkins from SpringBoard in 180 seconds\n" +
             "service: logd, total successful checkins since wake (" + std::to_string(up) +
             " seconds ago): " + std::to_string(up / 10) + ", last successful checkin: 10 seconds ago\n";
      break;
    case PanicKind::sep:
      head = cpu + "SEP Panic: :sks /sks : 0x000bc0a4 0x000b2f14 0x000b0b50 0x000b3a28 0x000aa150 0x000a9f30\n" +
             "SEP state: 0x" + lower(r.hex_upper(8)) + "\n";
      break;
    case PanicKind::nand:
      head = cpu + "ANS2 Recoverable Panic - assert failed: [10254]:fw=1040.100.1, mod=0, line=10254\n" +
             "AppleANS3NVMeController::_panic\n";
      break;
    case PanicKind::aop:
      head = cpu + "AOP PANIC - iOS: assertion failed at aop_sensor.c:412\n";
      break;
    case PanicKind::dcp:
      head = cpu + "DCP PANIC - dcp EXC @ pc 0x" + lower(r.hex_upper(8)) + " AppleCLCD2 swap timeout\n";
      break;
    case PanicKind::i2c:
      head = cpu + "i2c2::_checkTransactionTimeout: transaction timed out, device 0x72\n";
      break;
    case PanicKind::kernel_abort:
      head = cpu + "Kernel data abort. at pc " + lower(addr(r)) + ", lr " + lower(addr(r)) +
             " (saved state: 0xffffffe" + lower(r.hex_upper(9)) + ")\n";
      break;
    case PanicKind::baseband:
      head = cpu + "AppleBasebandPCIMAVPDP: baseband crashed, reset requested\n";
      break;
    case PanicKind::gas_gauge:
      head = cpu + "AppleSMC: gas gauge failed to respond after 3 retries\n";
      break;
  }
  // The closing block is the same for every kind. Only the OS build, the hardware model, the two
  // UUIDs and the boot epoch values change from one panic to the next.
  head += "Debugger message: panic\nMemory ID: 0x6\nOS release type: User\nOS version: " + c.build_version + "\n";
  head += "Kernel version: Darwin Kernel Version 23.5.0: Wed May  1 20:14:38 PDT 2024; "
          "root:xnu-10063.122.3~3/RELEASE_ARM64_" + c.model.hardware_model + "\n";
  head += "Kernel UUID: " + r.uuid() + "\nBoot session UUID: " + r.uuid() + "\niBoot version: iBoot-10151.122.1\n";
  head += "secure boot?: YES\nroots installed: 0\nPaniclog version: 14\nEpoch Time:        sec       usec\n";
  head += "  Boot    : 0x" + lower(r.hex_upper(8)) + " 0x" + lower(r.hex_upper(8)) + "\n";
  head += "Zone info:\n  Zone map: 0xffffffdc08000000 - 0xffffffe208000000\n";
  return head;
}

// For example, product version "17.5" and build "21F79" give "iPhone OS 17.5 (21F79)".
std::string os_text(const MakerContext& c) { return "iPhone OS " + c.product_version + " (" + c.build_version + ")"; }

std::string panic_log(PanicKind kind, const MakerContext& c, const Stamp& when, MakerRng& r) {
  // One incident UUID is written into both the header and the body, so the two parts of the file
  // refer to the same event.
  std::string incident = r.uuid();
  Json head = {{"bug_type", "210"},
               {"timestamp", when.text(0)},
               {"os_version", os_text(c)},
               {"roots_installed", 0},
               {"incident_id", incident}};
  // The panic text is drawn inside this list, after the SoC id, reporter key and centiseconds.
  // Reordering the entries would shift every later random value.
  Json body = {{"build", os_text(c)},
               {"product", c.model.product_type},
               {"socId", "0x0000" + lower(r.hex_upper(4))},
               {"kernel", "Darwin Kernel Version 23.5.0"},
               {"incident", incident},
               {"crashReporterKey", lower(r.hex_upper(40))},
               {"date", when.text(static_cast<int>(r.between(0, 99)))},
               {"panicString", panic_string(kind, c, r)},
               {"panicFlags", "0x902"},
               {"bug_type", "210"},
               {"otherString", "\n** Stackshot Succeeded ** Bytes Traced 412436 (Uncompressed 1210880) **\n"},
               {"memoryStatus", {{"compressorSize", 41982}, {"pageSize", 16384}, {"memoryPages", {{"active", 108877}}}}}};
  // The two-part .ips layout: the header is dumped compactly on one line, then a newline, then the
  // body with two-space indentation.
  return head.dump() + "\n" + body.dump(2) + "\n";
}

std::string app_crash(const std::string& app, const std::string& bundle, const MakerContext& c, const Stamp& when,
                      MakerRng& r) {
  std::string incident = r.uuid();
  // The app version is a random "major.minor" such as "12.7", and the build number is 100–900.
  // These values are drawn fresh for each crash, so one app's crashes need not agree.
  Json head = {{"app_name", app},
               {"timestamp", when.text(0)},
               {"app_version", std::to_string(r.between(2, 30)) + "." + std::to_string(r.between(0, 20))},
               {"slice_uuid", lower(r.uuid())},
               {"build_version", std::to_string(r.between(100, 900))},
               {"platform", 2},
               {"bundleID", bundle},
               {"share_with_app_devs", 0},
               {"is_first_party", 0},
               {"bug_type", "309"},
               {"os_version", os_text(c)},
               {"roots_installed", 0},
               {"name", app},
               {"incident_id", incident}};
  // Always a SIGTRAP breakpoint exception on thread 0. Only the uptime, pid and the second
  // exception code vary.
  Json body = {{"uptime", r.between(1000, 400000)},
               {"procRole", "Foreground"},
               {"version", 2},
               {"userID", 501},
               {"modelCode", c.model.product_type},
               {"osVersion", {{"isEmbedded", true}, {"train", "iPhone OS " + c.product_version}, {"releaseType", "User"}, {"build", c.build_version}}},
               {"incident", incident},
               {"pid", r.between(300, 9000)},
               {"procName", app},
               {"exception", {{"codes", "0x0000000000000001, 0x0000000" + lower(r.hex_upper(9))}, {"type", "EXC_BREAKPOINT"}, {"signal", "SIGTRAP"}}},
               {"termination", {{"flags", 0}, {"code", 5}, {"namespace", "SIGNAL"}, {"indicator", "Trace/BPT trap: 5"}}},
               {"faultingThread", 0}};
  return head.dump() + "\n" + body.dump(2) + "\n";
}

std::string jetsam(const MakerContext& c, const Stamp& when, MakerRng& r) {
  Json head = {{"bug_type", "298"}, {"timestamp", when.text(0)}, {"os_version", os_text(c)}, {"roots_installed", 0}, {"incident_id", r.uuid()}};
  Json procs = Json::array();
  // Lists the same five processes in every event, each with its own random resident page count and
  // pid.
  for (const char* name : {"WhatsApp", "com.apple.WebKit.WebContent", "Photos", "MobileSafari", "Instagram"})
    procs.push_back({{"name", name}, {"rpages", r.between(2000, 90000)}, {"reason", "per-process-limit"}, {"pid", r.between(100, 9000)}});
  Json body = {{"crashReporterKey", lower(r.hex_upper(40))},
               {"product", c.model.product_type},
               {"build", os_text(c)},
               {"largestProcess", "com.apple.WebKit.WebContent"},
               {"memoryStatus", {{"pageSize", 16384}, {"memoryPages", {{"free", r.between(1000, 9000)}}}}},
               {"processes", procs}};
  return head.dump() + "\n" + body.dump(2) + "\n";
}

std::string stackshot(const MakerContext& c, const Stamp& when, MakerRng& r) {
  Json head = {{"bug_type", "288"}, {"timestamp", when.text(0)}, {"os_version", os_text(c)}, {"roots_installed", 0}, {"incident_id", r.uuid()}};
  Json body = {{"reason", "SpringBoard watchdog: app took too long to launch"}, {"product", c.model.product_type}, {"build", os_text(c)}};
  return head.dump() + "\n" + body.dump(2) + "\n";
}

}  // namespace

void write_crash_logs(const MakerContext& c) {
  // A stream of its own for this part, so the number of contacts or pictures never shifts these
  // logs.
  MakerRng r = c.rng("crash-logs");
  fs::path dir = c.dir / "crash";
  fs::create_directories(dir);

  // Seed 1 (the demo) is the classic bench case: a charging-port flex that drops its
  // microphone and barometer, with a few unrelated restarts besides.
  std::vector<PanicKind> panics;
  // Seed 1 gets a fixed list of nine panics: four microphone-sensor panics and one TG0B panic
  // among other restarts. Seeds divisible by 5 skip both branches and get no panic logs at all.
  if (c.size.seed == 1) {
    panics = {PanicKind::mic_sensors, PanicKind::mic_sensors, PanicKind::watchdog, PanicKind::mic_sensors,
              PanicKind::thermal,     PanicKind::sep,         PanicKind::mic_sensors, PanicKind::tg0b_sensor,
              PanicKind::kernel_abort};
  } else if (c.size.seed % 5 != 0) {
    static const std::vector<PanicKind> all = {
        PanicKind::mic_sensors, PanicKind::tg0b_sensor, PanicKind::thermal, PanicKind::watchdog,
        PanicKind::sep,         PanicKind::nand,        PanicKind::aop,     PanicKind::dcp,
        PanicKind::i2c,         PanicKind::kernel_abort, PanicKind::baseband, PanicKind::gas_gauge};
    // One dominant kind is chosen first. Each of the 1–10 panics then repeats it with probability
    // 0.6, or else picks any kind (which may again be the dominant one).
    PanicKind main = r.pick(all);
    int n = static_cast<int>(r.between(1, 10));
    for (int i = 0; i < n; ++i) panics.push_back(r.chance(0.6) ? main : r.pick(all));
  }
  int day = 0;
  for (size_t i = 0; i < panics.size(); ++i) {
    // The offset only grows, by 0–6 days per panic. Index 0 is the newest, possibly today, and the
    // last index is the oldest.
    day += static_cast<int>(r.between(0, 6));
    Stamp when = days_before(c, day, r);
    std::string name = "panic-full-" + when.name() + ".000.ips";
    // The oldest panic has been moved aside by iOS, as older ones are.
    fs::path where = i + 1 == panics.size() && panics.size() > 3 ? dir / "Retired" / name : dir / name;
    // With more than three panics, the last one, which is the oldest, goes under "Retired". With
    // three or fewer, all stay in the crash folder itself.
    write_bytes(where, panic_log(panics[i], c, when, r));
  }

  struct Other {
    std::string app, bundle;
  };
  static const std::vector<Other> apps = {{"WhatsApp", "net.whatsapp.WhatsApp"},
                                          {"Instagram", "com.burbn.instagram"},
                                          {"Spotify", "com.spotify.client"},
                                          {"MobileSafari", "com.apple.mobilesafari"}};
  // Adds 4–12 other logs, each dated up to 60 days back. Their dates are independent of the panic
  // dates.
  int others = static_cast<int>(r.between(4, 12));
  for (int i = 0; i < others; ++i) {
    Stamp when = days_before(c, static_cast<int>(r.between(0, 60)), r);
    // Kind 0 writes a memory event and kind 1 a stackshot. Kinds 2 and 3 both write an app crash,
    // so about half of these files are app crashes.
    auto kind = r.below(4);
    if (kind == 0) {
      write_bytes(dir / ("JetsamEvent-" + when.name() + ".ips"), jetsam(c, when, r));
    } else if (kind == 1) {
      write_bytes(dir / ("stacks-" + when.name() + ".ips"), stackshot(c, when, r));
    } else {
      const Other& o = r.pick(apps);
      write_bytes(dir / (o.app + "-" + when.name() + ".ips"), app_crash(o.app, o.bundle, c, when, r));
    }
  }
  // The last three files share one time stamp, dated one day before today, so their names carry
  // the same time.
  Stamp when = days_before(c, 1, r);
  write_bytes(dir / ("ExcUserFault_backboardd-" + when.name() + ".ips"), app_crash("backboardd", "com.apple.backboardd", c, when, r));
  write_bytes(dir / ("Analytics-" + when.name() + ".ips.ca.synced"),
              Json{{"bug_type", "211"}, {"timestamp", when.text(0)}, {"os_version", os_text(c)}}.dump() + "\n");
  // The power session file is 2048–6143 zero bytes. It has size but no content.
  write_bytes(dir / ("log-power-" + when.name() + ".session"), std::string(2048 + r.below(4096), '\0'));
}

}  // namespace kelvarn::device::sim
