// Registers the phone statistics as the tool phone_stats.
#include "launcher/tool-registry.h"
#include "tools/device/phone-stats.h"

KELVARN_TOOL(phone_stats, kelvarn::device::run_phone_stats);
