# The help assistant: questions answered per second over the whole knowledge base, next
# to a plain lower-case-and-count-shared-words scan over the same entries, in one run.
add_executable(help_bench ${CMAKE_CURRENT_LIST_DIR}/help/help-bench.cc)
target_link_libraries(help_bench PRIVATE kelvarn_help_assistant kelvarn_core kelvarn_warnings)
