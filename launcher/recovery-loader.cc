// The application's way to libirecovery: functions with the library's own names, each
// calling through the table of kelvarn-recovery.so beside the executable, which the first
// call opens (see recovery-functions.h). The executable does not export them (see
// net-loader.cc).
#include "launcher/recovery-functions.h"

#include "launcher/module-loader.h"

namespace {

const kelvarn::recovery::Functions& table() {
  static const auto* functions = static_cast<const kelvarn::recovery::Functions*>(
      kelvarn::require_module("kelvarn-recovery.so", kelvarn::recovery::MODULE_ENTRY,
                              "Phones in recovery mode cannot be reached on this computer"));
  return *functions;
}

}  // namespace

extern "C" {
#define KELVARN_RECOVERY_FORWARD(ret, name, params, args) \
  ret name params { return table().name args; }
KELVARN_RECOVERY_FUNCTIONS(KELVARN_RECOVERY_FORWARD)
#undef KELVARN_RECOVERY_FORWARD
}
