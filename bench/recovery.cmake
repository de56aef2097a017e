# Fragment search figures: pages per second through the deleted-data search on a
# generated phone's databases, next to `strings -n 12` over the same files.
add_executable(recovery_bench ${CMAKE_CURRENT_SOURCE_DIR}/recovery/fragments-bench.cc)
target_link_libraries(recovery_bench PRIVATE kelvarn_exports kelvarn_media_direct kelvarn_demo_content kelvarn_core kelvarn_warnings)
