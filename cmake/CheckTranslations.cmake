# Keeps the languages in step, run by the test messages_translated as
#
#   cmake -DSOURCE_DIR=<repo> -P CheckTranslations.cmake
#
# Fails when a po/<language>.po lacks a translation of a message of
# po/dedupe.pot (or has a fuzzy one, or one the template no longer holds),
# or when a manual or README does not name every message: man/dedupe.1 and
# README.md the English texts, man/<language>/dedupe.1 and
# README.<language>.md, where they exist, that language's. A message is
# named when each of its pieces between the "%s" is there.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PoFile.cmake)

set(problems "")
po_entries(FILE ${SOURCE_DIR}/po/dedupe.pot KEYS ignored TEXTS ignored
           UNTRANSLATED messages TEMPLATE)

# Each document must hold every piece of every text.
function(check_named document texts)
  if(NOT EXISTS ${SOURCE_DIR}/${document})
    return()
  endif()
  file(READ ${SOURCE_DIR}/${document} content)
  foreach(text IN LISTS texts)
    po_restore(text "${text}")
    string(REGEX REPLACE "%([1-9]\\$)?s" ";" pieces "${text}")
    foreach(piece IN LISTS pieces)
      string(STRIP "${piece}" piece)
      if(piece STREQUAL "")
        continue()
      endif()
      string(FIND "${content}" "${piece}" at)
      if(at EQUAL -1)
        string(APPEND problems "${document} does not name \"${text}\" (\"${piece}\")\n")
      endif()
    endforeach()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

check_named(man/dedupe.1 "${messages}")
check_named(README.md "${messages}")

file(GLOB po_files ${SOURCE_DIR}/po/*.po)
foreach(po IN LISTS po_files)
  get_filename_component(language ${po} NAME_WE)
  po_entries(FILE ${po} KEYS keys TEXTS texts UNTRANSLATED untranslated)
  foreach(key IN LISTS untranslated)
    po_restore(key "${key}")
    string(APPEND problems "po/${language}.po: no translation of \"${key}\"\n")
  endforeach()
  foreach(message IN LISTS messages)
    list(FIND keys "${message}" at)
    list(FIND untranslated "${message}" open)
    if(at EQUAL -1 AND open EQUAL -1)
      po_restore(message "${message}")
      string(APPEND problems "po/${language}.po: \"${message}\" is missing (msgmerge it)\n")
    endif()
  endforeach()
  foreach(key IN LISTS keys)
    list(FIND messages "${key}" at)
    if(at EQUAL -1)
      po_restore(key "${key}")
      string(APPEND problems "po/${language}.po: \"${key}\" is no message of the sources\n")
    endif()
  endforeach()
  if(NOT EXISTS ${SOURCE_DIR}/man/${language}/dedupe.1)
    message("NOTE: po/${language}.po has no manual in man/${language}/")
  endif()
  check_named(man/${language}/dedupe.1 "${texts}")
  check_named(README.${language}.md "${texts}")
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "The languages are not in step:\n${problems}")
endif()
