# The tools that read or change the connected phone without a backup. Each module's
# logic is a small library (the service and other tools call it in-process); the tool
# itself is the registration file beside it.

kelvarn_module(kelvarn_device_report
  SOURCES device-report.cc
  DEPS kelvarn_device kelvarn_launcher_api kelvarn_core)
# The heading carries the shop's name from the shop profile (tools/report).
target_link_libraries(kelvarn_device_report PUBLIC kelvarn_shop_profile)
kelvarn_tool(device_report SOURCES device-report-tool.cc DEPS kelvarn_device_report)

kelvarn_module(kelvarn_panic_logs
  SOURCES panic-logs.cc
  DEPS kelvarn_device_report dep::cli11)
kelvarn_tool(panic_logs SOURCES panic-logs-tool.cc DEPS kelvarn_panic_logs)

kelvarn_module(kelvarn_security_check
  SOURCES security-check.cc
  DEPS kelvarn_device_report dep::cli11)
kelvarn_tool(security_check SOURCES security-check-tool.cc DEPS kelvarn_security_check)

kelvarn_module(kelvarn_phone_stats
  SOURCES phone-stats.cc
  DEPS kelvarn_device_report dep::sqlite)
kelvarn_tool(phone_stats SOURCES phone-stats-tool.cc DEPS kelvarn_phone_stats)

kelvarn_module(kelvarn_storage_cleanup
  SOURCES storage-cleanup.cc
  DEPS kelvarn_device_report dep::cli11)
kelvarn_tool(storage_cleanup SOURCES storage-cleanup-tool.cc DEPS kelvarn_storage_cleanup)

# Duplicate contacts on the live phone, called in-process by the service.
kelvarn_module(kelvarn_duplicate_contacts
  SOURCES duplicate-contacts.cc
  DEPS kelvarn_device kelvarn_core dep::utf8proc)

kelvarn_module(kelvarn_export_photos
  SOURCES export-photos.cc
  DEPS kelvarn_device_report dep::cli11)
kelvarn_tool(export_photos SOURCES export-photos-tool.cc DEPS kelvarn_export_photos)
