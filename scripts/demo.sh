#!/usr/bin/env bash
# The main job, end to end. (Grows into the full capture demo as the camera
# path lands.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "built build/tether_kelvor"
