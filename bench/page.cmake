# The Manage view in Chromium on a big backup (bench/page/manage-bench.js, run by hand
# with node): this writes the backup it opens - 50,000 photos and one chat of 250,000
# messages - in seconds, as the generated phones would take far longer.
add_executable(page_manage_fixture ${CMAKE_CURRENT_LIST_DIR}/page/manage-fixture.cc)
target_link_libraries(page_manage_fixture PRIVATE kelvarn_backupdata kelvarn_core dep::vips kelvarn_warnings)
