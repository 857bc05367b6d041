#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the demo and the tests use.
#   scripts/install-deps.sh          what the Linux build and the demo need
#   scripts/install-deps.sh all      also clang (sanitizers, fuzzing, thread-safety, clang-tidy,
#                                    clang-format), man (the package check), mingw-w64 and Wine
#   scripts/install-deps.sh package  also what makes and checks the Debian packages (debhelper,
#                                    dpkg-buildpackage, lintian, man)
set -euo pipefail

linux=(build-essential cmake ninja-build pkg-config git ca-certificates
       libgtest-dev libgmock-dev libusb-1.0-0-dev umockdev libumockdev-dev libglib2.0-dev
       libmicrohttpd-dev libturbojpeg0-dev libjpeg-dev)
# chromium: the viewer's browser tests and benchmark; libjpeg-turbo-progs: djpeg, the bench's yardstick.
# lld: the test script's Linux builds link with it.
extra=(clang clang-tidy clang-format man-db libclang-rt-14-dev lld g++-mingw-w64-x86-64 wine wine64 xvfb
       xauth chromium libjpeg-turbo-progs)

package=(dpkg-dev debhelper file lintian man-db)

want=("${linux[@]}")
case "${1:-}" in
  all) want+=("${extra[@]}" "${package[@]}") ;;
  package) want+=("${package[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
