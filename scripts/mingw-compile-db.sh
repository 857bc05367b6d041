#!/usr/bin/env bash
# A compile database of the Windows build that clang can read: configures the
# mingw-w64 build folder (no compiling) and writes OUT_DIR/compile_commands.json
# with each command run by clang++ --target=x86_64-w64-mingw32 over mingw's own
# libstdc++ headers, and the lock analysis turned on as CMakeLists.txt does for
# clang. clang-tidy and clang's -fsyntax-only read the Windows files through it.
#   scripts/mingw-compile-db.sh [MINGW_BUILD_DIR] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win32}
out=${2:-$build/clang-db}
gxx=x86_64-w64-mingw32-g++-posix

# Configured every time, not only when missing: a folder configured before
# files were added or removed holds a database that names the old ones.
generator=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  command -v ninja >/dev/null && generator=(-G Ninja)
  generator+=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DTK_WERROR=ON)
fi
cmake -S . -B "$build" "${generator[@]}" >/dev/null
mkdir -p "$out"

# clang does not find the libstdc++ of Debian's "12-posix" mingw folder by
# itself: take the C++ include folders from the mingw compiler.
cxx_includes=$("$gxx" -E -v -x c++ /dev/null 2>&1 |
  sed -n '/^#include <...> search starts here:/,/^End of search list./p' | grep '/c++' |
  sed 's/^ *//')

python3 - "$build/compile_commands.json" "$out/compile_commands.json" "$gxx" $cxx_includes <<'EOF'
import json, shlex, sys
src, dst, gxx, includes = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
prefix = ["clang++", "--target=x86_64-w64-mingw32", "-nostdinc++"]
for folder in includes:
    prefix += ["-isystem", folder]
prefix += ["-Wthread-safety", "-Werror=thread-safety"]
GCC_ONLY = {"-fno-keep-inline-dllexport"}
entries = json.load(open(src))
for entry in entries:
    args = shlex.split(entry.pop("command")) if "command" in entry else entry["arguments"]
    if not args[0].endswith(gxx):
        sys.exit(f"unexpected compiler in {src}: {args[0]}")
    # GCC's own flags that clang does not know (the DLL's inline exports).
    entry["arguments"] = prefix + [a for a in args[1:] if a not in GCC_ONLY]
json.dump(entries, open(dst, "w"), indent=1)
EOF
echo "$out/compile_commands.json"
