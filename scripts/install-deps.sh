#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run both daemons.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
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
  python3-jsonschema
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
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
# checks as skipped.
top="$(cd "$(dirname "$0")/.." && pwd)"
for tools in "$top/docs/tools" "$top/testing/browser"; do
  if command -v npm >/dev/null 2>&1 && [ -f "$tools/package-lock.json" ] \
      && [ ! -f "$tools/node_modules/.package-lock.json" ]; then
    echo "install-deps: installing the npm tools of ${tools#"$top"/}"
    (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error) \
      || echo "install-deps: npm tools of ${tools#"$top"/} not installed; their checks will be skipped"
  fi
done
