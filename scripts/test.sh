#!/usr/bin/env bash
# The whole test suite: the Linux build with warnings as errors, the same
# tests under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer (a clang build of everything; every clang build checks the
# lock annotations, -Wthread-safety from CMakeLists.txt), the
# include layers, the layout (.clang-format) and clang-tidy, the Debian
# package made from the main build, unpacked and checked, the Windows build
# under Wine, and a bounded fuzz run of every parser of outside input. The
# last line sums every stage: "N passed, N failed". Each build's tests run
# beside the next build or the checks, the package checks beside clang-tidy
# and the Wine tests beside the fuzz build, so the run fits a small machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all

# Two jobs more than cores, as ninja itself would run: a compile waiting on
# the disk or a link leaves its core to another, and on a shared machine the
# run keeps its share.
jobs=$(($(nproc) + 2))
export TK_JOBS=$jobs  # the package and Windows builds
# Most end-to-end cases wait on the camera's timers rather than compute, so
# more of them run at once than there are cores.
test_jobs=$(($(nproc) * 3))
passed=0
failed=0
skipped=0  # tests that skip themselves count neither way
late_failure=0  # a failed test or check: the other stages still run
# Each heading says how far into the run it starts, so a slow stage shows.
stage() { printf '\n==== %s (at %d s) ====\n' "$*" "$SECONDS"; }
summary() {
  printf '\n(%d s in all; %d skipped)\n%d passed, %d failed\n' "$SECONDS" "$skipped" "$passed" "$failed"
}
# A build or tool that fails ends the run at once, counted as one failure,
# and takes a test run still going in the background with it.
trap 'status=$?; if [ $status -ne 0 ] && [ $late_failure -eq 0 ]; then failed=$((failed + 1)); fi
      if [ -n "${ctest_pid:-}" ]; then pkill -P "$ctest_pid" || true; kill "$ctest_pid" 2>/dev/null || true; fi
      if [ -n "${side_pid:-}" ]; then pkill -P "$side_pid" || true; kill "$side_pid" 2>/dev/null || true; fi
      summary; exit $status' EXIT
