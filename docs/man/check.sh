#!/bin/sh
# Renders each manual page given the way lintian does and fails on any warning groff or man
# gives (unknown requests, lines that cannot be broken, bad escapes).
# usage: check.sh PAGE...
set -u
failed=0
for page in "$@"; do
  out="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)"
  if [ -n "$out" ]; then
    echo "$page:"
    echo "$out"
    failed=1
  fi
  if ! grep -q '^\.SH NAME' "$page"; then
    echo "$page: no NAME section"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "manual pages render without warnings: $*"
exit "$failed"
