# Export speed on a big phone: the export tools on a 200,000-message phone (text only and
# with attachments) next to the sqlite3 program reading the same rows, in one run.
add_executable(exports_bench ${CMAKE_CURRENT_LIST_DIR}/exports/export-bench.cc)
target_link_libraries(exports_bench PRIVATE kelvarn_exports kelvarn_media_direct kelvarn_core kelvarn_warnings)
target_compile_definitions(exports_bench PRIVATE
  KELVARN_EXE="$<TARGET_FILE:Kelvarn>" KELVARN_SIM="$<TARGET_FILE:kelvarn-sim>")
add_dependencies(exports_bench Kelvarn kelvarn-sim)
