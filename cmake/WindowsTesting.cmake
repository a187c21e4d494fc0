# GoogleTest and Wine for the Windows build (see mingw-w64-x86_64.cmake).
#
# No GoogleTest is installed for the cross compiler, so it is built here from
# the sources Debian's googletest package ships, under the target names
# find_package(GTest) gives on Linux.
set(DEDUPE_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH
    "GoogleTest sources for the Windows build (Debian: apt-get install googletest)")
if(NOT EXISTS ${DEDUPE_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${DEDUPE_GOOGLETEST_SOURCE}: "
                      "apt-get install googletest, or set DEDUPE_GOOGLETEST_SOURCE")
endif()
# Not part of what dedupe installs or packages.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${DEDUPE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest_main)  # older GoogleTest releases lack them
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# Every test runs under Wine, in the prefix named by the toolchain file.
# Wine makes a missing prefix on first use, which takes long enough to time
# out a test, so it is made once here; tests are listed when CTest runs
# them, so building needs no Wine at all.
if(CMAKE_CROSSCOMPILING AND DEDUPE_WINEPREFIX)
  if(NOT EXISTS ${DEDUPE_WINEPREFIX}/system.reg)
    message(STATUS "Preparing the Wine prefix ${DEDUPE_WINEPREFIX}")
    execute_process(
      COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot -i
      RESULT_VARIABLE wineboot_status
      OUTPUT_QUIET ERROR_QUIET)
    if(NOT wineboot_status EQUAL 0)
      message(FATAL_ERROR "wineboot failed (${wineboot_status}) in ${DEDUPE_WINEPREFIX}")
    endif()
  endif()
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
