#!/usr/bin/env bash
# Checks the lock annotations: every production source (the libraries and both daemons, not
# tests, test helpers, tools or fuzzers) is compiled by clang with -Wthread-safety -Werror,
# syntax only. Prints every finding, their count and the time taken; fails on any finding.
# An argument (a regular expression) checks only the sources whose path it matches.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${THREAD_SAFETY_BUILD_DIR:-build-clang-tsa}"

start=$(date +%s)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_BENCHMARKS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTHREAD_SAFETY_ANALYSIS=ON >/dev/null

status=0
python3 - "$(pwd)" "$dir/compile_commands.json" "${JOBS:-2}" "${1:-}" <<'PY' || status=$?
import concurrent.futures, json, os, re, shlex, subprocess, sys

top, db, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
only = re.compile(sys.argv[4]) if sys.argv[4] else None  # a path pattern, while working on it
production = re.compile(r'^(base|bus|chats|pbxlink)/')

def wanted(path):
    name = os.path.basename(path)
    return (production.match(path) and 'test' not in name and name.endswith('.cc')
            and (only is None or only.search(path)))

commands = {}
for entry in json.load(open(db)):
    path = os.path.relpath(os.path.realpath(entry['file']), top)
    if not wanted(path) or path in commands:
        continue
    args = shlex.split(entry['command']) if 'command' in entry else list(entry['arguments'])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == '-o':
            skip = True
        elif not os.path.basename(a).startswith('ccache'):
            out.append(a)
    commands[path] = (entry['directory'], out + ['-fsyntax-only', '-Wthread-safety', '-Werror', '-ferror-limit=0'])

def check(item):
    path, (cwd, args) = item
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    return path, r.returncode, r.stderr

failed, findings = 0, 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for path, rc, err in pool.map(check, sorted(commands.items())):
        if rc != 0:
            failed += 1
        findings += len(re.findall(r'^\S+:\d+:\d+: (?:warning|error):', err, re.M))
        if err:
            sys.stdout.write(err)
print(f'check-thread-safety: {len(commands)} sources, {findings} findings, {failed} failed')
sys.exit(1 if failed or findings else 0)
PY
echo "check-thread-safety: $(( $(date +%s) - start )) s"
exit $status
