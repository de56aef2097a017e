// The libirecovery functions the application calls (phones in recovery or DFU mode).
// Loaded at start, libirecovery sets up libusb, which scans the USB bus and starts an event
// thread in every process, device-mode children included; in the application it lives in
// a module beside the executable (kelvarn-recovery.so) that the first call opens
// (recovery-loader.cc). Test programs link it directly. The callers include
// <libirecovery.h> as usual.
//
// X(return type, name, (parameters), (arguments)).
#pragma once

#include <libirecovery.h>

#define KELVARN_RECOVERY_FUNCTIONS(X)                                                                             \
  X(irecv_error_t, irecv_close, (irecv_client_t c), (c))                                                          \
  X(irecv_error_t, irecv_devices_get_device_by_client, (irecv_client_t c, irecv_device_t * device), (c, device)) \
  X(const irecv_device_info*, irecv_get_device_info, (irecv_client_t c), (c))                                     \
  X(irecv_error_t, irecv_get_mode, (irecv_client_t c, int* mode), (c, mode))                                      \
  X(irecv_error_t, irecv_open_with_ecid, (irecv_client_t * c, unsigned long long ecid), (c, ecid))                \
  X(irecv_error_t, irecv_reboot, (irecv_client_t c), (c))                                                         \
  X(irecv_error_t, irecv_saveenv, (irecv_client_t c), (c))                                                        \
  X(irecv_error_t, irecv_setenv, (irecv_client_t c, const char* name, const char* value), (c, name, value))       \
  X(const char*, irecv_strerror, (irecv_error_t error), (error))

namespace kelvarn::recovery {

// The module's table: each library function's address, taken inside the module.
struct Functions {
#define KELVARN_RECOVERY_POINTER(ret, name, params, args) ret(*name) params;
  KELVARN_RECOVERY_FUNCTIONS(KELVARN_RECOVERY_POINTER)
#undef KELVARN_RECOVERY_POINTER
};

// The module's entry, with C linkage: returns its table.
inline constexpr const char* MODULE_ENTRY = "kelvarn_recovery_functions";

}  // namespace kelvarn::recovery
