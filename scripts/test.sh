#!/usr/bin/env bash
# Builds everything and runs every test. By default the build carries AddressSanitizer and
# UndefinedBehaviorSanitizer; "scripts/test.sh tsan" uses ThreadSanitizer instead and
# "scripts/test.sh plain" no sanitizer. A second argument, a ctest label, builds and runs only
# the tests that carry it: "scripts/test.sh tsan threads" is CI's ThreadSanitizer run.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-asan}"
label="${2:-}"
case "$mode" in
  asan)  dir=build-asan; flags=(-DENABLE_ASAN=ON -DENABLE_UBSAN=ON) ;;
  tsan)  dir=build-tsan; flags=(-DENABLE_TSAN=ON) ;;
  plain) dir=build;      flags=() ;;
  *) echo "usage: $0 [asan|tsan|plain] [label]" >&2; exit 2 ;;
esac

start=$(date +%s)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=OFF "${flags[@]}"
filter=()
if [ -n "$label" ]; then
  # Every test is a binary of its own name: build those of the label (and what they start).
  mapfile -t targets < <(ctest --test-dir "$dir" -N -L "$label" | sed -n 's/^ *Test *#[0-9]*: //p')
  if [ ${#targets[@]} -eq 0 ]; then
    echo "test.sh: no test carries the label $label" >&2
    exit 2
  fi
  cmake --build "$dir" --target "${targets[@]}"
  filter=(-L "$label")
else
  cmake --build "$dir"
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0
ctest --test-dir "$dir" --output-on-failure -j2 --timeout 300 "${filter[@]}" || status=$?
# Each skipped test with the reason it gave.
log="$dir/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -q '^SKIP: ' "$log"; then
  echo "Skipped, and why:"
  awk '/^[0-9]+\/[0-9]+ Testing: /{name=$3} /^SKIP: /{print "  " name ": " substr($0, 7)}' "$log"
fi
echo "test.sh $mode ${label:-all}: $(( $(date +%s) - start )) s"
exit "$status"
