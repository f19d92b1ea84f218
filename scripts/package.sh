#!/usr/bin/env bash
# Builds the Debian packages of both daemons into build-pkg/: pbxlink_<version>_<arch>.deb and
# chats_<version>_<arch>.deb, each with its daemon's version, binary, unit, manual page and
# sample configuration. When lintian is installed, checks each package with it.
# Usage: scripts/package.sh [BUILD_DIR]   (default build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${1:-build-pkg}"
# Only the daemons are built: installing does not build the whole tree first.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
components=$(sed -n 's/^set(CPACK_COMPONENTS_ALL "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
for c in ${components//;/ }; do
  cmake --build "$dir" --target "$c" -j"${JOBS:-2}"
  (cd "$dir" && cpack -G DEB -D CPACK_COMPONENTS_ALL="$c")
done
ls -l "$dir"/*.deb
if command -v lintian >/dev/null 2>&1; then
  lintian --info "$dir"/*.deb
else
  echo "package: lintian is not installed; the packages were not checked"
fi
