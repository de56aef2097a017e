// Registers the security check as the tool security_check.
#include "launcher/tool-registry.h"
#include "tools/device/security-check.h"

KELVARN_TOOL(security_check, kelvarn::device::run_security_check);
