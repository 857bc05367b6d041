#!/usr/bin/env bash
# clang-tidy (.clang-tidy: warnings are errors) over the production code and
# testing/ (the simulated camera, the browser driver), from a build folder's
# compile_commands.json. Given a mingw-w64 build folder too, the Windows-only
# files (platform/win32, the client library's channel_win32.cpp, tests/win32)
# get the same, through that build's compile database read by clang
# (scripts/mingw-compile-db.sh), after a clang -fsyntax-only pass over every
# file of the Windows build with its warnings and the lock analysis as errors.
# Tests, benchmarks and fuzz targets are left out of clang-tidy.
#   scripts/tidy.sh BUILD_DIR [JOBS] [MINGW_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder with compile_commands.json}
jobs=${2:-$(nproc)}
mingw=${3:-}
log=$build/tidy.log

# A file compiled into two targets (the value encoding, also in the client
# library) has two entries, and clang-tidy would check it once for each: it
# reads a copy of the database with each file's first entry only.
once() {  # compile database folder; prints the copy's folder
  mkdir -p "$1/tidy-db"
  python3 - "$1/compile_commands.json" "$1/tidy-db/compile_commands.json" <<'EOF'
import json, sys
first = {}
for entry in json.load(open(sys.argv[1])):
    first.setdefault(entry["file"], entry)
json.dump(list(first.values()), open(sys.argv[2], "w"), indent=1)
EOF
  echo "$1/tidy-db"
}

# A finding fails the run at the end (the log is searched), not at once. One
# file per clang-tidy, so that no core waits at the end on another's batch.
tidy() {  # compile database folder, files on standard input
  xargs -P "$jobs" -n 1 clang-tidy -p "$(once "$1")" --quiet 2>/dev/null || true
}

git ls-files 'base/*.cpp' 'ptp/*.cpp' 'values/*.cpp' 'channel/*.cpp' 'service/*.cpp' \
    'camera/*.cpp' 'ui/*.cpp' 'platform/*.cpp' 'tools/*.cpp' 'testing/*.cpp' |
  grep -Ev '_test\.cpp$|/win32/|_win32\.cpp$' | tidy "$build" | tee "$log"

if [ -n "$mingw" ]; then
  db=$(scripts/mingw-compile-db.sh "$mingw" "$mingw/clang-db")
  windows_only=$(git ls-files 'platform/win32/*.cpp' 'tools/*_win32.cpp' 'tests/win32/*.cpp')
  echo "clang -fsyntax-only over $db"
  # A file built into two targets is read once.
  python3 - "$db" "$jobs" <<'EOF' 2>&1 | tee -a "$log"
import json, os, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

def syntax_only(entry):
    args = list(entry["arguments"])
    at = args.index("-o")
    del args[at:at + 2]
    args = [a for a in args if a != "-c"] + ["-fsyntax-only"]
    run = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
    return run.returncode, run.stderr

entries = {}
for entry in json.load(open(sys.argv[1])):
    entries.setdefault(os.path.abspath(os.path.join(entry["directory"], entry["file"])), entry)
with ThreadPoolExecutor(int(sys.argv[2])) as pool:
    for status, errors in pool.map(syntax_only, entries.values()):
        sys.stdout.write(errors)
        if status != 0 and "error:" not in errors:
            print("error: clang failed without a diagnostic")
EOF
  printf '%s\n' $windows_only | tidy "$(dirname "$db")" | tee -a "$log"
fi
! grep -q 'error:' "$log"
