#!/usr/bin/env bash
# The whole test suite: the Linux build with warnings as errors, the same
# tests under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the Debian package unpacked and checked, a bounded fuzz
# run of every parser of outside input, and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all

jobs=$(nproc)
stage() { printf '\n==== %s ====\n' "$*"; }
# The umockdev preload library goes before the sanitizer runtimes.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
export TSAN_OPTIONS=second_deadlock_stack=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTK_WERROR=ON "$@" >/dev/null
}

stage "Linux build"
configure build
cmake --build build -j "$jobs"
stage "Linux tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan -DTK_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900

stage "ThreadSanitizer"
configure build-tsan -DTK_TSAN=ON
cmake --build build-tsan -j "$jobs"
# libusb itself is not instrumented, so the tests that go through the real
# USB layer (under simcam-runner) would report its internal locking.
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 \
  -E '^(system_tests|simcam_usb_tests|camera_session_usb_tests)'

stage "Debian package: build, unpack, check the files and build the example against it"
TK_JOBS=$jobs tests/package/check-package.sh

# Every parser of outside input, 30 s each, from its seeds in fuzz/corpus/.
fuzz_targets=(value_decoder ptp_container ptp_dataset camera_status image_file_name)
stage "Fuzzing the parsers (30 s each)"
CC=clang CXX=clang++ configure build-fuzz -DTK_FUZZ=ON -DTK_TESTS=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
for target in "${fuzz_targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  build-fuzz/fuzz/"${target}_fuzz" -max_total_time=30 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/${target}-" "build-fuzz/corpus/$target" "fuzz/corpus/$target" \
    2>"build-fuzz/$target.log" || { tail -n 60 "build-fuzz/$target.log"; exit 1; }
  printf '%s: %s execs\n' "$target" \
    "$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/$target.log")"
done

if [ -x scripts/build-windows.sh ]; then
  stage "Windows build"
  scripts/build-windows.sh
  stage "Windows tests under Wine"
  tests/win32/run-wine-tests.sh
fi
