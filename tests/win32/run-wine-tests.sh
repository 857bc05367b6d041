#!/usr/bin/env bash
# Runs every Windows test program of a cross build under Wine, one after the
# other, in a Wine prefix of its own with the null graphics driver (windows
# work without an X display).
#   tests/win32/run-wine-tests.sh [build-dir]      (default build-win32)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-win32}
tests_dir="$build/tests/win32"
[ -d "$tests_dir" ] || { echo "no $tests_dir: run scripts/build-windows.sh first" >&2; exit 2; }

case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
export WINEPREFIX="${TK_WINEPREFIX:-$build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko installer dialogs
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix $WINEPREFIX"
  timeout 300 wineboot -i >/dev/null 2>&1
  timeout 120 wineserver -w
fi
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w

failed=()
for exe in "$tests_dir"/win32_*_test.exe; do
  name=$(basename "$exe" .exe)
  printf '\n---- %s ----\n' "$name"
  # The program finds its service binaries relative to its own folder.
  if (cd "$tests_dir" && timeout 600 wine "./$name.exe"); then :; else failed+=("$name"); fi
  # A program that hung leaves its processes behind: end them before the next.
  timeout 60 wineserver -w || wineserver -k
done

# The client library's example over the named pipes, against the service
# with its simulated camera: it must print the downloaded image's path.
example="$build/examples/capture_one.exe"
if [ -f "$example" ]; then
  printf '\n---- example capture_one ----\n'
  if out=$(cd "$tests_dir" && timeout 300 wine "$example" tether_kelvor_sim.exe 2>&1) &&
     printf '%s\n' "$out" | grep -q '\.JPG'; then
    printf '%s\n' "$out"
  else
    printf '%s\n' "$out"
    failed+=(capture_one)
  fi
  timeout 60 wineserver -w || wineserver -k
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED under Wine: ${failed[*]}" >&2
  exit 1
fi
echo "all Windows tests passed under Wine"
