# Restore to iPhone (restore_phone) and System repair (system_repair), with the firmware
# catalogue and download they need and the pass-through runner both share.
kelvarn_module(kelvarn_pass_through
  SOURCES pass-through.cc
  DEPS kelvarn_launcher_api kelvarn_core)
kelvarn_module(kelvarn_firmware
  SOURCES firmware.cc
  DEPS kelvarn_launcher_api kelvarn_core kelvarn_net_headers dep::ssl)

kelvarn_tool(restore_phone SOURCES restore-phone.cc
  DEPS kelvarn_device_report kelvarn_exports kelvarn_pass_through kelvarn_core dep::cli11)
kelvarn_tool(system_repair SOURCES system-repair.cc
  DEPS kelvarn_device_report kelvarn_firmware kelvarn_pass_through kelvarn_core dep::cli11)
