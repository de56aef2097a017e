// Splitting one loop over several threads, for the reads that open a large backup: each
// thread takes one contiguous share of the items, so results put in place by index come
// out in the same order as from a plain loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace kelvarn {

// The threads one loop may use: the cores, never more than eight.
inline std::size_t worker_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

// How many threads a loop of `count` items uses when each should get at least
// `min_share` items: one for small loops, never more than worker_count().
inline std::size_t share_count(std::size_t count, std::size_t min_share) {
  return std::clamp<std::size_t>(count / std::max<std::size_t>(min_share, 1), 1, worker_count());
}

// Calls `work(share, from, to)` for `shares` contiguous shares of [0, count), share 0 on
// the calling thread. The first exception thrown by any share is rethrown once all have
// ended.
template <typename Work>
void for_each_share(std::size_t count, std::size_t shares, Work&& work) {
  shares = std::max<std::size_t>(shares, 1);
  std::vector<std::exception_ptr> failed(shares);
  auto run = [&](std::size_t share) {
    try {
      work(share, count * share / shares, count * (share + 1) / shares);
    } catch (...) {
      failed[share] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(shares - 1);
  for (std::size_t share = 1; share < shares; ++share) threads.emplace_back(run, share);
  run(0);
  for (auto& t : threads) t.join();
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
}

// Calls `work(i)` for every i in [0, count) on `threads` threads, each taking the next
// index when it is done with one: for items of very different sizes. Exceptions as above;
// once one was thrown, no further items are started.
template <typename Work>
void for_each_index(std::size_t count, std::size_t threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failing{false};
  for_each_share(threads, threads, [&](std::size_t, std::size_t, std::size_t) {
    for (std::size_t i; !failing && (i = next++) < count;) {
      try {
        work(i);
      } catch (...) {
        failing = true;
        throw;
      }
    }
  });
}

}  // namespace kelvarn
