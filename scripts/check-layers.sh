#!/usr/bin/env bash
# Lists the include edges between the modules of the production code and
# fails when they form a cycle. A module is a folder (camera/session,
# platform/posix, ...); test code (tests, benchmarks, fuzz targets and the
# *_test / *_testing / *_for_test files beside the code) may reach anything.
#   scripts/check-layers.sh        prints "FROM -> TO  (N includes)" per edge
set -euo pipefail
cd "$(dirname "$0")/.."

module_of() {  # path -> its module: the first two folders under the nested roots
  local dir
  dir=$(dirname "$1")
  case "$dir" in
    camera/* | platform/* | tools/* | testing/*) echo "$dir" | cut -d/ -f1-2 ;;
    *) echo "${dir%%/*}" ;;
  esac
}

edges=$(
  git ls-files '*.cpp' '*.h' |
    grep -Ev '^(tests|bench|fuzz|examples)/|_test\.cpp$|_test_support\.h$|_testing\.h$|_for_test\.h$' |
    while read -r file; do
      from=$(module_of "$file")
      { grep -ho '^#include "[^"]*"' "$file" || true; } | sed 's/^#include "//; s/"$//' |
        while read -r inc; do
          [ -e "$inc" ] || continue
          to=$(module_of "$inc")
          if [ "$from" != "$to" ]; then echo "$from $to"; fi
        done
    done | sort | uniq -c
)

echo "$edges" | awk 'NF == 3 { printf "%-18s -> %-18s (%d includes)\n", $2, $3, $1 }'
# The bottom of the order: base includes no other module, ptp only base.
climbing=$(echo "$edges" | awk 'NF == 3 && ($2 == "base" || ($2 == "ptp" && $3 != "base")) {
  print "  " $2 " -> " $3 }')
if [ -n "$climbing" ]; then
  echo "a bottom module includes one above it:" >&2
  echo "$climbing" >&2
  exit 1
fi
# tsort reports the modules of a loop on standard error and fails.
if ! echo "$edges" | awk 'NF == 3 { print $2, $3 }' | tsort >/dev/null 2>/tmp/layers.$$; then
  echo "include cycle between modules:" >&2
  grep -v 'input contains a loop' /tmp/layers.$$ | sed 's/^tsort: /  /' >&2
  rm -f /tmp/layers.$$
  exit 1
fi
rm -f /tmp/layers.$$
echo "no include cycle between modules"
