# The full backup's throughput on the demo phone next to tar piped into openssl enc of the
# same phone files, in interleaved runs.
add_executable(backup_phone_bench ${CMAKE_CURRENT_LIST_DIR}/backup-tools/backup-phone-bench.cc)
target_link_libraries(backup_phone_bench PRIVATE kelvarn_core kelvarn_warnings)
target_compile_definitions(backup_phone_bench PRIVATE
  KELVARN_EXE="$<TARGET_FILE:Kelvarn>" KELVARN_SIM="$<TARGET_FILE:kelvarn-sim>")
add_dependencies(backup_phone_bench Kelvarn kelvarn-sim)
