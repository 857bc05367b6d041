#!/usr/bin/env bash
# Builds the Debian package dist/tether-kelvor_VERSION_ARCH.deb with CPack,
# installing what the build needs first (with apt-get, as root or through
# sudo). The package installs under /usr.
#   scripts/package.sh [--as-configured] [build-dir]
# --as-configured packages a build folder configured elsewhere (the test
# script's main build) as it stands instead of a release build of its own;
# its install prefix must be /usr.
set -euo pipefail
cd "$(dirname "$0")/.."
as_configured=0
if [ "${1:-}" = --as-configured ]; then
  as_configured=1
  shift
fi
dir=${1:-build-package}
scripts/install-deps.sh package

if [ $as_configured -eq 1 ]; then
  grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$dir/CMakeCache.txt" ||
    { echo "$dir is not configured with CMAKE_INSTALL_PREFIX=/usr" >&2; exit 1; }
else
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTK_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j "${TK_JOBS:-$(nproc)}"
mkdir -p dist
(cd "$dir" && cpack -G DEB -B "$PWD/../dist" >/dev/null)
rm -rf dist/_CPack_Packages
# The package just made, by the name CPack gives it (older ones may be beside it).
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
echo "dist/tether-kelvor_${version}_$(dpkg --print-architecture).deb"
