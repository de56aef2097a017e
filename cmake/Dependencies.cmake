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
kelvarn_pkg(vips vips-cpp)
kelvarn_pkg(heif libheif)
kelvarn_pkg(av libavformat libavcodec libavutil libswscale libswresample)
kelvarn_pkg(cairo cairo pangocairo)
kelvarn_pkg(secret libsecret-1)
kelvarn_pkg(imobiledevice libimobiledevice-1.0 libusbmuxd-2.0)
kelvarn_pkg(irecovery libirecovery-1.0)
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
