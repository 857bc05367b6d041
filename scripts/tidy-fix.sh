#!/usr/bin/env bash
# Applies clang-tidy's fixes tree-wide: "naming" renames every name that breaks
# .clang-tidy's readability-identifier-naming, "modernize" applies the
# modernize-* fixes (run it after naming; the other checks are clean already).
# Both compile databases are read, the Linux build's and the mingw build's
# (scripts/mingw-compile-db.sh), so code compiled for one platform only is
# renamed with the rest; clang-apply-replacements merges the fixes of every
# translation unit, a header's identical fixes once. Prints the findings per
# kind, then what clang-tidy cannot rename: the old names still found in
# the tree (strings, scripts, suppressions, docs) for a hand to look at.
#   scripts/tidy-fix.sh naming|modernize LINUX_BUILD_DIR MINGW_BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?naming or modernize}
linux=${2:?Linux build folder with compile_commands.json}
mingw=${3:?mingw-w64 build folder}
jobs=${4:-$(nproc)}
case "$mode" in
  naming) checks=(--checks=-*,readability-identifier-naming) ;;
  modernize) checks=() ;;
  *) echo "tidy-fix.sh: naming or modernize, not $mode" >&2; exit 2 ;;
esac
work=$linux/tidy-fix-$mode
rm -rf "$work"
mkdir -p "$work/fixes"
windb=$(dirname "$(scripts/mingw-compile-db.sh "$mingw" "$mingw/clang-db")")
# Every header of the project, tests and all, so a declaration and its uses
# are renamed together; the libraries' headers stay as they are.
filter="^$PWD/(base|values|channel|service|camera|ui|platform|tools|testing|tests|bench|fuzz|examples)/"

fix() {  # compile database folder, tag
  local db=$1 tag=$2 n=0 file
  python3 -c 'import json, sys; print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1]))})))' \
      "$db/compile_commands.json" | grep "^$PWD/" >"$work/$tag.files"
  while read -r file; do
    n=$((n + 1))
    printf '%s\0%s\0' "$work/fixes/$tag-$n.yaml" "$file"
  done <"$work/$tag.files" |
    xargs -0 -n 2 -P "$jobs" sh -c 'clang-tidy -p "$0" "$@" --quiet 2>/dev/null || true' \
      "$db" ${checks[@]+"${checks[@]}"} --header-filter="$filter" --export-fixes >>"$work/findings.log"
}
fix "$linux" linux
fix "$windb" mingw

# One finding per place, however many translation units saw it.
echo "findings per kind:"
grep -o 'warning: .*' "$work/findings.log" | sort -u >"$work/findings.txt" || true
sed -n "s/^warning: invalid case style for \([a-z ]*\) '.*/\1/p; s/^warning: .*\[\([a-z-]*\)[],].*/\1/p" \
  "$work/findings.txt" | sort | uniq -c | sort -rn
grep -h -o 'warning: .*' "$work/findings.log" | wc -l | sed 's/^/findings (all TUs): /'

# The names being replaced, read before the tree changes.
python3 - "$work" <<'EOF'
import glob, os, sys, yaml
work = sys.argv[1]
renames = {}
for path in glob.glob(os.path.join(work, "fixes", "*.yaml")):
    doc = yaml.safe_load(open(path)) or {}
    for diag in doc.get("Diagnostics", []):
        if diag.get("DiagnosticName") != "readability-identifier-naming":
            continue
        for rep in diag["DiagnosticMessage"].get("Replacements", []):
            with open(rep["FilePath"], "rb") as f:
                f.seek(rep["Offset"])
                old = f.read(rep["Length"]).decode()
            if old != rep["ReplacementText"]:
                renames[old] = rep["ReplacementText"]
with open(os.path.join(work, "renames.txt"), "w") as out:
    for old in sorted(renames):
        out.write(f"{old} {renames[old]}\n")
print(f"{len(renames)} names renamed")
EOF

clang-apply-replacements --format --style=file "$work/fixes"
echo "applied: $(git diff --shortstat)"

# What clang-tidy cannot see: an old name in a string, a script, a
# suppression file or the docs (names inside C++ code have been renamed).
if [ -s "$work/renames.txt" ]; then
  cut -d' ' -f1 "$work/renames.txt" | grep -E '^.{4,}$' >"$work/old-names.txt" || true
  echo "old names left in the tree (check each by hand):"
  git grep -n -w -F -f "$work/old-names.txt" -- ':!*.md' || true
  git grep -n -w -F -f "$work/old-names.txt" -- '*.md' | sed 's/^/  doc: /' || true
fi
