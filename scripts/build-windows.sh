#!/usr/bin/env bash
# The Windows build: cross-compiles tether_kelvor.exe and the Windows test
# programs with mingw-w64 into build-win32 (or the folder given).
#   scripts/build-windows.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win32}
[ $# -gt 0 ] && shift
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTK_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "${TK_JOBS:-$(nproc)}" --target tether_kelvor tk_win32_tests
echo "built $dir/tether_kelvor.exe and the Windows tests in $dir/tests/win32"
