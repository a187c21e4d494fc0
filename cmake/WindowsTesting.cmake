# Wine for the Windows tests (see mingw-w64-x86_64.cmake); GoogleTest comes
# from GoogleTest.cmake, as for every cross build.
#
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
