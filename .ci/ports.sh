#!/usr/bin/env bash
# The ports leg: cross-builds dedupe and its tests for 64-bit ARM, big-endian
# s390x, 32-bit ARM and 32-bit x86 with Debian's cross compilers (warnings
# are errors), runs every test (under qemu-user; i686 natively), and
# compares each build's outputs byte for byte with the x86-64 build in build/
# on the bundled sample and generated inputs. Installs what is missing. Any
# failing test or difference fails the leg; the time of each step is shown
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# Each target: its toolchain file, its build folder, and the command that
# runs one of its programs here (none: natively).
targets=(
  "aarch64-linux-gnu build-aarch64 qemu-aarch64 -L /usr/aarch64-linux-gnu"
  "s390x-linux-gnu build-s390x qemu-s390x -L /usr/s390x-linux-gnu"
  "arm-linux-gnueabihf build-armhf qemu-arm -L /usr/arm-linux-gnueabihf"
  "i686-linux-gnu build-i686"
)

declare -A seconds
now() { date +%s%N; }
since() { awk -v ns=$(($(now) - $1)) 'BEGIN { printf "%.1f", ns / 1e9 }'; }

start=$(now)
missing=()
for entry in "${targets[@]}"; do
  read -r target _ <<<"$entry"
  command -v "$target-g++" >/dev/null || missing+=("g++-$target")
done
for qemu in qemu-aarch64 qemu-s390x qemu-arm; do
  command -v "$qemu" >/dev/null || { missing+=(qemu-user); break; }
done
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
  read -r target dir emulator <<<"$entry"
  echo "== $target: build"
  start=$(now)
  cmake -B "$dir" --toolchain "cmake/$target.cmake" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  cmake --build "$dir"
  seconds[${target}_build]=$(since "$start")

  echo "== $target: tests"
  start=$(now)
  ctest --test-dir "$dir" --output-on-failure --parallel 2
  seconds[${target}_test]=$(since "$start")

  echo "== $target: outputs compared with x86-64"
  start=$(now)
  # shellcheck disable=SC2086  # the emulator's words
  bash .ci/compare_builds.sh build "$dir" $emulator
  seconds[${target}_compare]=$(since "$start")
done

echo "== ports: seconds per step"
echo "install ${seconds[install]}"
printf '%-22s %8s %8s %8s\n' target build test compare
for entry in "${targets[@]}"; do
  read -r target _ <<<"$entry"
  printf '%-22s %8s %8s %8s\n' "$target" "${seconds[${target}_build]}" \
    "${seconds[${target}_test]}" "${seconds[${target}_compare]}"
done
echo "ports.sh: every target passed its tests and agrees with x86-64"
