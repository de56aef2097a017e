# How long writing a big demo phone takes, and how big it is.
add_executable(content_bench content/content-bench.cc)
target_link_libraries(content_bench PRIVATE kelvarn_demo_content kelvarn_warnings)
