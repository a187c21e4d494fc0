# Builds dedupe.exe for 64-bit Windows with MinGW-w64 and runs everything
# that CMake and CTest would execute (the tests, their discovery) under Wine:
#
#   cmake -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake
#
# Needs g++-mingw-w64-x86-64-posix and wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the default one has no std::mutex, which the test
# framework needs.
set(DEDUPE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DEDUPE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEDUPE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DEDUPE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DEDUPE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and the thread library linked in: dedupe.exe runs
# on its own, with no MinGW DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine. Its prefix (its C: drive and registry) lives in the build tree, so
# the build never touches the caller's own ~/.wine, and it must be an
# absolute path that the caller owns. A project nested in a try_compile gets
# this file again with its own binary folder; it runs nothing, so the prefix
# name matters only to the main build.
find_program(DEDUPE_WINE NAMES wine64 wine
             PATHS /usr/lib/wine /usr/lib64/wine /opt/wine-stable/bin
             NO_CMAKE_FIND_ROOT_PATH)
find_program(DEDUPE_WINESERVER NAMES wineserver64 wineserver
             PATHS /usr/lib/wine /usr/lib64/wine /opt/wine-stable/bin
             NO_CMAKE_FIND_ROOT_PATH)
if(DEDUPE_WINE AND DEDUPE_WINESERVER)
  set(DEDUPE_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH
      "Wine prefix in which the Windows tests run (absolute, owned by the caller)")
  # WINEDEBUG=-all keeps Wine's own diagnostics out of the tests' output;
  # with its crash debugger off, a crashing test fails instead of now and
  # then exiting 0.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env "WINEPREFIX=${DEDUPE_WINEPREFIX}" WINEDEBUG=-all
      WINEDLLOVERRIDES=winedbg.exe=d "DEDUPE_WINE=${DEDUPE_WINE}"
      "DEDUPE_WINESERVER=${DEDUPE_WINESERVER}"
      /bin/sh ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh)
endif()
