#!/usr/bin/env bash
# clang-tidy (.clang-tidy: warnings are errors) over the production code,
# from a build folder's compile_commands.json. Tests, benchmarks, fuzz
# targets, the simulated camera and the Windows-only files are left out.
#   scripts/tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder with compile_commands.json}
jobs=${2:-$(nproc)}
# A file compiled into two targets (the value encoding, also in the client
# library) has two entries, and clang-tidy would check it once for each.
db=$build/tidy-db
mkdir -p "$db"
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'EOF'
import json, sys
first = {}
for entry in json.load(open(sys.argv[1])):
    first.setdefault(entry["file"], entry)
json.dump(list(first.values()), open(sys.argv[2], "w"), indent=1)
EOF
git ls-files 'base/*.cpp' 'values/*.cpp' 'channel/*.cpp' 'service/*.cpp' 'camera/*.cpp' \
    'ui/*.cpp' 'platform/*.cpp' 'tools/*.cpp' |
  grep -Ev '_test\.cpp$|/win32/|_win32\.cpp$' |
  xargs -P "$jobs" -n 1 clang-tidy -p "$db" --quiet 2>/dev/null | tee "$build/tidy.log"
! grep -q 'error:' "$build/tidy.log"
