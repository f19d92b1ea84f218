#!/usr/bin/env bash
# Builds the Debian packages of both daemons into build-pkg/: pbxlink_<version>_<arch>.deb and,
# once the chats daemon exists, chats_<version>_<arch>.deb. Each carries its daemon's version.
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
