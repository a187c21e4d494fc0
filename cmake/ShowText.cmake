# Prints a file of the demo for a person to read, run as
# `cmake -DFILE=... -P ShowText.cmake`. The files hold Shift_JIS (CP932)
# bytes, which a UTF-8 terminal shows as garbage: with iconv at hand they are
# decoded for display only; the files themselves stay as they are.
find_program(ICONV iconv)
if(ICONV)
  execute_process(COMMAND ${ICONV} -f CP932 -t UTF-8 ${FILE}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_QUIET)
endif()
get_filename_component(name ${FILE} NAME)
if(ICONV AND status EQUAL 0)
  set(heading "== ${name} (decoded from Shift_JIS by iconv for display; the file holds the bytes)")
else()
  file(READ ${FILE} text)
  set(heading "== ${name} (raw bytes: no iconv to decode Shift_JIS for display)")
endif()
# CR LF line ends would show a stray CR on some terminals.
string(REPLACE "\r\n" "\n" text "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${heading}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${text}")
