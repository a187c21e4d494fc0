#!/usr/bin/env bash
# Runs the Linux build and the Windows build (under Wine) side by side on the
# bundled sample and on the end-to-end situations, each in a fresh folder
# set up the same way, and compares exit status, standard output, standard
# error and every file in the folder byte for byte. Where the two must
# differ (the system's own REASON text, a pipe without a reader), the case
# says why and only what must still agree is compared.
#
#   bash .ci/compare_platforms.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
# Messages in English for both: the language follows the locale on Linux
# and, under Wine, the user interface language that LANG gives.
unset LANGUAGE LC_ALL LC_MESSAGES LC_CTYPE
export LANG=C
linux="$(realpath "${1:-build}")/dedupe"
windows_dir="$(realpath "${2:-build-windows}")"
[[ -x "$linux" ]] || { echo "compare_platforms.sh: $linux is missing: build first" >&2; exit 1; }
[[ -f "$windows_dir/dedupe.exe" ]] || { echo "compare_platforms.sh: $windows_dir/dedupe.exe is missing" >&2; exit 1; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$windows_dir/CMakeCache.txt"; }
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d
WINEPREFIX=$(cached DEDUPE_WINEPREFIX)
wine=$(cached DEDUPE_WINE)
"$(cached DEDUPE_WINESERVER)" -p30 </dev/null >/dev/null 2>&1 || true

scratch="$(mktemp -d)"
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT

lines() { printf '%s\r\n' "$@"; }
long=$(head -c 1024 /dev/zero | tr '\0' x)

# Each case: a name, then the shell code that sets up the folder; the
# program runs as "$run" with standard output and error on files outside it.
declare -a names setups
add() { names+=("$1"); setups+=("$2"); }
add sample                'cp "$OLDPWD/examples/infile.euc" .'
add main_path             'lines b a b c b >infile.euc'
add empty_input           ': >infile.euc'
add blank_and_double_byte 'printf "\r\n \t\r\n\x81\x40\r\nx\r\n\x81\x41\r\nx\r\n" >infile.euc'
add byte_order            'lines b $'"'"'\x81\x41'"'"' ab $'"'"'\x80'"'"' a B >infile.euc'
add nul_cr_ctrl_z         'printf "ab\0cd\r\nab\r\na\rb\r\nabc\r\r\nz\x1aafter\r\n" >infile.euc'
add unterminated          'printf "a\r\nb\r\na" >infile.euc'
add long_line             'lines a a "$long" b >infile.euc; lines old >outfile.euc'
add missing_input         'lines keep >outfile.euc; lines keep >duplicates.euc'
add input_is_folder       'mkdir infile.euc'
add duplicates_is_folder  'lines a a >infile.euc; mkdir duplicates.euc'
add outfile_is_folder     'lines a b a >infile.euc; mkdir outfile.euc'
add read_only_duplicates  'lines a a >infile.euc; lines old >duplicates.euc; chmod 444 duplicates.euc'
add read_only_outfile     'lines a b a >infile.euc; lines old >outfile.euc; chmod 444 outfile.euc'
add duplicates_is_input   'lines a a >infile.euc; ln infile.euc duplicates.euc'
add outfile_is_duplicates 'lines a a >infile.euc; lines old >duplicates.euc; ln duplicates.euc outfile.euc'
add outfile_is_input      'lines b a b >infile.euc; ln infile.euc outfile.euc'
add old_outputs_replaced  'lines b a b >infile.euc; lines "a much longer old output" >outfile.euc; lines "old duplicates here" >duplicates.euc'
add full_duplicates       'lines a a >infile.euc; ln -s /dev/full duplicates.euc'

add stdout_on_outfile     'lines b a b >infile.euc; lines old >outfile.euc'

# The system's text for a full disk differs; all else must agree.
declare -A reason_differs=([full_duplicates]=1)
# Standard output handed over as `1<>outfile.euc`. Under Wine a handle that
# a Linux shell opened has no volume serial number (a handle made by a
# Windows program has one, and the Windows end-to-end tests pass it that
# way), so the guard cannot know it is outfile.euc: a difference of Wine,
# shown but not counted.
declare -A stdout_file=([stdout_on_outfile]=outfile.euc)
declare -A wine_differs=([stdout_on_outfile]=1)

# A folder's files and their bytes, as one text.
snapshot() {
  local file
  for file in $(cd "$1" && find . -mindepth 1 | LC_ALL=C sort); do
    if [[ -L "$1/$file" ]]; then echo "$file -> link"
    elif [[ -d "$1/$file" ]]; then echo "$file/"
    else echo "$file $(od -An -c "$1/$file" | tr -s ' \n' ' ')"; fi
  done
}

run_case() {  # platform index
  local dir="$scratch/$1/$2"
  mkdir -p "$dir"
  (cd "$dir" && eval "${setups[$2]}")
  local status=0 out="$dir.out"
  : >"$out"
  [[ -z "${stdout_file[${names[$2]}]:-}" ]] || out="$dir/${stdout_file[${names[$2]}]}"
  if [[ "$1" == linux ]]; then
    (cd "$dir" && "$linux" a b 1<>"$out" 2>"$dir.err") || status=$?
  else
    (cd "$dir" && "$wine" "$windows_dir/dedupe.exe" a b 1<>"$out" 2>"$dir.err") || status=$?
  fi
  echo "status $status"
  echo "stdout $(od -An -c "$dir.out" | tr -s ' \n' ' ')"
  [[ -n "${reason_differs[${names[$2]}]:-}" ]] && echo "stderr $(sed 's/: [^:]*$/: REASON/' "$dir.err")" ||
    echo "stderr $(od -An -c "$dir.err" | tr -s ' \n' ' ')"
  snapshot "$dir"
}

failures=0
for i in "${!names[@]}"; do
  a=$(run_case linux "$i")
  b=$(run_case windows "$i")
  if [[ "$a" == "$b" ]]; then
    echo "same      ${names[$i]}"
  elif [[ -n "${wine_differs[${names[$i]}]:-}" ]]; then
    echo "WINE ONLY ${names[$i]} (a difference of Wine, not of Windows: see the script)"
    diff <(echo "$a") <(echo "$b") | sed 's/^/    /' || true
  else
    echo "DIFFERENT ${names[$i]}"
    diff <(echo "$a") <(echo "$b") | sed 's/^/    /' || true
    failures=$((failures + 1))
  fi
  if [[ -n "${reason_differs[${names[$i]}]:-}" ]]; then
    echo "          REASON: Linux '$(cat "$scratch/linux/$i.err")', Windows '$(cat "$scratch/windows/$i.err")'" | tr -d '\n'
    echo
  fi
done
((failures == 0)) || { echo "compare_platforms.sh: $failures cases differ" >&2; exit 1; }
echo "compare_platforms.sh: all ${#names[@]} cases agree"
