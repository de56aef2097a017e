# The exporters: readers of the phone's contacts, messages and WhatsApp databases, their
# page and CSV writers, the backup discovery they share, and the three export tools.
find_package(ZLIB REQUIRED)
kelvarn_module(kelvarn_exports
  SOURCES
    export-text.cc csv-writer.cc sqlite-read.cc attributed-body.cc export-page-style.cc
    contacts-export.cc messages-export.cc whatsapp-export.cc backup-discovery.cc
    more-data-common.cc note-body.cc notes-reader.cc app-readers.cc load-all.cc audio-convert.cc more-data-export.cc
    deleted-data.cc sqlite-fragments.cc older-backups.cc
  DEPS kelvarn_backupdata kelvarn_launcher_api kelvarn_core dep::sqlite dep::utf8proc dep::cli11 dep::json dep::av ZLIB::ZLIB)

kelvarn_tool(export_contacts SOURCES contacts-export-tool.cc DEPS kelvarn_exports)
kelvarn_tool(export_messages SOURCES messages-export-tool.cc DEPS kelvarn_exports)
kelvarn_tool(export_whatsapp SOURCES whatsapp-export-tool.cc DEPS kelvarn_exports)
