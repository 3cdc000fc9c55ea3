# The libraries of the Windows build, all static, from scripts/build-windows-deps.sh's folder.
if(NOT KORVAT_WINDOWS_DEPS OR NOT EXISTS "${KORVAT_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "KORVAT_WINDOWS_DEPS must name the folder scripts/build-windows-deps.sh printed")
endif()
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
set(KORVAT_DEPS_LIB ${KORVAT_WINDOWS_DEPS}/lib)

add_library(korvat_windows_deps INTERFACE)
# The header-only libraries sit in a folder of their own: no Linux system header is on the path.
target_include_directories(korvat_windows_deps SYSTEM INTERFACE
  ${KORVAT_WINDOWS_DEPS}/headers ${KORVAT_WINDOWS_DEPS}/include)
target_compile_definitions(korvat_windows_deps INTERFACE FMT_HEADER_ONLY CURL_STATICLIB ZIP_STATIC)
target_link_libraries(korvat_windows_deps INTERFACE
  ${KORVAT_DEPS_LIB}/libcurl.a ${KORVAT_DEPS_LIB}/libzip.a ${KORVAT_DEPS_LIB}/libzstd.a
  ${KORVAT_DEPS_LIB}/libz.a Threads::Threads
  ws2_32 crypt32 secur32 bcrypt wintrust shell32 ole32 winmm advapi32 iphlpapi normaliz)

add_library(korvat_mimalloc INTERFACE)
target_link_libraries(korvat_mimalloc INTERFACE ${KORVAT_DEPS_LIB}/libmimalloc-static.a psapi advapi32 bcrypt)

# GoogleTest built from Debian's sources.
set(GTest_DIR ${KORVAT_DEPS_LIB}/cmake/GTest)
