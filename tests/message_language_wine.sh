#!/bin/sh
# Messages in the user interface language under Wine, redirected: run by
# CTest in the Windows build as
#
#   message_language_wine.sh SCRATCH_BASE EMULATOR... DEDUPE_EXE
#
# Wine takes a process's user interface language from LANG and LC_ALL when
# it starts a program from Linux, and hands its own on to every Windows
# process that program starts: a Windows test cannot start dedupe.exe in
# another language, so this script does it from outside. A message written
# to a file must be code page 932, the OEM code page of Japanese Windows,
# and Japanese to its end, the system's part too.
#
# Needs the ja_JP.UTF-8 locale; without it the test skips (77), unless
# DEDUPE_REQUIRE_LANGUAGES is set (CI), when it fails.
set -u
base=$1
shift

fail() {
  echo "message_language_wine.sh: $*" >&2
  exit 1
}
if ! locale -a 2>/dev/null | grep -q -i -x 'ja_JP.utf8'; then
  [ -n "${DEDUPE_REQUIRE_LANGUAGES:-}" ] && fail "the locale ja_JP.UTF-8 is missing"
  echo "SKIPPED LOUDLY: the locale ja_JP.UTF-8 is missing (localedef -i ja_JP -f UTF-8 ja_JP.UTF-8)"
  exit 77
fi

scratch=$(mktemp -d "$base/message-language-wine.XXXXXX") || fail "no scratch folder"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || fail "cannot enter $scratch"

# Runs the command after $3 (the emulator and dedupe.exe) in a fresh folder
# with the language $1 and standard output $2 ("closed" or a file);
# standard error goes to $scratch/$3.
run() {
  language=$1 out=$2 err=$3
  shift 3
  rm -rf work && mkdir work && cp infile.euc work/ || fail "cannot set up a run"
  (
    cd work || exit 126
    if [ "$out" = closed ]; then
      LANG=$language LC_ALL=$language "$@" >&- 2>"../$err"
    else
      LANG=$language LC_ALL=$language "$@" >"../$out" 2>"../$err"
    fi
  )
}
# dedupe's own text alone: a line too long.
printf 'a\r\n%01100d\r\n' 0 >infile.euc
run C stdout english.err "$@"
[ "$(cat english.err)" = "dedupe: infile.euc: line 2 is longer than 1023 bytes" ] ||
  fail "in English: $(cat english.err)"
run ja_JP.UTF-8 stdout japanese.err "$@"
# "dedupe: infile.euc: 2 行目が 1023 バイトを超えています" in code page 932
printf 'dedupe: infile.euc: 2 \215\163\226\332\202\252 1023 \203\157\203\103\203\147\202\360\222\264\202\246\202\304\202\242\202\334\202\267\n' >expected.err
cmp -s japanese.err expected.err ||
  fail "in Japanese: $(od -An -c japanese.err)"

# The system's text and dedupe's in one line: without standard output the
# summary's write fails.
printf 'b\r\na\r\nb\r\n' >infile.euc
run ja_JP.UTF-8 closed system.err "$@"
text=$(iconv -f CP932 -t UTF-8 system.err) || fail "not code page 932: $(od -An -c system.err)"
case "$text" in
  "dedupe: 標準出力: "?*) ;;
  *) fail "another message: $text" ;;
esac
reason=${text#"dedupe: 標準出力: "}
if printf '%s' "$reason" | LC_ALL=C grep -q '[A-Za-z]'; then
  fail "the system's text is not Japanese: $text"
fi
iconv -f UTF-8 -t UTF-8 system.err >/dev/null 2>&1 && fail "written as UTF-8: $text"
echo "$text"
exit 0
