# The media functions (libvips, FFmpeg): built as the module beside the application
# (kelvarn-media.so, opened by launcher/media-loader.cc) and, for test and benchmark
# programs, as object files linked straight in (kelvarn_media_direct). Whoever links the
# exporters or Manage links one of the two; object files, so that link order never drops
# them.
set(media_sources media-pictures.cc media-audio.cc media-module.cc)
add_library(kelvarn_media_module MODULE ${media_sources})
target_include_directories(kelvarn_media_module PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(kelvarn_media_module PRIVATE dep::vips dep::heif dep::av kelvarn_warnings)
set_target_properties(kelvarn_media_module PROPERTIES PREFIX "" OUTPUT_NAME kelvarn-media
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR} CXX_VISIBILITY_PRESET hidden)
add_library(kelvarn_media_direct OBJECT media-direct.cc ${media_sources})
target_include_directories(kelvarn_media_direct PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelvarn_media_direct PUBLIC dep::vips dep::heif dep::av PRIVATE kelvarn_warnings)

# The exporters: readers of the phone's contacts, messages and WhatsApp databases, their
# page and CSV writers, the backup discovery they share, and the three export tools.
find_package(ZLIB REQUIRED)
kelvarn_module(kelvarn_exports
  SOURCES
    export-text.cc csv-writer.cc sqlite-read.cc attributed-body.cc export-page-style.cc
    contacts-export.cc messages-export.cc whatsapp-export.cc backup-discovery.cc
    more-data-common.cc note-body.cc notes-reader.cc app-readers.cc load-all.cc audio-convert.cc more-data-export.cc
    deleted-data.cc sqlite-fragments.cc older-backups.cc
  DEPS kelvarn_backupdata kelvarn_launcher_api kelvarn_core dep::sqlite dep::utf8proc dep::cli11 dep::json ZLIB::ZLIB)

kelvarn_tool(export_contacts SOURCES contacts-export-tool.cc DEPS kelvarn_exports)
kelvarn_tool(export_messages SOURCES messages-export-tool.cc DEPS kelvarn_exports)
kelvarn_tool(export_whatsapp SOURCES whatsapp-export-tool.cc DEPS kelvarn_exports)
