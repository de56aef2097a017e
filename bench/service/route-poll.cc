// Prints the latency of the page's two frequent polls, GET /api/device and GET
// /api/jobsummary (a job with 200 result folders over two roots), under 20 concurrent
// pollers, next to a constant route on the same server; three interleaved rounds, medians
// and the ratio to the constant route.
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json-io.h"
#include "service/service.h"
#include "tools/device/device-cli.h"
#include "bench/bench-stats.h"

using namespace kelvarn;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using kelvarn::bench::median;

namespace {

// Each phase runs POLLERS client threads against one route for PHASE_SECONDS; three routes over
// three rounds make 27 seconds of polling in all.
constexpr int POLLERS = 20;
constexpr double PHASE_SECONDS = 3;
constexpr int ROUNDS = 3;

// The device check runs `<this program> --pmd ...` as the service runs Kelvarn --pmd.
[[maybe_unused]] const bool answers_device_cli = [] {
  // Runs during static initialization, before main, so it reads the program's arguments from the
  // kernel's NUL-separated command line instead of argc and argv.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string a; std::getline(in, a, '\0');) argv.push_back(a);
  // When the first argument is --pmd, the rest go to the device command line; all C streams are
  // flushed because _exit does not flush them, and main never runs.
  if (argv.size() >= 2 && argv[1] == "--pmd") {
    int rc = device::device_cli_main(std::vector<std::string>(argv.begin() + 2, argv.end()));
    std::fflush(nullptr);
    ::_exit(rc);
  }
  return true;
}();

// Returns the latency in milliseconds of every 200 answer from all pollers, sorted ascending;
// other outcomes add to errors, which is never reset, so callers accumulate it over rounds. Each
// thread merges its samples once, under the mutex, keeping the lock out of the timed loop.
std::vector<double> hammer(int port, const std::string& path, long& errors) {
  std::vector<double> all;
  std::mutex m;
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::duration<double>(PHASE_SECONDS);
  for (int p = 0; p < POLLERS; ++p) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      std::vector<double> mine;
      long bad = 0;
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        auto r = client.Get(path);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r->status != 200) {
          ++bad;
          continue;
        }
        mine.push_back(ms);
      }
      std::lock_guard lock(m);
      all.insert(all.end(), mine.begin(), mine.end());
      errors += bad;
    });
  }
  for (auto& t : threads) t.join();
  std::sort(all.begin(), all.end());
  return all;
}

// Picks the element at index floor(q × size), clamped to the last: with 200 samples q = 0.5 gives
// index 100 and q = 0.99 gives index 198; one sample answers both; an empty list gives 0.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// 200 result folders of job BENCH1 (backups, exports of each kind, clean-ups, reports)
// split over the data folder and a drive, plus the folders of job BENCH1_X beside them.
void make_results(const fs::path& home, const fs::path& drive) {
  const char* kinds[] = {"contacts", "messages", "whatsapp", "panics"};
  for (int i = 0; i < 200; ++i) {
    // Odd i store under the drive and even i under home, except clean-ups and reports, which
    // always go under home.
    const fs::path root = i % 2 ? drive : home;
    char stamp[32];
    // YYYYMMDD_HHMM from i, e.g. i = 13 gives 20240214_1313; the four periods 12, 28, 24 and 60
    // repeat together only every 840, so the 200 stamps all differ.
    std::snprintf(stamp, sizeof stamp, "2024%02d%02d_%02d%02d", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    switch (i % 5) {
      case 0: write(root / "backups" / ("BENCH1_" + std::string(stamp)) / "backup.json", R"({"ok": true})"); break;
      case 1: write(root / "exports" / ("BENCH1_" + std::string(stamp)) / "manifest.json", R"({"files": 3})"); break;
      case 2:
        write(root / "exports" / ("BENCH1_" + std::string(kinds[i % 4]) + "_" + stamp) / (std::string(kinds[i % 4]) + ".json"),
              R"({"count": 1})");
        break;
      case 3: write(home / "cleanups" / ("BENCH1_" + std::string(stamp) + "00.json"), R"({"freed": 10})"); break;
      default: write(home / "reports" / ("Report_BENCH1_" + std::string(stamp) + ".pdf"), "%PDF"); break;
    }
    // Every stamp also gets a folder of job BENCH1_X; main refuses to measure if the BENCH1
    // summary mentions it.
    write(root / "backups" / ("BENCH1_X_" + std::string(stamp)) / "backup.json", R"({"other": true})");
  }
}

}  // namespace

