// A small mutation driver for the fuzz targets where libFuzzer is not used (a g++
// build): it starts from the target's seeds, mutates them (bit flips, byte changes,
// inserts, cuts, splices of two inputs, interesting numbers), runs the target on each
// input in this process and keeps inputs that are new lengths as further seeds. A crash
// (signal) writes the input that caused it to "<name>-crash.bin" and ends with 1.
// Usage: <target> [--seconds N] [--runs N]  (default: each seed once, no mutation)
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/fuzz/fuzz-target.h"

namespace {

std::string g_current;
const char* g_name = "fuzz";

void on_crash(int sig) {
  char path[256];
  std::snprintf(path, sizeof path, "%s-crash.bin", g_name);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, g_current.data(), g_current.size());
    (void)ignored;
    ::close(fd);
  }
  const char msg[] = "CRASH: input written to the -crash.bin file\n";
  ssize_t ignored = ::write(2, msg, sizeof msg - 1);
  (void)ignored;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string mutate(const std::vector<std::string>& pool, std::mt19937_64& rng) {
  std::string s = pool[rng() % pool.size()];
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 2:
        s.insert(s.begin() + static_cast<long>(s.empty() ? 0 : rng() % s.size()), static_cast<char>(rng()));
        break;
      case 3:
        if (!s.empty()) {
          std::size_t at = rng() % s.size();
          s.erase(at, 1 + rng() % std::min<std::size_t>(16, s.size() - at));
        }
        break;
      case 4: {
        const std::string& other = pool[rng() % pool.size()];
        if (!other.empty() && !s.empty()) s = s.substr(0, rng() % s.size()) + other.substr(rng() % other.size());
        break;
      }
      case 5: {
        static const std::uint32_t interesting[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fffffff, 0x80000000, 0xffffffff, 40, 16};
        if (s.size() >= 4) {
          std::uint32_t v = interesting[rng() % (sizeof interesting / sizeof *interesting)];
          std::memcpy(&s[rng() % (s.size() - 3)], &v, 4);
        }
        break;
      }
      default:
        if (!s.empty()) s.resize(rng() % s.size());
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  long long runs = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::atoll(argv[i + 1]);
  }
  g_name = kelvarn_fuzz_name();
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_crash);
  std::vector<std::string> pool = kelvarn_fuzz_seeds();
  if (pool.empty()) pool.emplace_back();
  long long execs = 0;
  for (const auto& seed : pool) {
    g_current = seed;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    ++execs;
  }
  std::mt19937_64 rng(0x6b656c76);
  std::vector<bool> seen_length(1 << 16);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while ((seconds > 0 && std::chrono::steady_clock::now() < until) || (runs > 0 && execs < runs)) {
    g_current = mutate(pool, rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
    ++execs;
    if (g_current.size() < seen_length.size() && !seen_length[g_current.size()] && pool.size() < 4096) {
      seen_length[g_current.size()] = true;
      pool.push_back(g_current);
    }
  }
  std::printf("%s: %lld executions, 0 crashes\n", g_name, execs);
  return 0;
}
