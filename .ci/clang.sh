#!/usr/bin/env bash
# The clang leg: builds everything with clang in build-clang, with the
# warnings the g++ build has and every warning an error, runs every test,
# and compares its outputs byte for byte with the g++ build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

command -v clang++ >/dev/null || {
  apt-get update -qq && apt-get install -y -qq --no-install-recommends clang >/dev/null
}
if [[ ! -x build/dedupe ]]; then
  cmake -B build && cmake --build build --target dedupe
fi

start=$SECONDS
cmake -B build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-clang
built=$SECONDS
ctest --test-dir build-clang --output-on-failure --parallel 2
tested=$SECONDS
bash .ci/compare_builds.sh build build-clang
echo "clang.sh: build $((built - start)) s, tests $((tested - built)) s, comparison $((SECONDS - tested)) s"
