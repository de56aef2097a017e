# Cloud copy figures: the tar stream into a pipe against GNU tar, and the upload to a
# loopback WebDAV account against `rclone copy` of the same folder.
if(TARGET kelvarn_test_support)
  add_executable(cloud_bench ${CMAKE_CURRENT_SOURCE_DIR}/cloud/cloud-bench.cc
    ${PROJECT_SOURCE_DIR}/tests/cloud/backup-fixture.cc ${PROJECT_SOURCE_DIR}/tests/cloud/loopback-remote.cc)
  target_link_libraries(cloud_bench PRIVATE kelvarn_test_support kelvarn_cloud_copy kelvarn_net_direct kelvarn_launcher_api
    GTest::gtest kelvarn_warnings)
  add_dependencies(cloud_bench Kelvarn)
endif()
