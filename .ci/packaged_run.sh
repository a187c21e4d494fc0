# Sourced by package.sh and windows.sh: runs a packaged dedupe (the command
# in the arguments) on a small input in a new folder under $1 and checks
# every output byte for byte. Calls the caller's `fail` on a difference.
check_packaged_run() {
  local work="$1/work"
  shift
  mkdir "$work"
  printf 'pear\r\napple\r\npear\r\n \r\nfig\r\npear' >"$work/infile.euc"
  (cd "$work" && "$@" >stdout 2>stderr) ||
    fail "the packaged dedupe failed: $(cat "$work/stderr")"
  local expect
  for expect in $'stdout\t\\r\\nLines In: 5\\r\\nLines Out: 3\\r\\n\\r\\n' $'stderr\t' \
    $'duplicates.euc\tpear\\r\\npear\\r\\n' $'outfile.euc\tapple\\r\\nfig\\r\\npear\\r\\n'; do
    local name="${expect%%$'\t'*}" bytes="${expect#*$'\t'}"
    cmp -s "$work/$name" <(printf '%b' "$bytes") || fail "$name differs: $(od -c "$work/$name")"
  done
}
