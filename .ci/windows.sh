#!/usr/bin/env bash
# The Windows leg: cross-builds dedupe.exe and its tests, runs every test
# under Wine, packages the ZIP and checks what it holds. Installs the cross
# compiler and Wine when they are missing. Any failing test fails the leg.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "windows.sh: $*" >&2
  exit 1
}
source .ci/packaged_run.sh

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
dpkg -s wine64 >/dev/null 2>&1 || missing+=(wine64)
dpkg -s googletest >/dev/null 2>&1 || missing+=(googletest)
command -v unzip >/dev/null || missing+=(unzip)
command -v groff >/dev/null || missing+=(groff-base)  # the manual as text
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Japanese locale that the message tests start Wine in.
bash .ci/languages.sh

# Stop this build's Wine server however the leg ends, so that no Wine
# process outlives it.
cached() { sed -n "s/^$1:[A-Z]*=//p" build-windows/CMakeCache.txt 2>/dev/null || true; }
stop_wine() {
  local prefix server
  prefix=$(cached DEDUPE_WINEPREFIX)
  server=$(cached DEDUPE_WINESERVER)
  if [[ -n "$server" && -d "$prefix" ]]; then
    WINEPREFIX="$prefix" "$server" -k 2>/dev/null || true
  fi
}
trap stop_wine EXIT

echo "== build and test under Wine"
# One command a line: a failure in the middle of an && list would not end
# the script.
cmake -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake
cmake --build build-windows
ctest --test-dir build-windows --output-on-failure -LE stepper

echo "== ZIP"
rm -f build-windows/dedupe-*.zip
(cd build-windows && cpack -G ZIP)
zips=(build-windows/dedupe-*.zip)
if ((${#zips[@]} != 1)) || [[ ! -f "${zips[0]}" ]]; then
  fail "cpack made no single ZIP"
fi
zip="${zips[0]}"
echo "$(basename "$zip"): $(stat -c %s "$zip") bytes"
listing=$(unzip -Z1 "$zip" | sort)
echo "$listing"
top=$(basename "$zip" .zip)
expected=$(printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" "$top/README.ja.txt" "$top/dedupe.exe" \
  "$top/dedupe.txt" "$top/dedupe.ja.txt" | sort)
[[ "$listing" == "$expected" ]] || fail "the ZIP holds other files than expected"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"; stop_wine' EXIT
unzip -q "$zip" -d "$scratch"
exe="$scratch/$top/dedupe.exe"
# Static runtime: nothing but system DLLs.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
[[ "$dlls" == "advapi32.dll bcrypt.dll kernel32.dll msvcrt.dll ntdll.dll " ]] || fail "dedupe.exe needs more than system DLLs: $dlls"
for text in README.txt LICENSE.txt dedupe.txt README.ja.txt dedupe.ja.txt; do
  [[ -s "$scratch/$top/$text" ]] || fail "$text is empty"
  grep -q $'\r$' "$scratch/$top/$text" || fail "$text does not have CR LF line ends"
done
grep -q 'SYNOPSIS' "$scratch/$top/dedupe.txt" || fail "dedupe.txt is not the manual"
grep -q $'\b' "$scratch/$top/dedupe.txt" && fail "dedupe.txt holds terminal overstrikes"
# The Japanese texts: UTF-8 with a byte order mark, for Windows viewers.
for text in README.ja.txt dedupe.ja.txt; do
  [[ "$(head -c 3 "$scratch/$top/$text" | od -An -tx1 | tr -d ' ')" == efbbbf ]] ||
    fail "$text does not start with a UTF-8 byte order mark"
  iconv -f UTF-8 -t UTF-8 "$scratch/$top/$text" >/dev/null || fail "$text is not UTF-8"
done
grep -q '^診断' "$scratch/$top/dedupe.ja.txt" || fail "dedupe.ja.txt is not the Japanese manual"
grep -q $'\b' "$scratch/$top/dedupe.ja.txt" && fail "dedupe.ja.txt holds terminal overstrikes"

echo "== the packaged dedupe.exe under Wine"
check_packaged_run "$scratch" env WINEPREFIX="$(cached DEDUPE_WINEPREFIX)" WINEDEBUG=-all \
  WINEDLLOVERRIDES=winedbg.exe=d "$(cached DEDUPE_WINE)" "$exe"

echo "== the system's text in Japanese, redirected: in the OEM code page"
# Wine takes a process's language from LANG (Windows from the system, which
# no test can change), so the end-to-end tests cannot start dedupe.exe in
# another language; this does, as tests/message_language_wine.sh does for
# the build. No standard output: the summary's write fails with the
# system's text after dedupe's own, both Shift JIS here, not UTF-8.
mkdir "$scratch/ja"
printf 'b\r\na\r\nb\r\n' >"$scratch/ja/infile.euc"
status=0
in_japanese=(env WINEPREFIX="$(cached DEDUPE_WINEPREFIX)" WINEDEBUG=-all
  WINEDLLOVERRIDES=winedbg.exe=d LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 "$(cached DEDUPE_WINE)")
(cd "$scratch/ja" && "${in_japanese[@]}" "$exe" >&- 2>"$scratch/ja.err") || status=$?
[[ $status == 1 ]] || fail "no standard output, in Japanese: status $status"
text=$(iconv -f CP932 -t UTF-8 "$scratch/ja.err") || fail "the message is not Shift JIS"
[[ "$text" == "dedupe: 標準出力: "* ]] || fail "another message, or not in Japanese: $text"
if LC_ALL=C grep -q $'[\x80-\xff]' "$scratch/ja.err"; then
  iconv -f UTF-8 -t UTF-8 "$scratch/ja.err" >/dev/null 2>&1 &&
    fail "the message was written as UTF-8, not in the OEM code page: $text"
  echo "$text"
else
  echo "windows.sh: SKIPPED the Japanese message: this Wine has no Japanese texts"
fi

echo "== Linux and Windows builds compared"
if [[ -x build/dedupe ]]; then
  bash .ci/compare_platforms.sh build build-windows
else
  echo "windows.sh: SKIPPED the comparison: no Linux build in build/ (.ci/run makes one)"
fi
echo "windows.sh: all checks passed"
