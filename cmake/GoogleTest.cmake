# GoogleTest for the tests, under the target names find_package(GTest)
# gives (GTest::gtest, GTest::gtest_main).
#
# A cross build finds no GoogleTest for its target, so it builds one from
# the sources Debian's googletest package ships. Without GoogleTest the
# tests are left out, configure says how to get it, and CTest runs one test
# that fails with that advice: a test run never passes empty.
if(CMAKE_CROSSCOMPILING)
  set(DEDUPE_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH
      "GoogleTest sources for cross builds (Debian: apt-get install googletest)")
  if(EXISTS ${DEDUPE_GOOGLETEST_SOURCE}/CMakeLists.txt)
    # Not part of what dedupe installs or packages.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${DEDUPE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest
                     EXCLUDE_FROM_ALL SYSTEM)
    # Its own warnings are not dedupe's to fix, and would hide dedupe's.
    foreach(target gtest gtest_main)
      target_compile_options(${target} PRIVATE -w)
      set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
    endforeach()
    if(NOT TARGET GTest::gtest_main)  # older GoogleTest releases lack them
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  else()
    set(DEDUPE_GOOGLETEST_MISSING
        "No GoogleTest sources in ${DEDUPE_GOOGLETEST_SOURCE}: apt-get install googletest, or set DEDUPE_GOOGLETEST_SOURCE")
  endif()
  # Tests are listed when CTest runs them, under the emulator, so that
  # building runs nothing built for the target.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
else()
  find_package(GTest)
  if(NOT GTest_FOUND)
    set(DEDUPE_GOOGLETEST_MISSING
        "GoogleTest not found: apt-get install libgtest-dev (or set GTest_ROOT)")
  endif()
endif()

if(DEDUPE_GOOGLETEST_MISSING)
  message(WARNING "${DEDUPE_GOOGLETEST_MISSING}. dedupe and its demo build; "
                  "the tests are not built, and ctest fails until GoogleTest is there.")
  add_test(NAME googletest_missing
           COMMAND ${CMAKE_COMMAND} "-DREASON=${DEDUPE_GOOGLETEST_MISSING}"
                   -P ${CMAKE_CURRENT_LIST_DIR}/GoogleTestMissing.cmake)
endif()
