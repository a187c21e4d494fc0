#!/usr/bin/env bash
# The ports leg: cross-builds dedupe and its tests for 64-bit ARM, big-endian
# s390x, 32-bit ARM (hard and soft float), 32-bit x86, 64-bit RISC-V, 64-bit
# little-endian POWER and 64-bit little-endian MIPS with Debian's cross
# compilers (warnings are errors), runs every test (under qemu-user; i686
# natively), and compares each build's outputs byte for byte with the
# x86-64 build in build/ on the bundled sample and generated inputs.
# Installs what is missing. Any failing test or difference fails the leg;
# the time of each step is shown at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# Each target: its toolchain file and its build folder.
targets=(
  "aarch64-linux-gnu build-aarch64"
  "s390x-linux-gnu build-s390x"
  "arm-linux-gnueabihf build-armhf"
  "i686-linux-gnu build-i686"
  "riscv64-linux-gnu build-riscv64"
  "powerpc64le-linux-gnu build-ppc64el"
  "mips64el-linux-gnuabi64 build-mips64el"
  "arm-linux-gnueabi build-armel"
)

# Tests a target leaves out (a ctest regular expression), and why. On armel
# the unit tests that search for lines with colliding hashes take 30 to 96 s
# each: ARMv5 has no unaligned loads, so each 8-byte read of a line is a
# call. armhf runs them: the same code for 32-bit ARM, the same byte order
# and word size; armel still runs every other unit test, the hash's among
# them, every end-to-end test and the comparison.
declare -A left_out=(
  [arm-linux-gnueabi]='LinesCollidingUnderTheFastHash|ALineWhoseTagMatchesAStoredOneIsStillNew'
)

# The command that runs one of the target's programs here, as its toolchain
# file has CMake and CTest run them: its qemu, its libraries and the page
# size it asks for. Nothing for a target that runs natively.
emulator_of() {
  local file="cmake/$1.cmake" qemu page_size
  qemu=$(sed -n 's/^set(DEDUPE_QEMU \([^ ]*\))$/\1/p' "$file")
  [[ -n "$qemu" ]] || return 0
  page_size=$(sed -n 's/^set(DEDUPE_QEMU_PAGE_SIZE \([0-9]*\))$/\1/p' "$file")
  echo "$qemu -L /usr/$1${page_size:+ -p $page_size}"
}

declare -A seconds
now() { date +%s%N; }
since() { awk -v ns=$(($(now) - $1)) 'BEGIN { printf "%.1f", ns / 1e9 }'; }

start=$(now)
missing=()
qemu_missing=false
for entry in "${targets[@]}"; do
  read -r target _ <<<"$entry"
  command -v "$target-g++" >/dev/null || missing+=("g++-$target")
  read -r qemu _ <<<"$(emulator_of "$target")"
  [[ -z "$qemu" ]] || command -v "$qemu" >/dev/null || qemu_missing=true
done
if $qemu_missing; then missing+=(qemu-user); fi
dpkg -s googletest >/dev/null 2>&1 || missing+=(googletest)
# The 32-bit C library and its loader, with which the i686 build runs here.
[[ -e /lib/ld-linux.so.2 ]] || missing+=(libc6-i386)
if ((${#missing[@]})); then
  echo "== installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
seconds[install]=$(since "$start")

# The x86-64 build the others are compared with; .ci/run has made it.
if [[ ! -x build/dedupe ]]; then
  cmake -B build && cmake --build build --target dedupe
fi

for entry in "${targets[@]}"; do
  read -r target dir <<<"$entry"
  emulator=$(emulator_of "$target")
  echo "== $target: build"
  start=$(now)
  cmake -B "$dir" --toolchain "cmake/$target.cmake" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  cmake --build "$dir"
  seconds[${target}_build]=$(since "$start")

  echo "== $target: tests"
  start=$(now)
  leave_out=()
  [[ -z "${left_out[$target]:-}" ]] || leave_out=(-E "${left_out[$target]}")
  ctest --test-dir "$dir" --output-on-failure --parallel 2 -LE stepper "${leave_out[@]}"
  seconds[${target}_test]=$(since "$start")

  echo "== $target: outputs compared with x86-64"
  start=$(now)
  # shellcheck disable=SC2086  # the emulator's words
  bash .ci/compare_builds.sh build "$dir" $emulator
  seconds[${target}_compare]=$(since "$start")
done

echo "== ports: seconds per step"
echo "install ${seconds[install]}"
printf '%-24s %8s %8s %8s\n' target build test compare
for entry in "${targets[@]}"; do
  read -r target _ <<<"$entry"
  printf '%-24s %8s %8s %8s\n' "$target" "${seconds[${target}_build]}" \
    "${seconds[${target}_test]}" "${seconds[${target}_compare]}"
done
echo "ports.sh: every target passed its tests and agrees with x86-64"
