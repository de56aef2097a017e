// Registers the device check as the tool device_report.
#include "launcher/tool-registry.h"
#include "tools/device/device-report.h"

KELVARN_TOOL(device_report, kelvarn::device::run_device_report);
