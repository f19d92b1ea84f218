#!/bin/sh
# Runs a test command only when what it needs is there; otherwise reports the test skipped
# (exit 77, which ctest shows as "Skipped") and says what is missing and how to get it.
#
# usage: needs.sh [WHAT...] -- COMMAND [ARG...]
#   WHAT is a program looked up on PATH ("node", "chromium"), "node>=N" for a Node.js of at
#   least major version N, "npm:DIR" for the npm tools installed in DIR (a node_modules beside
#   its package.json), or "py:MODULE" for a module /usr/bin/python3 can import.
set -u
missing=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  what="$1"
  shift
  case "$what" in
    node\>=*)
      want="${what#node>=}"
      if ! command -v node >/dev/null 2>&1; then
        missing="$missing; node is not on PATH"
      else
        major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
        if [ "${major:-0}" -lt "$want" ]; then
          missing="$missing; node $major is older than $want"
        fi
      fi
      ;;
    npm:*)
      dir="${what#npm:}"
      if [ ! -f "$dir/node_modules/.package-lock.json" ]; then
        missing="$missing; the npm tools of $dir are not installed"
      fi
      ;;
    py:*)
      mod="${what#py:}"
      if ! /usr/bin/python3 -c "import $mod" >/dev/null 2>&1; then
        missing="$missing; python3 cannot import $mod"
      fi
      ;;
    *)
      if ! command -v "$what" >/dev/null 2>&1; then
        missing="$missing; $what is not on PATH"
      fi
      ;;
  esac
done
if [ "${1:-}" != "--" ] || [ $# -lt 2 ]; then
  echo "usage: needs.sh [WHAT...] -- COMMAND [ARG...]" >&2
  exit 2
fi
shift
if [ -n "$missing" ]; then
  echo "SKIP: ${missing#; } (scripts/install-deps.sh installs what the tests need)"
  exit 77
fi
exec "$@"
