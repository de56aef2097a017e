# The outside libraries, each as one imported target named dep::<name>, so a module
# names what it uses and nothing else. All come from Debian 12 packages
# (scripts/deps-debian.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

macro(kelvarn_pkg name)
  pkg_check_modules(KV_${name} REQUIRED IMPORTED_TARGET ${ARGN})
  add_library(dep::${name} ALIAS PkgConfig::KV_${name})
endmacro()

kelvarn_pkg(httplib cpp-httplib)
kelvarn_pkg(sqlite sqlite3)
kelvarn_pkg(plist libplist-2.0)
kelvarn_pkg(ssl openssl)
kelvarn_pkg(pcre2 libpcre2-8)
kelvarn_pkg(utf8proc libutf8proc)
kelvarn_pkg(curl libcurl)
kelvarn_pkg(archive libarchive)
# The code that calls libcurl and libarchive compiles against their headers only, and is
# linked either with the libraries themselves (kelvarn_net_direct: test and benchmark
# programs) or, in the application, with the loader of kelvarn-net.so (launcher/net-functions.h).
add_library(kelvarn_net_headers INTERFACE)
target_include_directories(kelvarn_net_headers INTERFACE
  $<TARGET_PROPERTY:PkgConfig::KV_curl,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:PkgConfig::KV_archive,INTERFACE_INCLUDE_DIRECTORIES>)
add_library(kelvarn_net_direct INTERFACE)
target_link_libraries(kelvarn_net_direct INTERFACE dep::curl dep::archive)
kelvarn_pkg(vips vips-cpp)
kelvarn_pkg(heif libheif)
kelvarn_pkg(av libavformat libavcodec libavutil libswscale libswresample)
kelvarn_pkg(cairo cairo pangocairo)
kelvarn_pkg(secret libsecret-1)
kelvarn_pkg(imobiledevice libimobiledevice-1.0 libusbmuxd-2.0)
kelvarn_pkg(irecovery libirecovery-1.0)
# libirecovery likewise: headers for the code, the library for test programs
# (kelvarn_recovery_direct), kelvarn-recovery.so for the application (launcher/recovery-functions.h).
add_library(kelvarn_recovery_headers INTERFACE)
target_include_directories(kelvarn_recovery_headers INTERFACE
  $<TARGET_PROPERTY:PkgConfig::KV_irecovery,INTERFACE_INCLUDE_DIRECTORIES>)
add_library(kelvarn_recovery_direct INTERFACE)
target_link_libraries(kelvarn_recovery_direct INTERFACE dep::irecovery)
pkg_check_modules(KV_webview IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

find_package(nlohmann_json 3 REQUIRED)
add_library(dep::json ALIAS nlohmann_json::nlohmann_json)
find_package(CLI11 REQUIRED)
add_library(dep::cli11 ALIAS CLI11::CLI11)

if(KELVARN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KELVARN_BENCH)
  find_package(benchmark REQUIRED)
endif()
