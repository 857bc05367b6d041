#!/usr/bin/env bash
# Builds the Debian packages with debhelper (dpkg-buildpackage, from debian/)
# into dist/, installing what the build needs first (with apt-get, as root or
# through sudo): tether-kelvor, libtether-kelvor-client0,
# libtether-kelvor-client-dev and tether-kelvor-simcam.
#   scripts/package.sh [work-dir]
# The source tree is copied into work-dir (default build-package) and built
# there, so that neither the tree nor its parent folder gets the build's
# files; the build's log is work-dir/build.log. Prints the packages' paths,
# one a line.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-build-package}
scripts/install-deps.sh package

rm -rf "$work"
mkdir -p "$work/src" dist
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar -c --null -T - | tar -x -C "$work/src"
jobs=${TK_JOBS:-$(nproc)}
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "package build failed; the whole log is $work/build.log" >&2
  exit 1
fi
for deb in "$work"/*.deb; do
  mv "$deb" dist/
  echo "dist/$(basename "$deb")"
done
