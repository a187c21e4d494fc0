# Reads a gettext .po file into its translated entries, for the build's
# catalogue and the checks. Included by scripts run as `cmake -P`.
#
#   po_entries(FILE <po> KEYS <var> TEXTS <var> [UNTRANSLATED <var>] [TEMPLATE])
#
# KEYS and TEXTS receive the msgid and msgstr of every entry with a
# translation, in the file's order, as written there between the quotes
# (C escapes kept, continuation lines joined). Fuzzy and obsolete entries
# and the header are left out; UNTRANSLATED receives the keys of entries
# without a usable translation. A TEMPLATE (.pot) may leave its character
# set open; a .po file must be UTF-8. A text in a list has its ";" as
# ${PO_SEMICOLON}: po_restore() gives the real text back.
cmake_policy(VERSION 3.25)
string(ASCII 1 PO_SEMICOLON)
string(ASCII 2 PO_OPEN)
string(ASCII 3 PO_CLOSE)
string(ASCII 4 PO_BACKSLASH)

function(po_restore out text)
  string(REPLACE "${PO_SEMICOLON}" ";" text "${text}")
  string(REPLACE "${PO_OPEN}" "[" text "${text}")
  string(REPLACE "${PO_CLOSE}" "]" text "${text}")
  string(REPLACE "${PO_BACKSLASH}" "\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(po_entries)
  cmake_parse_arguments(PO "TEMPLATE" "FILE;KEYS;TEXTS;UNTRANSLATED" "" ${ARGN})
  file(READ "${PO_FILE}" content)
  # Characters that CMake's lists would take for their own are kept aside,
  # so that one line is one element.
  string(REPLACE "\r" "" content "${content}")
  string(REPLACE ";" "${PO_SEMICOLON}" content "${content}")
  string(REPLACE "[" "${PO_OPEN}" content "${content}")
  string(REPLACE "]" "${PO_CLOSE}" content "${content}")
  string(REPLACE "\\" "${PO_BACKSLASH}" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  list(APPEND lines "")  # the last entry ends like every other

  set(keys)
  set(texts)
  set(untranslated)
  set(field "")
  set(msgid "")
  set(msgstr "")
  set(fuzzy FALSE)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    # An entry ends at a blank line, a comment or the next msgid.
    if(field STREQUAL "msgstr" AND (line STREQUAL "" OR line MATCHES "^(#|msgid )"))
      if(msgid STREQUAL "" AND NOT PO_TEMPLATE)
        string(FIND "${msgstr}" "charset=UTF-8" utf8)
        if(utf8 EQUAL -1)
          message(FATAL_ERROR "${PO_FILE}: the header must say charset=UTF-8")
        endif()
      elseif(msgid STREQUAL "")
      elseif(msgstr STREQUAL "" OR fuzzy)
        list(APPEND untranslated "${msgid}")
      else()
        list(APPEND keys "${msgid}")
        list(APPEND texts "${msgstr}")
      endif()
      set(field "")
      set(fuzzy FALSE)
    endif()
    if(line MATCHES "^msgid \"(.*)\"$")
      set(field msgid)
      set(msgid "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^msgstr \"(.*)\"$")
      set(field msgstr)
      set(msgstr "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^\"(.*)\"$")
      if(field STREQUAL "")
        message(FATAL_ERROR "${PO_FILE}:${number}: a string outside an entry")
      endif()
      string(APPEND ${field} "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(msgctxt|msgid_plural|msgstr${PO_OPEN})")
      message(FATAL_ERROR "${PO_FILE}:${number}: dedupe's catalogue has no contexts or plurals")
    elseif(line STREQUAL "")
      set(fuzzy FALSE)  # after an obsolete entry, whose flags are its own
    elseif(line MATCHES "^#,.*fuzzy")
      set(fuzzy TRUE)
    elseif(NOT line MATCHES "^#")
      message(FATAL_ERROR "${PO_FILE}:${number}: not understood: ${line}")
    endif()
  endforeach()
  set(${PO_KEYS} "${keys}" PARENT_SCOPE)
  set(${PO_TEXTS} "${texts}" PARENT_SCOPE)
  if(PO_UNTRANSLATED)
    set(${PO_UNTRANSLATED} "${untranslated}" PARENT_SCOPE)
  endif()
endfunction()
