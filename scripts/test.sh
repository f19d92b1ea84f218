#!/usr/bin/env bash
# Builds everything and runs every test. By default the build carries AddressSanitizer and
# UndefinedBehaviorSanitizer; "scripts/test.sh tsan" uses ThreadSanitizer instead and
# "scripts/test.sh plain" no sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-asan}"
case "$mode" in
  asan)  dir=build-asan; flags=(-DENABLE_ASAN=ON -DENABLE_UBSAN=ON) ;;
  tsan)  dir=build-tsan; flags=(-DENABLE_TSAN=ON) ;;
  plain) dir=build;      flags=() ;;
  *) echo "usage: $0 [asan|tsan|plain]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=OFF "${flags[@]}"
cmake --build "$dir"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0
ctest --test-dir "$dir" --output-on-failure -j2 --timeout 300 || status=$?
# Each skipped test with the reason it gave.
log="$dir/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -q '^SKIP: ' "$log"; then
  echo "Skipped, and why:"
  awk '/^[0-9]+\/[0-9]+ Testing: /{name=$3} /^SKIP: /{print "  " name ": " substr($0, 7)}' "$log"
fi
exit "$status"
