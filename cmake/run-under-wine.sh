#!/bin/sh
# CMake's cross-compiling emulator for the Windows build: runs one Windows
# program under Wine. The toolchain file sets WINEPREFIX, DEDUPE_WINE and
# DEDUPE_WINESERVER.
#
# The Wine server, and the session's own programs that the first Windows
# program starts, inherit that program's standard output and error and hold
# them open for as long as they run. CTest waits for them, so every test
# would last until Wine shut down. They are started here instead, with their
# output on /dev/null, and stay 30 seconds after the last program; when a
# server runs already, starting one only returns 2.
if "$DEDUPE_WINESERVER" -p30 </dev/null >/dev/null 2>&1; then
  "$DEDUPE_WINE" wineboot </dev/null >/dev/null 2>&1
fi
exec "$DEDUPE_WINE" "$@"
