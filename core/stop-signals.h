// Ctrl+C and terminate requests (SIGINT, SIGTERM) for a process that stops cleanly: one
// thread waits for them and every other thread leaves them alone.
#pragma once

#include <signal.h>

namespace kelvarn {

// Blocks both signals in the calling thread, which threads started later inherit, and
// hands one on to that thread should it land elsewhere: libraries start threads of their
// own before main (libirecovery's USB event thread), and those do not block them, so a
// signal the kernel gave one of them would have ended the process on the spot, with no
// chance to stop the service or the running tool. Made once, by the thread that waits.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();  // the earlier handlers and mask again
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for SIGINT or SIGTERM and answers which.
  int wait();

 private:
  sigset_t set_{};
  sigset_t old_mask_{};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace kelvarn
