#!/usr/bin/env bash
# Applies clang-tidy's fixes tree-wide: "naming" renames every name that breaks
# .clang-tidy's readability-identifier-naming, "modernize" applies the
# modernize-* fixes (run it after naming).
# Every compile database given is read, the mingw build's through
# scripts/mingw-compile-db.sh, so code compiled for one build only (Windows,
# the fuzz targets: give a clang build with -DTK_FUZZ=ON too) is renamed with
# the rest; clang-apply-replacements merges the fixes of every translation
# unit, a header's identical fixes once. Prints the findings per kind, then
# what clang-tidy cannot rename: the old names still found in the tree
# (comments, strings, scripts, suppressions, docs) for a hand to look at, and
# the sources no database compiles.
#   scripts/tidy-fix.sh naming|modernize MINGW_BUILD_DIR BUILD_DIR... (TK_JOBS=N)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?naming or modernize}
mingw=${2:?mingw-w64 build folder}
shift 2
[ $# -gt 0 ] || { echo "tidy-fix.sh: give at least one Linux build folder" >&2; exit 2; }
jobs=${TK_JOBS:-$(nproc)}
case "$mode" in
  naming) checks=(--checks=-*,readability-identifier-naming) ;;
  # The modernize entries of .clang-tidy alone: tests and benchmarks, outside
  # tidy.sh's scope, have other findings whose fixes are not this tool's.
  modernize) checks=("--checks=-*,$(sed -n 's/^ *\(-\{0,1\}modernize-[a-z*-]*\),\{0,1\}$/\1/p' .clang-tidy |
                                    paste -sd, -)") ;;
  *) echo "tidy-fix.sh: naming or modernize, not $mode" >&2; exit 2 ;;
esac
work=$1/tidy-fix-$mode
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
n=0
for dir in "$@" "$windb"; do
  n=$((n + 1))
  fix "$dir" "db$n"
done
cat "$work"/db*.files | sort -u >"$work/compiled.files"
echo "sources no compile database builds (not renamed):"
git ls-files --full-name '*.cpp' | sed "s|^|$PWD/|" | sort | comm -23 - "$work/compiled.files"

# One finding per place, however many translation units saw it.
echo "findings per kind:"
# (.clang-tidy makes every finding an error.)
grep -E '^/.*: (warning|error): ' "$work/findings.log" | sort -u >"$work/findings.txt" || true
sed -n -E "s/.*: (warning|error): invalid case style for ([a-z ]*) '.*/\2/p
           /invalid case style/! s/.*: (warning|error): .*\[([a-z-]*)[],].*/\2/p" \
  "$work/findings.txt" | sort | uniq -c | sort -rn
echo "findings: $(wc -l <"$work/findings.txt") places"

# The names being replaced, read before the tree changes. clang-tidy keeps an
# old prefix as a word (m_Done becomes mDone, g_child gChild): the prefixes
# of the old conventions are dropped instead, the same way at every place;
# and a CamelCase name that only needs its k keeps its capitals (ResponseOK
# becomes kResponseOK, not kResponseOk).
python3 - "$work" <<'EOF'
import glob, os, re, sys, yaml
work = sys.argv[1]
PREFIX = re.compile(r"^(m_|g_|s_|t_|_)([A-Za-z].*)$")
CAMEL = re.compile(r"^[A-Z][A-Za-z0-9]*$")

def better(old, new):
    if CAMEL.match(old) and new.lower() == "k" + old.lower():
        return "k" + old
    match = PREFIX.match(old)
    if not match:
        return new
    core = match.group(2)
    core = core[0].lower() + core[1:]
    if new.startswith("g_"):
        return "g_" + core
    return core + ("_" if new.endswith("_") else "")

renames = {}
files = {}
for path in sorted(glob.glob(os.path.join(work, "fixes", "*.yaml"))):
    doc = yaml.safe_load(open(path)) or {}
    changed = False
    for diag in doc.get("Diagnostics", []):
        if diag.get("DiagnosticName") != "readability-identifier-naming":
            continue
        for rep in diag["DiagnosticMessage"].get("Replacements", []):
            with open(rep["FilePath"], "rb") as f:
                f.seek(rep["Offset"])
                old = f.read(rep["Length"]).decode()
            if better(old, rep["ReplacementText"]) != rep["ReplacementText"]:
                rep["ReplacementText"] = better(old, rep["ReplacementText"])
                changed = True
            if old != rep["ReplacementText"]:
                renames[old] = rep["ReplacementText"]
                files.setdefault(rep["ReplacementText"], set()).add(rep["FilePath"])
    # Unfolded: clang-apply-replacements reads a folded line as a line break.
    if changed:
        yaml.safe_dump(doc, open(path, "w"), sort_keys=False, width=1 << 30)
# A new name already in use where it goes may collide (a local of the same
# name, a type the accessor is now spelled like): the build tells, a hand fixes.
for new in sorted(files):
    for path in sorted(files[new]):
        if re.search(r"\b%s\b" % re.escape(new), open(path, errors="replace").read()):
            print(f"may collide: {new} is in {path} already")
with open(os.path.join(work, "renames.txt"), "w") as out:
    for old in sorted(renames):
        out.write(f"{old} {renames[old]}\n")
print(f"{len(renames)} names renamed ({work}/renames.txt)")
EOF

# Formatted afterwards, file by file: clang-apply-replacements' own --format
# reflows the changed ranges and can break a raw string it has just made.
clang-apply-replacements "$work/fixes"
git diff --name-only -- '*.cpp' '*.h' | xargs -r clang-format -i
echo "applied: $(git diff --shortstat)"

# What clang-tidy cannot see: an old name in a string, a script, a
# suppression file or the docs. Only the distinctive old names (a prefix, an
# underscore or an inner capital) are searched for; a plain word such as
# "size" matches too much to be worth it.
if [ -s "$work/renames.txt" ]; then
  cut -d' ' -f1 "$work/renames.txt" | grep -E '_|^[a-z]+[A-Z]|^[A-Z][a-z0-9]+[A-Z]' \
    >"$work/old-names.txt" || true
  echo "old names left in the tree (check each by hand):"
  git grep -n -w -F -f "$work/old-names.txt" -- ':!.clang-tidy' || true
fi
