# bench/build_folder.sh: sourced by the benchmark scripts with their
# arguments, so that both time binaries from the same folder. Sets $repo and
# $build: the folder given as `--built DIR`, or else build-bench/ in the
# repository, configured here as a Release build without tests, in which
# case $fresh_build is 1 and the caller builds the targets it needs.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ ${1:-} == --built ]]; then
  build=$(cd "$2" && pwd)
  fresh_build=0
else
  build=$repo/build-bench
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF >/dev/null
  fresh_build=1
fi
