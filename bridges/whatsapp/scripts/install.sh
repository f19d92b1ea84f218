#!/bin/sh
# Installs the bridge's modules exactly as the lock file names them. Without the npm registry
# it reports itself skipped (exit 77) with the reason; it never fails for that alone.
set -u
cd "$(dirname "$0")/.."
out="$(npm ci --no-audit --no-fund --prefer-offline 2>&1)"
rc=$?
if [ $rc -eq 0 ]; then
  echo "$out" | tail -n 3
  exit 0
fi
if ! npm ping >/dev/null 2>&1; then
  echo "$out" | tail -n 5
  echo "SKIP: the npm registry cannot be reached, so npm ci cannot install the bridge's modules"
  exit 77
fi
echo "$out"
exit $rc
