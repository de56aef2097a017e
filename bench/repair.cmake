# System repair's iOS download from a loopback HTTPS server next to curl -o of the same
# file, and its SHA-256 check next to sha256sum, in the same run.
add_executable(repair_bench ${CMAKE_CURRENT_LIST_DIR}/repair/repair-bench.cc)
target_link_libraries(repair_bench PRIVATE kelvarn_firmware kelvarn_net_direct kelvarn_core kelvarn_warnings)
target_compile_definitions(repair_bench PRIVATE KELVARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
