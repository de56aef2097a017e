// A stop signal that the kernel gives to a thread which does not block it (as libraries'
// own threads started before main do) reaches the waiting thread and does not end the
// process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/stop-signals.h"

namespace kelvarn {
namespace {

TEST(StopSignals, ASignalLandingOnAnotherThreadIsHandedToTheWaiter) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::atomic<bool> ready{false}, done{false};
    // Started before the signals are taken, with both open: the only thread that can take
    // a signal sent to the process while the waiter is busy elsewhere.
    std::thread library([&] {
      sigset_t open;
      sigemptyset(&open);
      sigaddset(&open, SIGINT);
      sigaddset(&open, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &open, nullptr);
      ready = true;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!ready) std::this_thread::yield();
    {
      StopSignals stop;
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // delivered before the wait
      EXPECT_EQ(stop.wait(), sig);
    }
    done = true;
    library.join();
  }
}

}  // namespace
}  // namespace kelvarn
