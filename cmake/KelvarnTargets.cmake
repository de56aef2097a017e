# Helpers for declaring our own targets the same way everywhere.

# kelvarn_module(<name> SOURCES ... [DEPS ...])
# A static library of shared code (core helpers, readers, the device interface).
function(kelvarn_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE kelvarn_warnings)
endfunction()

# kelvarn_tool(<name> SOURCES ... [DEPS ...])
# One tool of tool mode. Built as an object library so that its KELVARN_TOOL
# registration is always linked into the executable, and added to the list the
# launcher links.
function(kelvarn_tool name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tool_${name} OBJECT ${M_SOURCES})
  target_include_directories(tool_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tool_${name} PUBLIC kelvarn_launcher_api ${M_DEPS} PRIVATE kelvarn_warnings)
  set_property(GLOBAL APPEND PROPERTY KELVARN_TOOL_TARGETS tool_${name})
endfunction()

# kelvarn_test(<name> SOURCES ... [DEPS ...])
# One GoogleTest program; every test gets its own data folder through KELVARN_HOME
# (set by tests/support before main), never the real home folder.
function(kelvarn_test name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  # Test programs have no media, network or recovery module beside them: they link the
  # media functions and those libraries directly.
  target_link_libraries(${name} PRIVATE kelvarn_test_support ${M_DEPS} GTest::gtest_main GTest::gmock kelvarn_warnings
                        kelvarn_media_direct kelvarn_net_direct kelvarn_recovery_direct)
  add_dependencies(${name} Kelvarn)
  # The paths a test needs (Kelvarn, the checkout, the build folder) are compiled into
  # tests/support; the environment variables of the same names override them.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# A device test program once more, on the USB back-end: libimobiledevice reaching the
# same simulated phones over the wire (tests named usb.<suite>.<test>).
#
# kelvarn_test_on_usb(<name> [NO_PHONE <suite or suite.test> ...])
# NO_PHONE names the tests that reach no phone at all (pure functions, a phone folder
# read directly): on the wire they would only run a second time unchanged, so they are
# left out of this run. A test that talks to a phone in any way belongs in both runs.
function(kelvarn_test_on_usb name)
  cmake_parse_arguments(U "" "" "NO_PHONE" ${ARGN})
  if(NOT KELVARN_USB_TESTS)
    return()
  endif()
  set(filter)
  if(U_NO_PHONE)
    list(TRANSFORM U_NO_PHONE REPLACE "^([^.]+)$" "\\1.*")
    list(JOIN U_NO_PHONE ":" patterns)
    set(filter TEST_FILTER "-${patterns}")
  endif()
  # Labelled "usb" (ctest -L usb / -LE usb); a time-out so a stuck link cannot hold the run.
  gtest_discover_tests(${name} TEST_PREFIX "usb." ${filter} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KELVARN_TEST_BACKEND=usb" LABELS usb TIMEOUT 180)
endfunction()
