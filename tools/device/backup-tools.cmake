# The backup commands of the device command line (backup2, with the simulated phone's
# backup agent) and the tools backup_phone and backup_password.
kelvarn_module(kelvarn_backup2
  SOURCES backup2-cli.cc usb-backup2.cc
  DEPS kelvarn_device kelvarn_phonesim_backup kelvarn_backupdata kelvarn_core dep::imobiledevice dep::plist dep::sqlite)
# The device command line's group table names backup2.
target_link_libraries(kelvarn_device PUBLIC kelvarn_backup2)

kelvarn_tool(backup_phone SOURCES backup-phone.cc DEPS kelvarn_device_report kelvarn_backupdata kelvarn_cloud_copy kelvarn_core dep::cli11)
kelvarn_tool(backup_password SOURCES backup-password.cc DEPS kelvarn_core dep::cli11)
