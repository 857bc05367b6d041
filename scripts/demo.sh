#!/usr/bin/env bash
# The main job, end to end: the tether service runs under simcam-runner,
# which presents a simulated KELVOR QX90 as a USB device; tetherctl drives
# it as the plug-in would: list, connect, read the settings, capture three
# images, disconnect, shut down. The images land in a folder of their own,
# printed at the end.
#
#   scripts/demo.sh                 build dir: build/ (override: TK_BUILD_DIR)
#   TK_DEMO_OUT=DIR scripts/demo.sh   where the images go
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=${TK_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target tether_kelvor tetherctl simcam-runner

service=$build/tether_kelvor
tetherctl=$build/tetherctl
runner=$build/testing/simcam-runner

# A channel directory of the demo's own, so a service someone else runs is
# not disturbed; the images go to their own folder.
channel=$(mktemp -d "${TMPDIR:-/tmp}/tether_kelvor-demo-channel.XXXXXX")
images=${TK_DEMO_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/tether_kelvor-demo-images.XXXXXX")}
mkdir -p "$images"
images=$(cd "$images" && pwd)
runner_pid=
cleanup() {
  if [ -n "$runner_pid" ] && kill -0 "$runner_pid" 2>/dev/null; then
    kill "$runner_pid" 2>/dev/null || true
    wait "$runner_pid" 2>/dev/null || true
  fi
  rm -rf "$channel"
}
trap cleanup EXIT

echo "== the service, under a simulated camera on USB"
XDG_RUNTIME_DIR=$channel TMPDIR=$images "$runner" --camera -- "$service" \
  > >(sed 's/^/  service: /') 2> >(sed 's/^/  service: /' >&2) &
runner_pid=$!

for _ in $(seq 100); do
  [ -S "$channel/tether_kelvor-plugin-output" ] && break
  sleep 0.1
done

echo "== tetherctl: list, connect, settings, capture 3, disconnect, shutdown"
XDG_RUNTIME_DIR=$channel "$tetherctl" --no-start \
  list connect settings capture 3 disconnect shutdown | sed 's/^/  /'

wait "$runner_pid" || true  # the service exits with 1 after "shutdown"
runner_pid=

echo "== the images"
count=0
for f in "$images"/*; do
  [ -f "$f" ] || continue
  magic=$(head -c 3 "$f" | od -An -tx1 | tr -d ' \n')
  kind="not a JPEG"
  [ "$magic" = "ffd8ff" ] && kind="JPEG image"
  printf '  %s  %s bytes  %s\n' "$f" "$(stat -c %s "$f")" "$kind"
  count=$((count + 1))
done
if [ "$count" -ne 3 ]; then
  echo "demo: expected 3 images in $images, found $count" >&2
  exit 1
fi
echo "Images are in $images"
