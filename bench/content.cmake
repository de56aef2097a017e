# How long writing a big demo phone takes and how big it is, next to cp -a of the result.
add_executable(content_bench content/content-bench.cc)
target_link_libraries(content_bench PRIVATE kelvarn_demo_content kelvarn_core kelvarn_warnings)
