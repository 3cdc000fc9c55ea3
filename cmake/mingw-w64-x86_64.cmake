# Cross build for 64-bit Windows with Debian's mingw-w64. The -posix compilers: the win32 thread
# model has no std::thread. The runtime is linked statically, so the .exe needs no DLL of ours.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVAT_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVAT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVAT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVAT_MINGW}-windres)

# The dependencies built by scripts/build-windows-deps.sh; try_compile projects see it too.
if(NOT KORVAT_WINDOWS_DEPS AND DEFINED ENV{KORVAT_WINDOWS_DEPS})
  set(KORVAT_WINDOWS_DEPS $ENV{KORVAT_WINDOWS_DEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVAT_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVAT_MINGW} ${KORVAT_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Vista's API level at least (CreateWaitableTimerExW, SHGetKnownFolderPath); Windows 10 in fact.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

# Tests and test discovery run the .exe under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
