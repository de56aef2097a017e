// Our own __cxa_throw: while the calling thread has tracing on, it records the return
// addresses of the throw site before handing over to the C++ runtime's own. Kept apart
// from <cxxabi.h>, whose declaration of the same function would clash with this one.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

#include "service/throw-record.h"

namespace kelvarn::service {

thread_local ThrowRecord throw_record;

}  // namespace kelvarn::service

namespace {

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow runtime_throw() {
  static const auto real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  auto& rec = kelvarn::service::throw_record;
  if (rec.on) rec.count = backtrace(rec.frames.data(), static_cast<int>(rec.frames.size()));
  CxaThrow real = runtime_throw();
  if (!real) std::abort();
  real(object, type, destroy);
  std::abort();  // the runtime's __cxa_throw does not return
}
