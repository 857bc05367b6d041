#!/usr/bin/env bash
# The main job, end to end, the photographer's way: simcam-runner presents a
# simulated KELVOR QX90 as a USB device, and `tetherctl tether` (which starts
# the tether service itself) connects it, releases the shutter every second
# and saves three images into a folder, a hook script logging each step.
# The saved files are listed at the end.
#
#   scripts/demo.sh                   build dir: build/ (override: TK_BUILD_DIR)
#   TK_DEMO_OUT=DIR scripts/demo.sh   where the images go
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=${TK_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target tether_kelvor tetherctl simcam-runner

tetherctl=$(cd "$build" && pwd)/tetherctl
runner=$build/testing/simcam-runner

# A folder of the demo's own: the channel (so a service someone else runs is
# not disturbed), the service's download folder, and the hook script. The
# images go to a folder of their own, kept at the end.
work=$(mktemp -d "${TMPDIR:-/tmp}/tether_kelvor-demo.XXXXXX")
images=${TK_DEMO_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/tether_kelvor-demo-images.XXXXXX")}
mkdir -p "$images"
images=$(cd "$images" && pwd)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/channel"
mkdir "$work/downloads"

cat > "$work/on-image.sh" <<'EOF'
#!/bin/sh
# tetherctl runs this at each step: ACTION is init, start, download or stop;
# for download, ARGUMENT is the saved file's full path.
case "$ACTION" in
  download) echo "hook: $ACTION $(basename "$ARGUMENT")" ;;
  *) echo "hook: $ACTION" ;;
esac
EOF
chmod +x "$work/on-image.sh"

echo "== tetherctl tether, under a simulated camera on USB"
echo "   tetherctl tether --output-dir $images --frames 3 --interval 1 --hook-script on-image.sh"
XDG_RUNTIME_DIR=$work/channel TMPDIR=$work/downloads "$runner" --camera -- \
  "$tetherctl" tether --output-dir "$images" --frames 3 --interval 1 \
  --hook-script "$work/on-image.sh" 2>&1 | sed 's/^/  /' ||
  { rc=$?; echo "demo: tetherctl tether failed with exit status $rc" >&2; exit 1; }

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
