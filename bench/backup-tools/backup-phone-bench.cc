// Prints the throughput of an encrypted full backup (backup_phone, the whole tool: device
// check, space check, the phone's backup agent, the password proof) of the demo phone with
// 2,000 photos, next to `tar -cf - | openssl enc -aes-256-cbc` of the same phone files into
// a file on the same disk: interleaved runs, medians and the throughput ratio, whose goal
// is at least 0.5. The copy phase alone (from the phone's first progress line to its
// "Backup Successful") is shown too: the tool's fixed costs (device and space checks, the
// password proofs at the phone's own derivation count) do not grow with the phone.
//
//   backup_phone_bench [--photos N (2000)] [--runs N (5)] [--work DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/json-io.h"
#include "core/process.h"
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using namespace kelvarn;
using Clock = std::chrono::steady_clock;

using kelvarn::bench::median;

namespace {

double timed(const std::vector<std::string>& argv, const ChildOptions& options, const std::string& what) {
  auto t = Clock::now();
  RunResult r = run_capture(argv, options);
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  if (r.status != 0) {
    std::cerr << what << " failed (" << r.status << "):\n" << r.output << std::endl;
    std::exit(1);
  }
  return s;
}

std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 2000, runs = 5;
  fs::path work = fs::temp_directory_path() / "kelvarn-backup-bench";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photos = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else {
      std::cerr << "usage: backup_phone_bench [--photos N] [--runs N] [--work DIR]" << std::endl;
      return 2;
    }
  }
  fs::path phones = work / ("phones-" + std::to_string(photos)), phone = phones / "p", home = work / "home";
  if (!fs::exists(phone / "device.json"))
    timed({KELVARN_SIM, "make", phone.string(), "--photos", std::to_string(photos)}, {}, "kelvarn-sim make");
  ChildOptions env;
  env.env = {{"KELVARN_HOME", home.string()},
             {"KELVARN_SIM_PHONES", phones.string()},
             {"BRV_TICKET", "0123456789"},
             {"BRV_BACKUP_PASSWORD", "bench-password"},
             {"KELVARN_DRIVE_DIRS", (work / "no-drives").string()}};
  const std::uintmax_t bytes = folder_bytes(phone);
  const double mb = static_cast<double>(bytes) / 1e6;
  fs::path anchor_out = work / "anchor.tar.enc";
  const std::string anchor_script =
      "tar -cf - -C \"$0\" . | openssl enc -aes-256-cbc "
      "-K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f "
      "-iv 000102030405060708090a0b0c0d0e0f -out \"$1\" && sync -f \"$1\"";

  std::vector<double> copies;
  auto backup = [&] {
    fs::remove_all(home / "backups");
    auto t0 = Clock::now();
    std::optional<Clock::time_point> copy_start, copy_end;
    std::string output, pending;
    ChildProcess child({KELVARN_EXE, "--run", "backup_phone", "--job", "BENCH"}, env);
    while (auto piece = child.read_some()) {
      output += *piece;
      pending += *piece;
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!copy_start && l.find("%") != std::string::npos && l.find("Finished") != std::string::npos)
          copy_start = Clock::now();
        if (l.find("Backup Successful") != std::string::npos) copy_end = Clock::now();
      }
    }
    int status = child.wait();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (status != 0 || !copy_start || !copy_end) {
      std::cerr << "backup_phone failed (" << status << "):\n" << output << std::endl;
      std::exit(1);
    }
    copies.push_back(std::chrono::duration<double>(*copy_end - *copy_start).count());
    // The figure only counts when the tool made what it claims: an encrypted, proven backup.
    bool ok = false;
    for (const auto& e : fs::directory_iterator(home / "backups")) {
      fs::path record = e.path() / "backup.json";
      if (!fs::exists(record)) continue;
      Json j = read_json_file(record);
      ok = j.value("encrypted", false) && j.value("password_verified", false);
    }
    if (!ok) {
      std::cerr << "backup_phone left no encrypted, verified backup.json" << std::endl;
      std::exit(1);
    }
    return s;
  };
  auto anchor = [&] {
    fs::remove(anchor_out);
    return timed({"sh", "-c", anchor_script, phone.string(), anchor_out.string()}, {}, "tar | openssl enc");
  };

  (void)anchor();  // both read the phone from the page cache from here on
  std::vector<double> ours, refs, ratios;
  for (int run = 0; run < runs; ++run) {
    double a = 0, r = 0;
    if (run % 2) {
      r = anchor();
      a = backup();
    } else {
      a = backup();
      r = anchor();
    }
    ours.push_back(a);
    refs.push_back(r);
    ratios.push_back(r / a);  // throughput of ours over the anchor's
  }
  std::printf("Full encrypted backup of a phone with %d photos (%.1f MB of phone files), %d interleaved runs\n",
              photos, mb, runs);
  std::printf("  backup_phone                     median %6.2f s  %7.1f MB/s\n", median(ours), mb / median(ours));
  std::printf("  its copy phase alone              median %6.2f s  %7.1f MB/s\n", median(copies),
              mb / median(copies));
  std::printf("  tar | openssl enc (same files)   median %6.2f s  %7.1f MB/s\n", median(refs), mb / median(refs));
  std::printf("  median throughput ratio backup/anchor %.2f (goal: at least 0.5)\n", median(ratios));
  fs::remove(anchor_out);
  fs::remove_all(home / "backups");
  return 0;
}
