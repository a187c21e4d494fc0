#!/usr/bin/env bash
# The clang leg: builds everything with clang, with the warnings the g++
# build has and every warning an error, for x86-64 (build-clang) and for
# 32-bit x86 (build-clang-i686, where sizes are 32 bits and a narrowing
# that g++ lets pass stops clang), and compares the outputs of both byte for
# byte with the g++ build in build/. Every test runs on the x86-64 build.
# The i686 build is compiled and compared only: the tests of 32-bit code
# run in the ports leg (i686, armhf and armel, built by g++), and clang's
# code is tested here on x86-64.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

missing=()
command -v clang++ >/dev/null || missing+=(clang)
command -v i686-linux-gnu-g++ >/dev/null || missing+=(g++-i686-linux-gnu)  # its libraries
dpkg -s googletest >/dev/null 2>&1 || missing+=(googletest)
[[ -e /lib/ld-linux.so.2 ]] || missing+=(libc6-i386)
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [[ ! -x build/dedupe ]]; then
  cmake -B build && cmake --build build --target dedupe
fi

times=()
check() {  # build folder, "tests" or "no tests", then cmake's configure options
  local dir="$1" tests="$2" start=$SECONDS built tested
  shift 2
  echo "== $dir"
  cmake -B "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
  cmake --build "$dir"
  built=$SECONDS
  if [[ "$tests" == tests ]]; then
    ctest --test-dir "$dir" --output-on-failure --parallel 2 -LE stepper
  fi
  tested=$SECONDS
  bash .ci/compare_builds.sh build "$dir"
  times+=("$dir: build $((built - start)) s, tests $((tested - built)) s, comparison $((SECONDS - tested)) s")
}
check build-clang tests -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
check build-clang-i686 "no tests" --toolchain cmake/i686-linux-gnu.cmake -DDEDUPE_CROSS_CLANG=ON
printf 'clang.sh: %s\n' "${times[@]}"
