# The simulated phone on the wire: idevicebackup2 full backup throughput of a big phone
# through kelvarn-sim serve, next to cat of the same files to /dev/null in the same run.
add_executable(wire_bench ${CMAKE_CURRENT_LIST_DIR}/wire/wire-bench.cc)
target_link_libraries(wire_bench PRIVATE kelvarn_core kelvarn_warnings)
target_compile_definitions(wire_bench PRIVATE KELVARN_SIM="$<TARGET_FILE:kelvarn-sim>")
add_dependencies(wire_bench kelvarn-sim)
