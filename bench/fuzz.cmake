# Fuzz targets, one per parser of outside input, each with the mutation driver (a plain
# g++ build). bench/fuzz/run-fuzz runs each for ten minutes; the tests run each over its
# seeds and a short burst only.
foreach(target keybag plist file_record attributed_body json_body)
  string(TOUPPER ${target} upper)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz-driver.cc ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz-targets.cc)
  target_compile_definitions(fuzz_${target} PRIVATE KELVARN_FUZZ_${upper}=1)
  target_include_directories(fuzz_${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${target} PRIVATE kelvarn_backupdata kelvarn_exports kelvarn_media_direct kelvarn_warnings)
  if(target STREQUAL "json_body")
    target_link_libraries(fuzz_${target} PRIVATE kelvarn_service)
  endif()
endforeach()
