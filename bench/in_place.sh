#!/usr/bin/env bash
# bench/in_place.sh: times runs that sort a file onto itself (outfile.euc a
# link to infile.euc) beside an older build, in interleaved rounds on the
# same generated inputs, and prints each build's median wall, user and
# system time, its least user + system time, and the ratio of the medians.
# Each run gets a fresh copy of the input, made before its clock starts.
#
#   BENCH_BASELINE=old/dedupe bench/in_place.sh               Release build in build-bench/
#   BENCH_BASELINE=old/dedupe bench/in_place.sh --built DIR   binaries already built in DIR
#
# BENCH_SIZES (default "2000000 10000000") and BENCH_ROUNDS (default 7).
set -euo pipefail

source "$(dirname "$0")/build_folder.sh" "$@"
cmake --build "$build" -j2 --target dedupe make_corpus run_timed >/dev/null
baseline=$(realpath "${BENCH_BASELINE:?set BENCH_BASELINE to the older dedupe}")
sizes=(${BENCH_SIZES:-2000000 10000000})
rounds=${BENCH_ROUNDS:-7}
corpus_dir=$build/bench-corpus
scratch=$build/bench-in-place
mkdir -p "$corpus_dir"
rm -rf "$scratch"
mkdir -p "$scratch"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for lines in "${sizes[@]}"; do
  input=$corpus_dir/infile-$lines.euc
  [[ -s $input ]] || "$build/bench/make_corpus" "$lines" $((lines / 4)) 1 "$input"
  for round in $(seq 0 "$rounds"); do
    for tool in new base; do
      dir=$scratch/$tool
      rm -rf "$dir" && mkdir -p "$dir"
      cp "$input" "$dir/words.euc"
      ln -s words.euc "$dir/infile.euc"
      ln -s words.euc "$dir/outfile.euc"
      binary=$build/dedupe
      [[ $tool == base ]] && binary=$baseline
      sync
      (cd "$dir" && "$build/bench/run_timed" -o time.txt "$binary" >/dev/null)
      ((round == 0)) || cat "$dir/time.txt" >>"$scratch/$lines.$tool"  # round 0 warms up
    done
    cmp -s "$scratch/new/words.euc" "$scratch/base/words.euc" ||
      { echo "in_place: the two builds' results differ at $lines lines" >&2; exit 1; }
  done
  echo "== $lines lines, $rounds interleaved rounds"
  for tool in new base; do
    f=$scratch/$lines.$tool
    printf '%-5s wall %s  user %s  sys %s  least cpu %s\n' "$tool" \
      "$(awk '{print $1}' "$f" | median)" "$(awk '{print $2}' "$f" | median)" \
      "$(awk '{print $3}' "$f" | median)" "$(awk '{print $2 + $3}' "$f" | sort -g | head -n 1)"
  done
  new_wall=$(awk '{print $1}' "$scratch/$lines.new" | median)
  base_wall=$(awk '{print $1}' "$scratch/$lines.base" | median)
  new_cpu=$(awk '{print $2 + $3}' "$scratch/$lines.new" | median)
  base_cpu=$(awk '{print $2 + $3}' "$scratch/$lines.base" | median)
  echo "new/base: wall $(awk -v a="$new_wall" -v b="$base_wall" 'BEGIN { printf "%.3f", a / b }')," \
    "cpu $(awk -v a="$new_cpu" -v b="$base_cpu" 'BEGIN { printf "%.3f", a / b }')"
done
