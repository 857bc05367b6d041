#!/usr/bin/env bash
# Builds the Debian package dist/tether-kelvor_VERSION_ARCH.deb with CPack,
# installing what the build needs first (with apt-get, as root or through
# sudo). The package installs under /usr.
#   scripts/package.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
scripts/install-deps.sh
# dpkg-shlibdeps (dpkg-dev) works out the runtime dependencies; file lets
# CPack strip the binaries.
missing=()
for p in dpkg-dev file; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTK_TESTS=OFF >/dev/null
cmake --build "$dir" -j "${TK_JOBS:-$(nproc)}"
mkdir -p dist
(cd "$dir" && cpack -G DEB -B "$PWD/../dist" >/dev/null)
rm -rf dist/_CPack_Packages
ls dist/tether-kelvor_*.deb
