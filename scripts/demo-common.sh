# Sourced by the demo scripts (from the repository root): builds what a demo runs, keeps the
# pids of the processes it starts so that they stop with it, and finds free loopback ports.
build="${DEMO_BUILD_DIR:-build-demo}"
pids=()

# demo_build TARGET...: the dependencies, then the targets, in $build.
demo_build() {
  scripts/install-deps.sh >/dev/null
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" --target "$@"
}

# Stops every process in $pids and waits for them.
demo_stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# free_port FROM: the first loopback port from FROM on that nothing listens on.
free_port() {
  local p
  for p in $(seq "$1" $(($1 + 200))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port near $1" >&2; exit 1
}
