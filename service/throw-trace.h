// Where an exception was thrown from. The error log runs after the stack has unwound, so
// the call trace has to be taken at the throw itself: while a thread has tracing switched
// on (the service does so for the length of one request), every throw records its return
// addresses, and the error log turns the last record into function names and lines.
#pragma once

#include <string>

namespace kelvarn::service {

// Switches recording on or off for the calling thread.
void trace_throws(bool on);

// The call trace of the calling thread's most recent recorded throw, one frame a line
// ("  #3 kelvarn::service::f() at service/x.cc:42"); empty when there is none.
[[nodiscard]] std::string last_throw_trace();

}  // namespace kelvarn::service
