# The customer report: time to write a two-page report next to Poppler's pdftoppm
# rendering the same file, in one run.
add_executable(report_bench ${CMAKE_CURRENT_LIST_DIR}/report/report-bench.cc)
target_link_libraries(report_bench PRIVATE kelvarn_report_document kelvarn_recovery_direct kelvarn_core kelvarn_warnings)
