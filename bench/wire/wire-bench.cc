// Prints the throughput of an idevicebackup2 full backup of a big simulated phone through
// kelvarn-sim serve (usbmux, lockdown, TLS and mobilebackup2 on our side; Debian's
// libimobiledevice on the other), next to cat of the same files to /dev/null, in
// interleaved runs of the same process. A real USB 2 link manages about 40 MB/s.
//
//   wire_bench [--mb N (2048)] [--runs N (3)] [--work DIR]
//
// The backup figure includes the phone's own work: its backup agent writes the backup
// (catalogue and stored files) before sending it, as a phone reads its flash.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using namespace kelvarn;
using Clock = std::chrono::steady_clock;

using kelvarn::bench::median;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool answers(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Incompressible bytes, written once and reused by later runs of the benchmark.
void write_big_files(const fs::path& dir, std::uint64_t total, int count) {
  fs::create_directories(dir);
  std::mt19937_64 rng(2048);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t each = total / static_cast<std::uint64_t>(count);
  for (int i = 0; i < count; ++i) {
    std::ofstream out(dir / ("video-" + std::to_string(i) + ".MOV"), std::ios::binary);
    for (std::uint64_t done = 0; done < each; done += sizeof(std::uint64_t) * block.size()) {
      for (auto& w : block) w = rng();
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(each - done, sizeof(std::uint64_t) * block.size()));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 2048;
  int runs = 3;
  fs::path work = fs::temp_directory_path() / "kelvarn-wire-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::stoull(argv[i + 1]);
    else if (a == "--runs") runs = std::stoi(argv[i + 1]);
    else if (a == "--work") work = argv[i + 1];
  }
  fs::path phones = work / "phones";
  fs::path phone = phones / "big";
  fs::path big = phone / "media" / "DCIM" / "100APPLE";
  std::uint64_t total = mb << 20;
  std::uint64_t have = 0;
  std::error_code ec;
  if (fs::is_directory(big, ec))
    for (const auto& e : fs::directory_iterator(big)) have += e.file_size();
  if (have != total) {
    std::cout << "Making a phone with " << mb << " MB of camera roll in " << phone << "..." << std::endl;
    fs::remove_all(phones, ec);
    RunResult made = run_capture({KELVARN_SIM, "make", phone.string(), "--values-only"});
    if (made.status != 0) {
      std::cerr << made.output;
      return 1;
    }
    write_big_files(big, total, 32);
  }
  std::vector<std::string> cat{"cat"};
  for (const auto& e : fs::directory_iterator(big)) cat.push_back(e.path().string());

  fs::path socket = work / "usbmuxd";
  ChildProcess daemon({KELVARN_SIM, "serve", phones.string(), "--socket", socket.string(), "--log", (work / "serve.log").string()});
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (!answers(socket)) {
    if (Clock::now() > deadline || daemon.poll()) {
      std::cerr << "kelvarn-sim serve did not start\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ChildOptions on_wire;
  on_wire.env = {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + socket.string()}, {"KELVARN_SIM_PHONES", std::nullopt}};
  ChildOptions to_null;
  std::vector<double> cat_s, wire_s;
  double megabytes = static_cast<double>(total) / 1e6;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    std::vector<std::string> cat_cmd{"sh", "-c", "cat \"$@\" > /dev/null", "cat"};
    cat_cmd.insert(cat_cmd.end(), cat.begin() + 1, cat.end());
    RunResult c = run_capture(cat_cmd, to_null);
    cat_s.push_back(seconds_since(t));
    fs::path out = work / "backup";
    fs::remove_all(out, ec);
    fs::create_directories(out);
    t = Clock::now();
    RunResult b = run_capture({"idevicebackup2", "backup", "--full", out.string()}, on_wire);
    wire_s.push_back(seconds_since(t));
    if (c.status != 0 || b.status != 0 || b.output.find("Backup Successful.") == std::string::npos) {
      std::cerr << "run failed:\n" << c.output << b.output.substr(b.output.size() > 2000 ? b.output.size() - 2000 : 0) << "\n";
      return 1;
    }
    std::printf("run %d: cat %.2f s (%.0f MB/s), idevicebackup2 over the wire %.2f s (%.0f MB/s)\n", r + 1, cat_s.back(),
                megabytes / cat_s.back(), wire_s.back(), megabytes / wire_s.back());
    fs::remove_all(out, ec);
  }
  double mc = median(cat_s), mw = median(wire_s);
  std::printf("\n%.0f MB, median of %d runs:\n", megabytes, runs);
  std::printf("  cat to /dev/null                 %8.0f MB/s\n", megabytes / mc);
  std::printf("  idevicebackup2 --full, wire      %8.0f MB/s   (%.1fx the time of cat; USB 2 is about 40 MB/s)\n",
              megabytes / mw, mw / mc);
  daemon.terminate();
  daemon.wait();
  return 0;
}
