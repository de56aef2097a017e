# Manage speed: opening a 50,000-photo / 500,000-message backup next to sqlite3 reading
# the same rows, thumbnails per second next to ImageMagick, and peak memory while loading.
add_executable(manage_bench ${CMAKE_CURRENT_LIST_DIR}/manage/manage-bench.cc)
target_link_libraries(manage_bench PRIVATE kelvarn_manage kelvarn_media_direct kelvarn_core dep::heif dep::vips kelvarn_warnings)
