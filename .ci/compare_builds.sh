#!/usr/bin/env bash
# Runs two builds of dedupe for Linux side by side (another processor's
# under its emulator, another compiler's) on the bundled sample and on
# generated inputs, each case in a fresh folder set up the same way, and
# compares exit status, standard output, standard error and every file in
# the folder byte for byte. Any difference fails; the inputs of a case that
# differs are kept in COMPARE_KEEP_DIR (default: build-compare-failures).
#
#   bash .ci/compare_builds.sh REFERENCE_BUILD_DIR BUILD_DIR [EMULATOR...]
set -euo pipefail
cd "$(dirname "$0")/.."
# Messages in English for both: the language follows the locale, and a
# target's C library under its emulator may not read the host's locales.
unset LANGUAGE LC_ALL LC_MESSAGES LC_CTYPE
export LANG=C
source=$PWD
reference="$(realpath "$1")/dedupe"
candidate="$(realpath "$2")/dedupe"
shift 2
emulator=("$@")
keep="${COMPARE_KEEP_DIR:-$source/build-compare-failures}"
for binary in "$reference" "$candidate"; do
  [[ -x "$binary" ]] || { echo "compare_builds.sh: $binary is missing: build first" >&2; exit 1; }
done

scratch="$(mktemp -d)"
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT

lines() { printf '%s\r\n' "$@"; }
long=$(head -c 1024 /dev/zero | tr '\0' x)
longest=$(head -c 1023 /dev/zero | tr '\0' y)

# Random text with many repeats: words of a small vocabulary, some with
# double-byte characters, some lines ending in LF alone or CR alone.
random_text() {
  LC_ALL=C awk -v seed="$1" -v count="$2" 'BEGIN {
    srand(seed)
    split("apple pear fig \202\240kana \201\100 \223\214\213\236 Zebra zebra a b 0 9 ~ tab\tbed", words, " ")
    n = length(words)
    for (i = 0; i < count; ++i) {
      k = 1 + int(rand() * 4); line = ""
      for (j = 0; j < k; ++j) line = line (j ? " " : "") words[1 + int(rand() * n)] int(rand() * 300)
      r = rand()
      printf "%s%s", line, (r < 0.8 ? "\r\n" : r < 0.95 ? "\n" : "\r")
    }
  }'
}
# Random bytes cut into lines of about 25 bytes (NUL, CR and bytes above
# 0x7f included, no 0x1A, which would end the data), then the same again:
# every line repeats.
random_bytes() {
  head -c "$1" /dev/urandom | tr -d '\032' | tr '\020-\031' '\n' >"$scratch/bytes"
  cat "$scratch/bytes" "$scratch/bytes"
  head -c $(($1 / 4)) /dev/urandom | tr -d '\032' | tr '\020-\031' '\n'
}

# Each case: a name, then the shell code that sets up the folder. The inputs
# are made once, in $scratch/inputs, and copied into each build's folder.
mkdir "$scratch/inputs"
cd "$scratch/inputs"
cp "$source/examples/infile.euc" sample.euc
random_text 1 200000 >random_text.euc
random_text 2 3000 >random_text_small.euc
random_bytes $((1 << 20)) >random_bytes.euc
cd "$source"

declare -a names setups
add() { names+=("$1"); setups+=("$2"); }
add sample             'cp "$inputs/sample.euc" infile.euc'
add random_text        'cp "$inputs/random_text.euc" infile.euc'
add random_text_small  'cp "$inputs/random_text_small.euc" infile.euc'
add random_bytes       'cp "$inputs/random_bytes.euc" infile.euc'
add empty_input        ': >infile.euc'
add blanks             'printf "\r\n \r\n\t\r\n \t \r\n\x81\x40\r\n \x81\x40\t\r\n\n\r\r\nx\r\n\x81\x41\r\n\x81\x40x\r\nx\r\n" >infile.euc'
add cr_lf_ctrl_z       'printf "a\rb\r\na\rb\nc\n\r\r\nc\r\nd\r\rd\r\n\r\nd\r\ne\x1aafter\r\nz\r\n" >infile.euc'
add ctrl_z_first       'printf "\x1ab\r\na\r\n" >infile.euc; lines old >outfile.euc'
add nul_bytes          'printf "ab\0cd\r\nab\r\nab\0ef\r\n\0\r\n\r\n" >infile.euc'
add repeats            'for i in $(seq 1 3000); do lines "r$((i % 7))" "$((i % 3))"; done >infile.euc'
add unterminated       'printf "b\r\na\r\nb" >infile.euc'
add longest_line       'lines b "$longest" a "$longest" >infile.euc'
add too_long_line      'lines a b a "$long" c >infile.euc; lines old >outfile.euc'
add missing_input      'lines keep >outfile.euc; lines keep too >duplicates.euc'
add old_outputs        'lines b a b >infile.euc; lines "a much longer old output" x y >outfile.euc; lines "old duplicates" >duplicates.euc'
add outfile_is_input   'cp "$inputs/random_text_small.euc" infile.euc; ln infile.euc outfile.euc'
add duplicates_is_input 'lines a a >infile.euc; ln infile.euc duplicates.euc'

# A folder's files, their sizes and the digests of their bytes, as one text.
snapshot() {
  local file
  for file in $(cd "$1" && find . -mindepth 1 | LC_ALL=C sort); do
    if [[ -d "$1/$file" ]]; then echo "$file/"
    else echo "$file $(stat -c %s "$1/$file") $(sha256sum <"$1/$file" | cut -c1-64)"; fi
  done
}

run_case() {  # build (reference or candidate), case index
  local dir="$scratch/$1/$2"
  mkdir -p "$dir"
  (cd "$dir" && inputs="$scratch/inputs" && eval "${setups[$2]}")
  local status=0
  if [[ "$1" == reference ]]; then
    (cd "$dir" && "$reference" 1>"$dir.out" 2>"$dir.err") || status=$?
  else
    (cd "$dir" && "${emulator[@]}" "$candidate" 1>"$dir.out" 2>"$dir.err") || status=$?
  fi
  echo "status $status"
  echo "stdout $(od -An -c "$dir.out" | tr -s ' \n' ' ')"
  echo "stderr $(od -An -c "$dir.err" | tr -s ' \n' ' ')"
  snapshot "$dir"
}

failures=0
for i in "${!names[@]}"; do
  a=$(run_case reference "$i")
  b=$(run_case candidate "$i")
  if [[ "$a" == "$b" ]]; then
    echo "same      ${names[$i]}"
  else
    echo "DIFFERENT ${names[$i]}"
    diff <(echo "$a") <(echo "$b") | sed 's/^/    /' || true
    mkdir -p "$keep/${names[$i]}"
    cp -a "$scratch/reference/$i" "$keep/${names[$i]}/reference"
    cp -a "$scratch/candidate/$i" "$keep/${names[$i]}/candidate"
    cp -a "$scratch/inputs" "$keep/${names[$i]}/inputs"
    failures=$((failures + 1))
  fi
done
((failures == 0)) || {
  echo "compare_builds.sh: $failures cases differ (kept in $keep)" >&2
  exit 1
}
echo "compare_builds.sh: all ${#names[@]} cases agree"
