// Prints figures for the cloud copy, each next to a reference measured in the same run:
//   (a) the job folder as a pax tar stream into a pipe (read by cat into /dev/null),
//       next to GNU `tar --format=pax -cf -` of the same folder into the same kind of pipe;
//   (b) the upload through the cloud tool to a WebDAV account served by rclone on
//       127.0.0.1, next to `rclone copy` of the same folder to the same account.
// Five interleaved pairs each, medians and the ratio (ours / reference time).
// Usage: cloud_bench [size of the generated backup in MB (1000)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process.h"
#include "tests/cloud/backup-fixture.h"
#include "tests/cloud/loopback-remote.h"
#include "tests/support/test-support.h"
#include "tools/cloud/backup-archive.h"
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using namespace kelvarn;
using Seconds = std::chrono::duration<double>;

using kelvarn::bench::median;

namespace {

double timed(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

void check(int status, const std::string& what, const std::string& output = {}) {
  if (status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", what.c_str(), status, output.c_str());
    std::exit(1);
  }
}

void report(const char* what, const char* ref, std::uint64_t bytes, const std::vector<double>& ours,
            const std::vector<double>& theirs) {
  double a = median(ours), b = median(theirs);
  std::printf("%-34s %8.1f MB/s  (median of %zu, %.2f s)\n", what, bytes / a / 1e6, ours.size(), a);
  std::printf("%-34s %8.1f MB/s  (median of %zu, %.2f s)\n", ref, bytes / b / 1e6, theirs.size(), b);
  std::printf("%-34s %8.2f  (ours / reference time; below 1 is faster)\n\n", "ratio", a / b);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const int runs = 5;
  testing::TempDir dir("cloud-bench");
  const fs::path home = dir / "home";
  const std::string folder = "BENCH_20240301_0900";
  std::printf("Generating a %llu MB backup ...\n", static_cast<unsigned long long>(mb));
  const fs::path job = testing::make_job_backup(home, folder, mb * 1000000);
  const auto members = cloud::archive_members(job);
  const std::uint64_t size = cloud::tar_size(members);
  std::printf("Archive: %llu bytes, %zu members\n\n", static_cast<unsigned long long>(size), members.size());

  // (a)
  std::vector<double> ours, gnu;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(timed([&] {
      ChildOptions opt;
      opt.stdin_pipe = true;
      ChildProcess cat({"sh", "-c", "cat > /dev/null"}, opt);
      auto r = cloud::write_archive(members, [&](const void* d, std::size_t n) {
        return cat.write_input(std::string_view(static_cast<const char*>(d), n));
      });
      cat.close_input();
      check(cat.wait(), "cat");
      check(r.complete ? 0 : 1, "tar stream", r.error);
    }));
    gnu.push_back(timed([&] {
      auto r = run_capture({"sh", "-c", "tar --format=pax -cf - -C \"$0\" \"$1\" | cat > /dev/null",
                            job.parent_path().string(), folder});
      check(r.status, "GNU tar", r.output);
    }));
  }
  report("tar stream into a pipe (ours)", "GNU tar --format=pax -cf -", size, ours, gnu);

  // (b)
  testing::LoopbackRemote remote(dir / "remote");
  std::vector<double> up, copy;
  for (int i = 0; i < runs; ++i) {
    up.push_back(timed([&] {
      ChildOptions opt;
      opt.env = remote.env();
      opt.env["KELVARN_HOME"] = home.string();
      opt.env["BRV_TICKET"] = "0123456789";
      auto r = run_capture({testing::kelvarn_exe().string(), "--run", "cloud", "upload", "--job", "BENCH", "--remote",
                            "shopcloud"},
                           opt);
      check(r.status, "cloud upload", r.output);
    }));
    copy.push_back(timed([&] {
      ChildOptions opt;
      opt.env = remote.env();
      auto r = run_capture({"rclone", "copy", job.string(), "shopcloud:bench/" + std::to_string(i), "-q"}, opt);
      check(r.status, "rclone copy", r.output);
    }));
    fs::remove_all(remote.store() / "bench");
  }
  report("upload to loopback WebDAV (ours)", "rclone copy of the same folder", size, up, copy);
  return 0;
}
