# Backup reader figures: decryption throughput against the openssl command, peak memory
# of a large entry, and the cost of the real-count password derivation.
add_executable(backupdata_bench ${CMAKE_CURRENT_SOURCE_DIR}/backupdata/backup-bench.cc)
target_link_libraries(backupdata_bench PRIVATE kelvarn_backupdata kelvarn_warnings)
