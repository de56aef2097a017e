// Registers the camera-roll export as the tool export_photos.
#include "launcher/tool-registry.h"
#include "tools/device/export-photos.h"

KELVARN_TOOL(export_photos, kelvarn::device::run_export_photos);
