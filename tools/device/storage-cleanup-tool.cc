// Registers app removal and log clean-up as the tool storage_cleanup.
#include "launcher/tool-registry.h"
#include "tools/device/storage-cleanup.h"

KELVARN_TOOL(storage_cleanup, kelvarn::device::run_storage_cleanup);
