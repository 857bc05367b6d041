#!/usr/bin/env bash
# clang-tidy (.clang-tidy: warnings are errors) over the production code and
# testing/ (the simulated camera, the browser driver), from a build folder's
# compile_commands.json. Given a mingw-w64 build folder too, the Windows-only
# files (platform/win32, the client library's channel_win32.cpp, the Wine
# tests' service) get the same through that build's compile database read by
# clang (scripts/mingw-compile-db.sh), with the compiler's warnings and the
# lock analysis as errors; a clang -fsyntax-only pass with the same errors
# reads the rest of the Windows build that no Linux clang build compiles
# alike (the Wine tests, and whatever meets a Windows branch of the
# preprocessor). Tests, benchmarks and fuzz targets are left out of
# clang-tidy.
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

# The static analyzer's budget per function, a third of its default of
# 225,000 nodes. A function that finishes within it is explored exactly as
# before; one that does not (the message and transport code, through the
# standard library's inline paths) stops at a third of the time, having
# found nothing further at the full budget.
budget=(--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang
  --extra-arg=max-nodes=75000)

# A finding fails the run at the end (the log is searched), not at once. One
# file per clang-tidy, so that no core waits at the end on another's batch.
tidy() {  # compile database folder, clang-tidy options...; files on standard input
  local db
  db=$(once "$1"); shift
  xargs -P "$jobs" -n 1 clang-tidy -p "$db" --quiet "${budget[@]}" "$@" 2>/dev/null || true
}

git ls-files 'base/*.cpp' 'ptp/*.cpp' 'values/*.cpp' 'channel/*.cpp' 'service/*.cpp' \
    'camera/*.cpp' 'ui/*.cpp' 'platform/*.cpp' 'tools/*.cpp' 'testing/*.cpp' |
  grep -Ev '_test\.cpp$|/win32/|_win32\.cpp$' | tidy "$build" | tee "$log"

if [ -n "$mingw" ]; then
  db=$(scripts/mingw-compile-db.sh "$mingw" "$mingw/clang-db")
  windows_tidied=$(git ls-files 'platform/win32/*.cpp' 'tools/*_win32.cpp' 'tests/win32/*.cpp' |
    grep -Ev '_test\.cpp$')
  # Only a Windows build shows the compiler's own warnings there.
  printf '%s\n' $windows_tidied | tidy "$(dirname "$db")" '--checks=clang-diagnostic-*' | tee -a "$log"
  echo "clang -fsyntax-only over the rest of $db"
  # A file that the Linux clang builds compile alike is read there already:
  # one that neither tests the platform in the preprocessor nor includes a
  # header that does. A file built into two targets is read once.
  python3 - "$db" "$build/compile_commands.json" "$jobs" $windows_tidied <<'EOF' 2>&1 | tee -a "$log"
import json, os, re, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

root = os.getcwd()
PLATFORM_TEST = re.compile(rb"_WIN32|__MINGW|_MSC_VER|__linux__|__unix__|__APPLE__")
INCLUDE = re.compile(rb'^\s*#\s*include\s*"([^"]+)"', re.M)
branches = {}

def meets_platform_branch(path, seen):
    if path in branches:
        return branches[path]
    if path in seen or not os.path.isfile(path):
        return False
    seen.add(path)
    text = open(path, "rb").read()
    found = bool(PLATFORM_TEST.search(text))
    for name in INCLUDE.findall(text):
        for folder in (root, os.path.dirname(path)):
            candidate = os.path.normpath(os.path.join(folder, name.decode()))
            if os.path.isfile(candidate):
                found = meets_platform_branch(candidate, seen) or found
                break
    branches[path] = found
    return found

def syntax_only(entry):
    args = list(entry["arguments"])
    at = args.index("-o")
    del args[at:at + 2]
    args = [a for a in args if a != "-c"] + ["-fsyntax-only"]
    run = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
    return run.returncode, run.stderr

def path_of(entry):
    return os.path.abspath(os.path.join(entry["directory"], entry["file"]))

linux = {path_of(e) for e in json.load(open(sys.argv[2]))}
tidied = {os.path.abspath(f) for f in sys.argv[4:]}
entries = {}
for entry in json.load(open(sys.argv[1])):
    path = path_of(entry)
    if path in tidied or (path in linux and not meets_platform_branch(path, set())):
        continue
    entries.setdefault(path, entry)
print(f"{len(entries)} files")
with ThreadPoolExecutor(int(sys.argv[3])) as pool:
    for status, errors in pool.map(syntax_only, entries.values()):
        sys.stdout.write(errors)
        if status != 0 and "error:" not in errors:
            print("error: clang failed without a diagnostic")
EOF
fi
! grep -q 'error:' "$log"
