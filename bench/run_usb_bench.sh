#!/bin/sh
# Runs usb_bench under simcam-runner. Usage: bench/run_usb_bench.sh [build dir] [repeats]
set -e
build=${1:-build}
exec "$build/testing/simcam-runner" --camera --polls=0 -- "$build/bench/usb_bench" ${2:-3}
