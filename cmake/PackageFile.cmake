# Makes one file of a package, run as `cmake -D... -P PackageFile.cmake`:
#
#   MODE=crlf    INPUT as text with CR LF line ends (for Windows readers)
#   MODE=manual  the manual page INPUT rendered as plain text with CR LF ends
#   MODE=gzip    INPUT compressed, without a time stamp, so builds repeat
#
# and writes OUTPUT.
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
elseif(MODE STREQUAL "crlf")
  file(READ ${INPUT} text)
else()
  message(FATAL_ERROR "PackageFile.cmake: unknown MODE '${MODE}'")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
