# Task polling under load: GET /api/task/{id} latency with 50 pollers while a tool writes
# 10,000 lines a second, next to a constant route on the same server.
add_executable(bench_service_line_writer ${CMAKE_CURRENT_LIST_DIR}/service/line-writer.cc)
target_link_libraries(bench_service_line_writer PRIVATE kelvarn_warnings)

add_executable(bench_service_task_poll ${CMAKE_CURRENT_LIST_DIR}/service/task-poll.cc)
target_link_libraries(bench_service_task_poll PRIVATE kelvarn_service kelvarn_media_direct kelvarn_net_direct kelvarn_recovery_direct kelvarn_warnings)
target_compile_definitions(bench_service_task_poll PRIVATE
  KELVARN_LINE_WRITER="$<TARGET_FILE:bench_service_line_writer>")
add_dependencies(bench_service_task_poll bench_service_line_writer)

# The device and job-summary polls under 20 pollers, next to a constant route.
add_executable(bench_service_route_poll ${CMAKE_CURRENT_LIST_DIR}/service/route-poll.cc)
target_link_libraries(bench_service_route_poll PRIVATE kelvarn_service kelvarn_device kelvarn_media_direct kelvarn_net_direct kelvarn_recovery_direct kelvarn_warnings)
