// A stand-in tool that prints `rate` lines a second for `seconds` seconds, in 10 ms
// batches, like a backup listing every file it copies.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  const long rate = argc > 1 ? std::atol(argv[1]) : 10000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const long per_batch = rate / 100;
  const auto start = std::chrono::steady_clock::now();
  long n = 0;
  for (long batch = 0; batch < static_cast<long>(seconds * 100); ++batch) {
    for (long i = 0; i < per_batch; ++i, ++n)
      std::printf("Copying file %ld: MediaDomain/Media/DCIM/100APPLE/IMG_%06ld.HEIC (2.41 MB)\n", n, n);
    std::fflush(stdout);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (batch + 1)));
  }
  return 0;
}
