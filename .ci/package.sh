#!/usr/bin/env bash
# Installs dedupe from build/ into a scratch root, checks the man page, builds
# the .deb, checks it with lintian, and runs the binary from inside the
# package on a small input.
# Uses build/ as built by .ci/run (DEDUPE_BUILD_DIR overrides).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$(realpath "${DEDUPE_BUILD_DIR:-build}")"

fail() {
  echo "package.sh: $*" >&2
  exit 1
}
source .ci/packaged_run.sh

# A fresh machine may lack the man page and package tools.
missing=()
command -v groff >/dev/null || missing+=(groff)
command -v man >/dev/null || missing+=(man-db)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v lintian >/dev/null || missing+=(lintian)
if ((${#missing[@]})); then
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi
[[ -x "$build_dir/dedupe" ]] || fail "$build_dir/dedupe is missing: build first"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

echo "== install"
DESTDIR="$scratch/root" cmake --install "$build_dir" --prefix /usr --config Release
[[ -x "$scratch/root/usr/bin/dedupe" ]] || fail "bin/dedupe was not installed"
[[ -f "$scratch/root/usr/share/man/man1/dedupe.1.gz" ]] || fail "the man page was not installed"
installed=$(cd "$scratch/root" && find . -type f | sort)
expected_files=$'./usr/bin/dedupe\n./usr/share/doc/dedupe/changelog.gz\n./usr/share/doc/dedupe/copyright\n./usr/share/man/ja/man1/dedupe.1.gz\n./usr/share/man/man1/dedupe.1.gz'
[[ "$installed" == "$expected_files" ]] || fail "unexpected files installed: $installed"

echo "== man page"
warnings=$(groff -man -ww -z man/dedupe.1 2>&1)
[[ -z "$warnings" ]] || fail "groff warns about man/dedupe.1: $warnings"
page=$(MANWIDTH=80 man -l man/dedupe.1 2>"$scratch/man.err")
[[ ! -s "$scratch/man.err" ]] || fail "man -l: $(cat "$scratch/man.err")"
for section in NAME SYNOPSIS DESCRIPTION FILES 'EXIT STATUS' ENVIRONMENT DIAGNOSTICS EXAMPLES NOTES; do
  grep -q "^$section\$" <<<"$page" || fail "the man page has no $section section"
done
# The Japanese manual, as man-db shows it in a Japanese locale.
warnings=$(preconv -e UTF-8 man/ja/dedupe.1 | groff -man -Tutf8 -ww -z 2>&1)
[[ -z "$warnings" ]] || fail "groff warns about man/ja/dedupe.1: $warnings"
page=$(LANG=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l man/ja/dedupe.1 2>"$scratch/man.err")
[[ ! -s "$scratch/man.err" ]] || fail "man -l man/ja/dedupe.1: $(cat "$scratch/man.err")"
for section in 名前 書式 説明 ファイル 終了ステータス 環境変数 診断 例 注意; do
  grep -q "^$section\$" <<<"$page" || fail "the Japanese man page has no $section section"
done

echo "== deb"
rm -f "$build_dir"/dedupe_*.deb
(cd "$build_dir" && cpack -G DEB >"$scratch/cpack.log") ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$build_dir"/dedupe_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f "${debs[0]}" ]]; then
  fail "cpack made no single .deb"
fi
deb="${debs[0]}"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

info=$(dpkg-deb --info "$deb")
echo "$info"
field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == dedupe ]] || fail "Package is not dedupe"
[[ "$(field Section)" == utils ]] || fail "Section is not utils"
[[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
[[ -n "$(field Description)" ]] || fail "no Description"
depends=$(field Depends)
for library in libc6 libstdc++6 libgcc-s1; do
  # Each entry is a package name, maybe followed by a version in brackets.
  sed -e 's/ *([^)]*)//g' -e 's/, */\n/g' <<<"$depends" | grep -q -x -F "$library" ||
    fail "Depends lacks $library: $depends"
done

contents=$(dpkg-deb --contents "$deb")
echo "$contents"
for path in ./usr/bin/dedupe ./usr/share/man/man1/dedupe.1.gz ./usr/share/man/ja/man1/dedupe.1.gz \
  ./usr/share/doc/dedupe/copyright ./usr/share/doc/dedupe/changelog.gz; do
  grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
grep -q -E '^-rwxr-xr-x root/root .* \./usr/bin/dedupe$' <<<"$contents" ||
  fail "usr/bin/dedupe is not an executable owned by root"

echo "== lintian"
# Run as root here, which lintian only remarks on.
# Its man-db index goes to the scratch folder, not into /tmp for good.
TMPDIR="$scratch" lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
  fail "lintian finds errors or warnings in $(basename "$deb")"

echo "== packaged binary"
dpkg-deb -x "$deb" "$scratch/unpacked"
cmp -s <(zcat "$scratch/unpacked/usr/share/man/man1/dedupe.1.gz") man/dedupe.1 ||
  fail "the packaged man page differs from man/dedupe.1"
cmp -s <(zcat "$scratch/unpacked/usr/share/man/ja/man1/dedupe.1.gz") man/ja/dedupe.1 ||
  fail "the packaged Japanese man page differs from man/ja/dedupe.1"
# What man -L ja shows from the package: the Japanese page, not the English.
# man finds the pages beside the program on PATH, as it would in /usr
# (with --manpath it would not look for languages).
in_package=(env -u MANPATH PATH="$scratch/unpacked/usr/bin:$PATH" LANG=C.UTF-8 MANWIDTH=80)
ja_page=$("${in_package[@]}" man -L ja dedupe 2>&1) || fail "man -L ja dedupe: $ja_page"
grep -q '^診断$' <<<"$ja_page" || fail "man -L ja dedupe does not show the Japanese page"
en_page=$("${in_package[@]}" man dedupe 2>&1) || fail "man dedupe: $en_page"
grep -q '^DIAGNOSTICS$' <<<"$en_page" || fail "man dedupe does not show the English page"
copyright="$scratch/unpacked/usr/share/doc/dedupe/copyright"
grep -q -F 'Permission is hereby granted, free of charge' "$copyright" ||
  fail "the copyright file does not carry the licence"
check_packaged_run "$scratch" "$scratch/unpacked/usr/bin/dedupe"
echo "package.sh: all checks passed"
