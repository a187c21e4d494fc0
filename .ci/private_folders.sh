#!/usr/bin/env bash
# The README's test command as people run it: in a fresh clone inside an
# ordinary user's own folder of mode 0700 (as a home folder is), first as
# that user, who cannot reach any folder of root's, then as root in the
# same clone, on the temporary folder as the user's run left it. Root's run
# finds the build made and only runs the tests; a folder of 0700 is as far
# out of reach of the other users the tests make up whether it is root's or
# the user's, so one build serves both runs. Fails when a test fails in
# either run, or when either run leaves anything in the temporary folder.
# Needs root. The time of each step is shown at the end.
#
# Both runs share a temporary folder of their own: an empty folder mounted
# on /tmp in a mount namespace of this script's, so that what other programs
# on the machine put in the machine's /tmp is never taken for the tests'.
# Where the system refuses the namespace, the machine's /tmp is compared as
# it is, and any new name there fails the leg.
#
#   bash .ci/private_folders.sh
#   PRIVATE_FOLDERS_IN=/srv bash .ci/private_folders.sh   # the clone under /srv
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
# Two tests at a time, as the other legs run them: most of a test's time is
# spent waiting on a held call or a clock, so this halves the runs.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-2}"

fail() {
  echo "private_folders.sh: $*" >&2
  exit 1
}
now() { date +%s%N; }
since() { awk -v ns=$(($(now) - $1)) 'BEGIN { printf "%.1f", ns / 1e9 }'; }

# The names in the temporary folder, with owner and type, one a line.
tmp_listing() { find /tmp -mindepth 1 -maxdepth 1 -printf '%u %y %f\n' | sort; }

# The second half, inside the mount namespace (or without one): both runs
# and the listings. --runs BASE USER HOW: BASE holds the clone, USER is
# the ordinary user's id, HOW is "private" for a /tmp of their own.
if [[ "${1-}" == --runs ]]; then
  base=$2
  user=$3
  how=$4
  if [[ "$how" == private ]]; then
    mount --bind "$base/tmp" /tmp || fail "cannot mount $base/tmp on /tmp"
  fi
  # The command, taken from the README so that this leg runs what people run.
  command=$(sed -n 's/^    \(cmake -B build && cmake --build build && ctest .*\)$/\1/p' README.md)
  [[ $(wc -l <<<"$command") == 1 && -n "$command" ]] ||
    fail "the README names no single test command"
  # The stepper tests run in the tests leg alone.
  command+=" -LE stepper"
  echo "== the README's test command: $command"

  status=0
  declare -A seconds
  run() {  # $1: who, $2: their clone, then the command's prefix to become them
    local who=$1 clone=$2 start before left
    shift 2
    echo "== as $who, in $clone"
    before=$(tmp_listing)
    start=$(now)
    if ! "$@" env -u TMPDIR bash -c "cd \"\$1\" && $command" _ "$clone"; then
      echo "private_folders.sh: FAILED: the tests as $who" >&2
      status=1
    fi
    seconds[$who]=$(since "$start")
    left=$(comm -13 <(echo "$before") <(tmp_listing))
    if [[ -n "$left" ]]; then
      echo "private_folders.sh: FAILED: the run as $who left in /tmp (owner, type, name):" >&2
      echo "$left" >&2
      status=1
    fi
  }
  # No account has this user id and it belongs to no group: nothing of
  # root's is open to it, and it writes only into its own folder. It runs
  # first, so that it builds as an ordinary user and root's run writes
  # nothing into the build that it would then have to overwrite.
  run "user $user" "$base/user/dedupe" \
    setpriv --reuid="$user" --regid="$user" --clear-groups \
    env -u USER -u LOGNAME HOME="$base/user"
  run root "$base/user/dedupe"
  echo "== seconds: as user $user ${seconds["user $user"]}, as root ${seconds[root]}"
  exit "$status"
fi

[[ $(id -u) == 0 ]] || fail "needs root: it runs the tests as root and as another user"
start=$(now)

# A user id that no account and no group has.
user=40100
while getent passwd "$user" >/dev/null || getent group "$user" >/dev/null; do
  user=$((user + 1))
done

# Outside /tmp, which the runs get a fresh one of; PRIVATE_FOLDERS_IN names
# another parent, which every user must be able to pass through. The
# ordinary user passes through this folder to their own without seeing what
# else it holds.
base=$(mktemp -d -p "${PRIVATE_FOLDERS_IN:-/var/tmp}" build-private.XXXXXX)
trap 'rm -rf "$base"' EXIT
chmod 0711 "$base"
mkdir -m 0700 "$base/user"
mkdir -m 1777 "$base/tmp"
git clone -q "$PWD" "$base/user/dedupe"
chown -R "$user:$user" "$base/user"
echo "== a clone of $(git rev-parse --short HEAD) in $base/user (user $user)"

status=0
if unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private bash "$0" --runs "$base" "$user" private || status=$?
else
  echo "private_folders.sh: no mount namespace here: comparing the machine's /tmp itself"
  bash "$0" --runs "$base" "$user" shared || status=$?
fi
echo "== seconds in all: $(since "$start")"
((status == 0)) || fail "the tests failed from a private folder or left files behind"
echo "private_folders.sh: both runs passed and left the temporary folder as it was"
