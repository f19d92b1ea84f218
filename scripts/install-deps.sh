#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run both daemons, Node.js and npm
# when they are missing, and the npm tools of the browser and contract tests.
# Safe to run again: packages already present are left as they are.
#
# usage: scripts/install-deps.sh [--dry-run]
#   --dry-run  says what it would install and installs nothing.
set -euo pipefail

dry_run=0
case "${1:-}" in
  "") ;;
  --dry-run) dry_run=1 ;;
  *) echo "usage: $0 [--dry-run]" >&2; exit 2 ;;
esac

packages=(
  build-essential g++ clang cmake ninja-build pkg-config git
  libnats-dev nats-server
  liblmdb-dev
  libboost-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libfmt-dev libspdlog-dev
  libcli11-dev
  libexpected-dev
  libqrencode-dev libpng-dev libstb-dev zbar-tools
  libssl-dev openssl
  libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-jsonschema python3-yaml
  man-db
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm run the browser and contract tests. Debian 12 ships Node 18, which every npm
# tool used here runs on. A Node.js installed some other way (with its own npm) is kept:
# Debian's packages are asked for only when the command is missing, since Debian's npm
# conflicts with other builds of Node.js.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
elif [ "$dry_run" -eq 1 ]; then
  echo "install-deps: would install ${missing[*]}"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Test and documentation tooling from npm: the contract checkers and the browser driver.
# Optional: without npm, or when the registry cannot be reached, the suite reports those
# checks as skipped and says why.
top="$(cd "$(dirname "$0")/.." && pwd)"
for tools in "$top/docs/tools" "$top/testing/browser"; do
  name="${tools#"$top"/}"
  if [ ! -f "$tools/package-lock.json" ] || [ -f "$tools/node_modules/.package-lock.json" ]; then
    continue
  fi
  if [ "$dry_run" -eq 1 ]; then
    echo "install-deps: would install the npm tools of $name"
  elif ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: no npm; the checks that use the npm tools of $name will be skipped"
  else
    echo "install-deps: installing the npm tools of $name"
    (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error --fetch-retries=1) \
      || echo "install-deps: npm tools of $name not installed; their checks will be skipped"
  fi
done