int main() {
  // The process id keeps simultaneous runs apart; everything under base is removed before exit.
  const fs::path base = fs::temp_directory_path() / ("kelvarn-bench-routes-" + std::to_string(::getpid()));
  const fs::path home = base / "home", drives = base / "drives", phones = base / "phones";
  fs::create_directories(drives / "BENCHDRIVE" / "Kelvarn");
  fs::create_directories(phones / "phone");
  ::setenv("KELVARN_HOME", home.c_str(), 1);
  ::setenv("KELVARN_DRIVE_DIRS", drives.c_str(), 1);
  ::setenv("KELVARN_SIM_PHONES", phones.c_str(), 1);
  write_json_file(phones / "phone/device.json", Json{{"udid", "BENCH-UDID"}, {"connection", "USB"}, {"trusted", true}});
  write_json_file(phones / "phone/lockdown.json",
                  Json{{"UniqueDeviceID", "BENCH-UDID"}, {"SerialNumber", "BENCHSERIAL"}, {"ProductType", "iPhone14,5"},
                       {"ProductVersion", "17.4"}, {"DeviceName", "Bench iPhone"}});
  write_json_file(phones / "phone/lockdown-domains.json",
                  Json{{"com.apple.disk_usage", {{"TotalDiskCapacity", 128e9}, {"TotalDataCapacity", 110e9},
                                                 {"TotalDataAvailable", 40e9}}}});
  write_json_file(phones / "phone/battery.json", Json{{"CycleCount", 10}, {"CurrentCapacity", 90}});
  make_results(home, drives / "BENCHDRIVE" / "Kelvarn");

  int rc = 0;
  {
    // The service lives in this block so it is stopped and destroyed before its data folder is
    // deleted.
    service::ServiceOptions options;
    options.data_dir = home;
    service::Service svc(std::move(options));
    // A route that only returns fixed text on the same server, the baseline the other routes are
    // compared with.
    svc.http().Get("/bench/constant", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    const int port = svc.start(0);
    for (int i = 0; i < 100 && !svc.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    httplib::Client probe("127.0.0.1", port);
    auto summary = probe.Get("/api/jobsummary?job=BENCH1");
    auto device = probe.Get("/api/device");
    // No timing unless both probes answered, the summary keeps BENCH1_X out and the device reads
    // as connected; otherwise both bodies are printed and the program exits with 1.
    if (!summary || !device || summary->body.find("BENCH1_X") != std::string::npos ||
        device->body.find("\"connected\":true") == std::string::npos) {
      std::fprintf(stderr, "set-up failed: %s / %s\n", summary ? summary->body.c_str() : "-",
                   device ? device->body.c_str() : "-");
      rc = 1;
    } else {
      std::printf("%d pollers, %d interleaved rounds of %.0f s per route; job with 200 result folders over 2 roots\n",
                  POLLERS, ROUNDS, PHASE_SECONDS);
      const std::pair<const char*, std::string> routes[] = {{"GET constant route", "/bench/constant"},
                                                            {"GET /api/device", "/api/device"},
                                                            {"GET /api/jobsummary?job=BENCH1", "/api/jobsummary?job=BENCH1"}};
      std::vector<double> med[3], p99[3], rate[3];
      long errors[3] = {0, 0, 0};
      // Each round runs the three routes in turn, so slow drift of the machine falls on all of
      // them alike.
      for (int round = 0; round < ROUNDS; ++round) {
        for (int r = 0; r < 3; ++r) {
          auto ms = hammer(port, routes[r].second, errors[r]);
          med[r].push_back(quantile(ms, 0.5));
          p99[r].push_back(quantile(ms, 0.99));
          // Successful answers per second of phase, e.g. 30,000 answers in 3 s gives 10,000/s.
          rate[r].push_back(static_cast<double>(ms.size()) / PHASE_SECONDS);
        }
      }
      // Median of the constant route's per-round medians; every ratio divides a route's median of
      // medians by it, so the constant route prints x1.0.
      const double anchor = median(med[0]);
      for (int r = 0; r < 3; ++r)
        std::printf("%-34s median %7.3f ms  p99 %8.3f ms  %8.0f answers/s  errors %ld  x%.1f the constant route\n",
                    routes[r].first, median(med[r]), median(p99[r]), median(rate[r]), errors[r],
                    anchor > 0 ? median(med[r]) / anchor : 0.0);
    }
    svc.stop();
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return rc;
}
