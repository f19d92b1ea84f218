#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (plus ASan and UBSan) and runs each for a
# set time, from the corpus kept in the repository; prints executions and crashes per target.
#
#   faults/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
#
# New inputs found go to build-fuzz/corpus/<target>; crashes to build-fuzz/crashes/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_BENCHMARKS=OFF -DENABLE_FUZZ=ON -DENABLE_ASAN=ON -DENABLE_UBSAN=ON \
  -DTHREAD_SAFETY_ANALYSIS=OFF >/dev/null
targets=(ami_stream history_record http_request command_request chats_api_body chats_incoming)
cmake --build "$dir" --target "${targets[@]/%/_fuzz}"

printf '%-16s %12s %8s %s\n' target executions crashes corpus
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/crashes/$t"
  log="$dir/fuzz-$t.log"
  "$dir/fuzz/${t}_fuzz" "$dir/corpus/$t" "fuzz/corpus/$t" -max_total_time="$seconds" \
    -artifact_prefix="$dir/crashes/$t/" -print_final_stats=1 >"$log" 2>&1 || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=$(find "$dir/crashes/$t" -type f | wc -l)
  printf '%-16s %12s %8s %s\n' "$t" "${execs:-?}" "$crashes" "$(ls "$dir/corpus/$t" | wc -l) inputs"
done
