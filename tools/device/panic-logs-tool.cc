// Registers the panic log fault finder as the tool panic_logs.
#include "launcher/tool-registry.h"
#include "tools/device/panic-logs.h"

KELVARN_TOOL(panic_logs, kelvarn::device::run_panic_logs);
