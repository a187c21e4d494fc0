# Makes one file of a package, run as `cmake -D... -P PackageFile.cmake`:
#
#   MODE=crlf    INPUT as text with CR LF line ends (for Windows readers)
#   MODE=manual  the manual page INPUT rendered as plain text with CR LF ends
#   MODE=manual-utf8  the same for a manual in another language: UTF-8 text
#   MODE=gzip    INPUT compressed, without a time stamp, so builds repeat
#
# and writes OUTPUT. With BOM=ON the text starts with a UTF-8 byte order
# mark, by which Windows viewers tell UTF-8 from the ANSI code page.
if(MODE STREQUAL "gzip")
  execute_process(COMMAND gzip -9 -n -c ${INPUT} OUTPUT_FILE ${OUTPUT}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${INPUT} failed: ${status}")
  endif()
  return()
endif()

if(MODE STREQUAL "manual")
  # Plain ASCII without overstrikes or escape sequences, readable in any
  # Windows text viewer.
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${INPUT}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "groff ${INPUT} failed: ${status}")
  endif()
elseif(MODE STREQUAL "manual-utf8")
  # -k reads the UTF-8 source; no overstrikes or escape sequences either.
  execute_process(COMMAND ${GROFF} -k -man -Tutf8 -P-cbou ${INPUT}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "groff ${INPUT} failed: ${status}")
  endif()
elseif(MODE STREQUAL "crlf")
  file(READ ${INPUT} text)
else()
  message(FATAL_ERROR "PackageFile.cmake: unknown MODE '${MODE}'")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
if(BOM)
  string(ASCII 239 187 191 bom)
  string(PREPEND text "${bom}")
endif()
file(WRITE ${OUTPUT} "${text}")
