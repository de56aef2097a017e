# The Manage session (lists, pages, decrypted originals and previews) and the tool that
# saves a Manage selection.
kelvarn_module(kelvarn_manage
  SOURCES manage-session.cc manage-previews.cc
  DEPS kelvarn_exports kelvarn_backupdata kelvarn_launcher_api kelvarn_core Threads::Threads)

kelvarn_tool(manage_export SOURCES manage-export-tool.cc DEPS kelvarn_manage kelvarn_device)