# The umockdev preload library goes before a shared sanitizer runtime (GCC's;
# clang links its runtime into each program).
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
# Under simcam-runner, umockdev's preload takes locks of its own in every
# read, write and ioctl, which would hide races from ThreadSanitizer: what it
# calls is left out of view (the runner's own suppressions cover only it).
export TSAN_OPTIONS="second_deadlock_stack=1:suppressions=$PWD/testing/tsan/under-simcam-runner.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Line tables are all the debug information a failure report needs; full
# debug information costs a third of the build time on a small machine.
configure() {  # dir, optimisation, extra cmake args...
  local dir=$1 optimisation=$2; shift 2
  # CMake keeps the compiler a folder was first made with: a folder left by
  # another compiler (an earlier run's GCC sanitizer build) starts afresh.
  local compiler
  compiler=$(command -v "${CXX:-c++}")
  if [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -qx "CMAKE_CXX_COMPILER:FILEPATH=$compiler" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  # lld links the sanitized test programs in a fraction of ld.bfd's time.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTK_WERROR=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$optimisation -g1 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld "$@" >/dev/null
}

# A build's tests run in the background while the next build compiles: the
# end-to-end cases mostly wait on timers, so the compiler takes the cores they
# leave. One test run at a time; its log is shown when it is collected.
ctest_pid=""
ctest_start() {  # build dir, ctest args...
  local dir=$1; shift
  rm -f "$dir/ctest.status"
  (ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "$@" >"$dir/ctest.log" 2>&1
   echo $? >"$dir/ctest.status") &
  ctest_pid=$!
}

# Waits for the test run, shows it and adds its counts; a failed test fails
# the run at the end, after the other stages have had their say.
ctest_collect() {  # build dir
  local dir=$1 log=$1/ctest.log status
  wait "$ctest_pid" || true
  ctest_pid=""
  cat "$log"
  status=$(cat "$dir/ctest.status" 2>/dev/null || echo 1)
  local counts
  counts=$(sed -n 's/.* \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -n 1)
  # ctest counts a skipped test among those that passed.
  local skips
  skips=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
  if [ -n "$counts" ]; then
    set -- $counts
    failed=$((failed + $1))
    passed=$((passed + $2 - $1 - skips))
    skipped=$((skipped + skips))
  elif [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  [ "$status" -eq 0 ] || late_failure=1
}

# A failed check counts once and fails the run at the end.
record_failure() {  # name
  failed=$((failed + 1))
  late_failure=1
  echo "FAILED: $1"
}

# One check that passes or fails as a whole.
check() {  # name, command...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else record_failure "$name"; fi
}

# A check that runs in the background beside the next stage, which would
# leave a core idle through its single-threaded steps; one at a time. Its
# output is shown when it is collected.
side_pid=""
side_start() {  # log, command...
  local log=$1; shift
  ("$@" >"$log" 2>&1) &
  side_pid=$!
}
side_collect() {  # log; returns the check's status
  local log=$1 status=0
  wait "$side_pid" || status=$?
  side_pid=""
  cat "$log"
  return $status
}

stage "Linux build"
# Installed under /usr, as the package made from this build installs.
configure build -O2 -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build -j "$jobs"

# The sanitizer builds are clang's, which compiles them in two thirds of
# GCC's time; GCC's warnings come from the main build.
stage "AddressSanitizer + UndefinedBehaviorSanitizer build by clang, the Linux tests beside it"
ctest_start build --timeout 600
CC=clang CXX=clang++ configure build-asan -O1 -DTK_SANITIZE=ON -DTK_BENCH=OFF
cmake --build build-asan -j "$jobs"
stage "Linux tests"
ctest_collect build

stage "ThreadSanitizer build by clang: everything, tests included, with the thread-safety analysis as errors; the AddressSanitizer tests beside it"
ctest_start build-asan --timeout 900
CC=clang CXX=clang++ configure build-tsan -O1 -DTK_TSAN=ON
cmake --build build-tsan -j "$jobs"
passed=$((passed + 1))  # the thread-safety analysis, as one check
stage "AddressSanitizer + UndefinedBehaviorSanitizer tests"
ctest_collect build-asan

# The whole system runs here too, the real service under simcam-runner, with
# umockdev's preload out of view (TSAN_OPTIONS above), so that races between
# its threads show. They run beside the checks that follow.
ctest_start build-tsan --timeout 900

stage "Include layers"
check "include layers" scripts/check-layers.sh

stage "Layout (.clang-format)"
check "layout" bash -c "git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror"

# The package's build and checks are mostly single-threaded (configure,
# debhelper's steps, lintian, the example): they run beside clang-tidy. The
# debug-symbol packages are left out: nothing checks them.
stage "Debian packages, beside clang-tidy: built with debhelper, lintian, unpacked, the files checked, the example built against them"
side_start build/package-check.log env DEB_BUILD_OPTIONS="noautodbgsym ${DEB_BUILD_OPTIONS:-}" \
  tests/package/check-package.sh

stage "clang-tidy on the production code and testing/, and on the Windows files through the mingw build's compile database"
check "clang-tidy" scripts/tidy.sh build-tsan "$jobs" build-win32

stage "Debian packages: their checks"
check "Debian package" side_collect build/package-check.log

stage "ThreadSanitizer tests"
ctest_collect build-tsan

# Every parser of outside input, 30 s each, from its seeds: each target has
# its folder in fuzz/corpus/.
fuzz_targets=()
for corpus in fuzz/corpus/*/; do fuzz_targets+=("$(basename "$corpus")"); done
fuzz_build() {
  stage "Fuzzing the parsers: their build"
  CC=clang CXX=clang++ configure build-fuzz -O1 -DTK_FUZZ=ON -DTK_TESTS=OFF -DTK_BENCH=OFF
  cmake --build build-fuzz -j "$jobs" --target fuzz_targets
}

# The Windows tests run one program at a time under Wine, beside the fuzz
# build; they are collected before the fuzzers take the cores.
if [ -x scripts/build-windows.sh ]; then
  stage "Windows build"
  scripts/build-windows.sh build-win32 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  side_start build-win32/wine-tests.log tests/win32/run-wine-tests.sh
  fuzz_build
  stage "Windows tests under Wine"
  wine_status=0
  side_collect build-win32/wine-tests.log || wine_status=1
  # Each program closes with its own "N passed, N failed" line, which Wine's
  # console ends in CR-LF. A program that ended without one (a crash, a
  # time-out) and the example, which prints none, count once: failed when
  # the runner names it among the failures, else passed.
  read -r wine_passed wine_failed < <(tr -d '\r' <build-win32/wine-tests.log | awk '
    function end_program() { if (inside && !summed) unsummed[name] = 1; inside = 0 }
    /^---- .* ----$/ { end_program(); name = $(NF - 1); inside = 1; summed = 0; next }
    /^[0-9]+ passed, [0-9]+ failed$/ { p += $1; f += $3; summed = 1; next }
    /^FAILED under Wine: / { for (i = 4; i <= NF; i++) bad[$i] = 1 }
    END {
      end_program()
      for (n in unsummed) { if (n in bad) f++; else p++ }
      print p + 0, f + 0
    }')
  passed=$((passed + wine_passed))
  failed=$((failed + wine_failed))
  if [ $wine_status -ne 0 ]; then
    if [ "$wine_failed" -gt 0 ]; then late_failure=1; else record_failure "Windows tests"; fi
  fi
else
  fuzz_build
fi

stage "Fuzzing the parsers (30 s each, side by side)"
fuzz_pids=()
for target in "${fuzz_targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  build-fuzz/fuzz/"${target}_fuzz" -max_total_time=30 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/${target}-" "build-fuzz/corpus/$target" "fuzz/corpus/$target" \
    2>"build-fuzz/$target.log" &
  fuzz_pids+=($!)
done
for i in "${!fuzz_targets[@]}"; do
  target=${fuzz_targets[$i]}
  if wait "${fuzz_pids[$i]}"; then
    printf '%s: %s execs\n' "$target" \
      "$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/$target.log")"
    passed=$((passed + 1))
  else
    tail -n 60 "build-fuzz/$target.log"
    record_failure "fuzzing $target"
  fi
done

[ $late_failure -eq 0 ]
