#include "core/stop-signals.h"

#include <pthread.h>

#include <atomic>

namespace kelvarn {
namespace {

std::atomic<pthread_t> g_waiter{};

// Runs on a thread that does not block the signal; the waiter blocks it, so there it
// stays pending until wait() takes it.
void hand_on(int sig) { ::pthread_kill(g_waiter.load(), sig); }

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
  g_waiter.store(::pthread_self());
  struct sigaction action {};
  action.sa_handler = hand_on;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &old_int_);
  ::sigaction(SIGTERM, &action, &old_term_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

int StopSignals::wait() {
  int sig = 0;
  while (::sigwait(&set_, &sig) != 0) {
  }
  return sig;
}

}  // namespace kelvarn
