// Prints how long writing the demo phone's content takes for a big phone (by default
// 20,000 photos and 200,000 messages in 2,000 chats) and how big it is, next to
// `cp -a` of the written folder (the same files and bytes written again, read from the
// page cache: a floor for any writer of this content). Three interleaved runs, medians and
// the ratio.
// Usage: content_bench [photos] [messages] [chats] [contacts] [folder to keep]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/process.h"
#include "phonesim/demo-phone/demo-content.h"
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kelvarn::bench::median;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  kelvarn::demo::DemoSize size;
  size.photos = argc > 1 ? std::atoi(argv[1]) : 20000;
  size.messages = argc > 2 ? std::atoi(argv[2]) : 200000;
  size.chats = argc > 3 ? std::atoi(argv[3]) : 2000;
  size.contacts = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int runs = 3;
  const bool keep = argc > 5;
  const fs::path dir = keep ? fs::path(argv[5]) : fs::temp_directory_path() / "kelvarn-content-bench";
  const fs::path copy = dir.string() + ".cp";
  fs::remove_all(dir);
  fs::remove_all(copy);
  std::printf("Writing a demo phone: %d photos, %d messages in %d chats, %d contacts; %d interleaved runs\n",
              size.photos, size.messages, size.chats, size.contacts, runs);
  std::vector<double> ours, cps;
  auto write = [&] {
    fs::remove_all(dir);
    const auto t0 = Clock::now();
    kelvarn::demo::write_demo_content(dir, size);
    ours.push_back(seconds_since(t0));
  };
  auto cp = [&] {
    fs::remove_all(copy);
    const auto t0 = Clock::now();
    kelvarn::RunResult r = kelvarn::run_capture({"cp", "-a", dir.string(), copy.string()});
    cps.push_back(seconds_since(t0));
    if (r.status != 0) {
      std::fprintf(stderr, "cp -a failed: %s\n", r.output.c_str());
      std::exit(1);
    }
    fs::remove_all(copy);
  };
  for (int run = 0; run < runs; ++run) {
    // On odd runs the copy of the previous run's folder goes first.
    if (run % 2) {
      cp();
      write();
    } else {
      write();
      cp();
    }
    std::printf("run %d: write %.2f s, cp -a %.2f s\n", run + 1, ours.back(), cps.back());
  }
  std::uintmax_t total = 0, files = 0;
  std::map<std::string, std::uintmax_t> by_top;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    total += e.file_size();
    const fs::path rel = fs::relative(e.path(), dir);
    auto it = rel.begin();
    std::string top = it->string();
    if (++it != rel.end() && top == "domains") {
      top += '/';
      top += it->string();
    }
    by_top[top] += e.file_size();
  }
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("Files     : %ju\n", files);
  std::printf("Size      : %.1f MB\n", mb);
  for (const auto& [k, v] : by_top) std::printf("  %-60s %10.1f MB\n", k.c_str(), static_cast<double>(v) / 1e6);
  std::printf("write_demo_content : median %7.2f s  %7.1f MB/s\n", median(ours), mb / median(ours));
  std::printf("cp -a of the result: median %7.2f s  %7.1f MB/s\n", median(cps), mb / median(cps));
  std::printf("ratio write / cp -a time: %.1f\n", median(ours) / median(cps));
  if (!keep) fs::remove_all(dir);
  return 0;
}
