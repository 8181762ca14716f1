#!/usr/bin/env bash
# Builds the Debian packages morla-server_<version>_amd64.deb and
# morla-agent_<version>_amd64.deb: a RelWithDebInfo build without tests in build/ (the
# tree run.sh uses too), then CPack's DEB generator on it (packaging/CMakeLists.txt).
# The version comes from the git tag or the CMake project version (cmake/Version.cmake),
# fixed when CMake configures build/.
#
# Usage: scripts/package.sh [OUTPUT_DIR]   (default build/packages)
# Settings (environment): MORLA_JOBS (build parallelism, default 2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

out=${1:-build/packages}
scripts/deps.sh

# Web front end: built before CMake runs, so that the server embeds the current bundle.
scripts/build-web.sh

echo "package.sh: building morla-server and morla-agent in build/"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORLA_TESTS=OFF \
  -DMORLA_BENCH=OFF -DMORLA_SANITIZE=OFF >build-configure.log 2>&1 ||
  { cat build-configure.log >&2; exit 1; }
rm -f build-configure.log
ninja -C build -j"${MORLA_JOBS:-2}" morla-server morla-agent

mkdir -p "$out"
rm -f "$out"/morla-server_*.deb "$out"/morla-agent_*.deb
out=$(cd "$out" && pwd)
echo "package.sh: packaging into $out"
cpack --config build/CPackConfig.cmake -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages" "$out/cpack.log"
for deb in "$out"/morla-server_*.deb "$out"/morla-agent_*.deb; do
  echo "package.sh: $deb"
  dpkg-deb --field "$deb" Package Version Depends | sed 's/^/  /'
done
