// kelvarn-recovery.so: libirecovery behind one table (see recovery-functions.h).
#include "launcher/recovery-functions.h"

namespace {

// Filled in the member order of Functions, since both expand the same KELVARN_RECOVERY_FUNCTIONS
// list.
const kelvarn::recovery::Functions TABLE = {
#define KELVARN_RECOVERY_ADDRESS(ret, name, params, args) &::name,
    KELVARN_RECOVERY_FUNCTIONS(KELVARN_RECOVERY_ADDRESS)
#undef KELVARN_RECOVERY_ADDRESS
};

}  // namespace

// Named exactly as MODULE_ENTRY, the string the loader finds it by.
extern "C" __attribute__((visibility("default"))) const kelvarn::recovery::Functions* kelvarn_recovery_functions() {
  return &TABLE;
}
