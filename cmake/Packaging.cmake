# Installation and packages.
#
#   cmake --install build --prefix /usr     # bin/dedupe and its man page
#   cd build && cpack -G DEB                 # dedupe_<version>_<arch>.deb
#   cd build-windows && cpack -G ZIP         # dedupe-<version>-win64.zip
include(GNUInstallDirs)

set(DEDUPE_PACKAGE_MAINTAINER "dedupe developers <dedupe@example.org>"
    CACHE STRING "Maintainer named in the packages")
set(package_files ${CMAKE_BINARY_DIR}/package-files)
set(package_file_script ${PROJECT_SOURCE_DIR}/cmake/PackageFile.cmake)

if(WIN32)
  # The ZIP: dedupe.exe at its top, beside the README, the manual and the
  # licence as plain text with CR LF line ends, for any Windows viewer.
  find_program(DEDUPE_GROFF groff)
  if(NOT DEDUPE_GROFF)
    message(FATAL_ERROR "groff renders the manual for the ZIP: apt-get install groff-base")
  endif()
  # The Japanese README and manual are UTF-8, marked as such for Windows.
  set(texts README.md:README.txt:crlf:OFF LICENSE:LICENSE.txt:crlf:OFF
      man/dedupe.1:dedupe.txt:manual:OFF README.ja.md:README.ja.txt:crlf:ON
      man/ja/dedupe.1:dedupe.ja.txt:manual-utf8:ON)
  set(text_outputs)
  foreach(entry IN LISTS texts)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 source)
    list(GET entry 1 name)
    list(GET entry 2 mode)
    list(GET entry 3 bom)
    add_custom_command(
      OUTPUT ${package_files}/${name}
      COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DBOM=${bom} -DGROFF=${DEDUPE_GROFF}
              -DINPUT=${PROJECT_SOURCE_DIR}/${source}
              -DOUTPUT=${package_files}/${name} -P ${package_file_script}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${package_file_script}
      VERBATIM)
    list(APPEND text_outputs ${package_files}/${name})
  endforeach()
  add_custom_target(package_files ALL DEPENDS ${text_outputs})
  install(TARGETS dedupe RUNTIME DESTINATION .)
  install(FILES ${text_outputs} DESTINATION .)
else()
  # Debian wants the manual page compressed, the changelog compressed and
  # the copyright file (which carries the licence) plain.
  add_custom_command(
    OUTPUT ${package_files}/dedupe.1.gz
    COMMAND ${CMAKE_COMMAND} -DMODE=gzip -DINPUT=${PROJECT_SOURCE_DIR}/man/dedupe.1
            -DOUTPUT=${package_files}/dedupe.1.gz -P ${package_file_script}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/dedupe.1 ${package_file_script}
    VERBATIM)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
                 ${package_files}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${package_files}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DMODE=gzip -DINPUT=${package_files}/changelog
            -DOUTPUT=${package_files}/changelog.gz -P ${package_file_script}
    DEPENDS ${package_files}/changelog ${package_file_script}
    VERBATIM)
  # The licence in the copyright file's own format: every line indented, an
  # empty line as " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX REPLACE "\n$" "" license "${license}")
  string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " license " ${license}")
  file(WRITE ${package_files}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: dedupe

Files: *
Copyright: 2026 the dedupe developers
License: Expat
${license}
")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/LICENSE)
  # The Japanese manual, where man -L ja and a Japanese locale find it.
  add_custom_command(
    OUTPUT ${package_files}/ja/dedupe.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_files}/ja
    COMMAND ${CMAKE_COMMAND} -DMODE=gzip -DINPUT=${PROJECT_SOURCE_DIR}/man/ja/dedupe.1
            -DOUTPUT=${package_files}/ja/dedupe.1.gz -P ${package_file_script}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/ja/dedupe.1 ${package_file_script}
    VERBATIM)
  add_custom_target(package_files ALL DEPENDS
                    ${package_files}/dedupe.1.gz ${package_files}/ja/dedupe.1.gz
                    ${package_files}/changelog.gz)

  install(TARGETS dedupe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${package_files}/dedupe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${package_files}/ja/dedupe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1)
  install(FILES ${package_files}/changelog.gz ${package_files}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME dedupe)
set(CPACK_PACKAGE_VENDOR "dedupe")
set(CPACK_PACKAGE_CONTACT "${DEDUPE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove repeated lines from a text file")
set(CPACK_PACKAGE_DESCRIPTION
    "dedupe reads infile.euc in the current folder, skips blank lines, logs
every repeated line to duplicates.euc as it meets it and writes the distinct
lines in ascending byte order to outfile.euc. The files are CR LF text,
handled as bytes whatever their character set.")
# The installed binary needs no symbols to run.
set(CPACK_STRIP_FILES ON)

if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DEDUPE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps reads the libraries the binary links against (the C and C++
# runtimes) and writes the matching Depends line; without it the same three
# are named by hand.
find_program(DEDUPE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DEDUPE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
