# The message template po/dedupe.pot, made by xgettext from the texts the
# sources mark with N_. Run as
#
#   cmake -DSOURCE_DIR=<repo> -DMODE=update -P MessageTemplate.cmake
#       writes po/dedupe.pot and merges it into every po/*.po (msgmerge):
#       the build's `pot` target
#   cmake -DSOURCE_DIR=<repo> -DMODE=check -P MessageTemplate.cmake
#       fails when po/dedupe.pot is not what the sources make, or a .po
#       file does not pass msgfmt --check: the test messages_template
#
# Without xgettext the check exits 77, which the test takes for a skip;
# with DEDUPE_REQUIRE_LANGUAGES set in the environment (CI) it fails.
cmake_minimum_required(VERSION 3.25)

find_program(XGETTEXT xgettext)
find_program(MSGMERGE msgmerge)
find_program(MSGFMT msgfmt)
if(NOT XGETTEXT OR NOT MSGMERGE OR NOT MSGFMT)
  set(why "xgettext, msgmerge and msgfmt are needed: apt-get install gettext")
  if(MODE STREQUAL "check" AND NOT DEFINED ENV{DEDUPE_REQUIRE_LANGUAGES})
    message("SKIPPED LOUDLY: ${why}")
    cmake_language(EXIT 77)
  endif()
  message(FATAL_ERROR "${why}")
endif()

# Every source of the program, by its path from the top of the repository,
# in a fixed order so that the template only changes with the texts.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cc ${SOURCE_DIR}/src/*.h)
list(FILTER sources EXCLUDE REGEX "_test\\.(cc|h)$")
list(SORT sources)

file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(template ${SOURCE_DIR}/po/dedupe.pot)
if(MODE STREQUAL "check")
  string(RANDOM LENGTH 8 tag)
  set(made ${CMAKE_CURRENT_BINARY_DIR}/dedupe-${tag}.pot)
else()
  set(made ${template})
endif()
# Locations name the file without its line, so that moving code does not
# change the template. No default keywords: only N_ marks a message.
execute_process(
  COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 -k --keyword=N_
          --add-comments=TRANSLATORS: --add-location=file
          --package-name=dedupe --package-version=1.0.0
          --msgid-bugs-address=dedupe@example.org --copyright-holder=the\ dedupe\ developers
          -o ${made} ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xgettext failed: ${status}")
endif()

file(GLOB po_files ${SOURCE_DIR}/po/*.po)
if(MODE STREQUAL "update")
  foreach(po IN LISTS po_files)
    execute_process(COMMAND ${MSGMERGE} --quiet --update --backup=none --add-location=file
                            ${po} ${template}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "msgmerge ${po} failed: ${status}")
    endif()
  endforeach()
  return()
endif()

# The creation date is the only line that differs from run to run.
function(without_date out file)
  file(READ ${file} text)
  string(REGEX REPLACE "\"POT-Creation-Date: [^\"]*\"\n" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
without_date(expected ${made})
without_date(committed ${template})
file(REMOVE ${made})
if(NOT expected STREQUAL committed)
  message(FATAL_ERROR "po/dedupe.pot is not what the sources mark: "
                      "cmake --build build --target pot, then translate what changed")
endif()
foreach(po IN LISTS po_files)
  execute_process(COMMAND ${MSGFMT} --check --output-file=- ${po}
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "msgfmt --check ${po} failed")
  endif()
endforeach()
