#!/usr/bin/env bash
# The Debian package as a user gets it: builds it with scripts/package.sh,
# unpacks it into a scratch root and checks the files, the udev rule, the
# installed programs' --version, and that the example builds against the
# installed library through pkg-config and through find_package. The
# example so built then captures one image from the simulated camera with
# the installed service.
#   tests/package/check-package.sh [--as-configured] [build-dir]
# (the arguments are scripts/package.sh's).
set -euo pipefail
cd "$(dirname "$0")/../.."
deb=$(scripts/package.sh "$@" | tail -n 1)
dir=build-package
for arg; do [ "$arg" = --as-configured ] || dir=$arg; done
version=$(sed -n 's/^project(tether_kelvor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tk-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
dpkg -x "$deb" "$root"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

lib=usr/lib/$multiarch
for f in usr/bin/tether_kelvor usr/bin/tetherctl \
         "$lib/libtether_kelvor_client.so.$version" "$lib/libtether_kelvor_client.a" \
         usr/include/tether_kelvor/client.h \
         "$lib/pkgconfig/tether_kelvor_client.pc" \
         "$lib/cmake/tether_kelvor_client/tether_kelvor_clientConfig.cmake" \
         usr/lib/udev/rules.d/70-tether-kelvor.rules \
         usr/share/man/man1/tetherctl.1 usr/share/man/man8/tether_kelvor.8 \
         usr/share/doc/tether-kelvor/protocol.md usr/share/doc/tether-kelvor/examples/capture_one.cpp; do
  [ -f "$root/$f" ] && pass "$f" || fail "missing /$f"
done

depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *libusb-1.0-0*) pass "depends: $depends" ;; *) fail "no libusb in Depends: $depends" ;; esac
for script in postinst postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx "./$script" && pass "$script" || fail "no $script"
done

rule=$root/usr/lib/udev/rules.d/70-tether-kelvor.rules
grep -v '^#' "$rule" | grep 'ENV{ID_USB_INTERFACES}=="\*:060101:\*"' | grep -q 'TAG+="uaccess"' \
  && pass "udev rule tags PTP devices for uaccess" || fail "udev rule: no uaccess for *:060101:*"

for program in tether_kelvor tetherctl; do
  got=$("$root/usr/bin/$program" --version)
  [ "$got" = "$program $version" ] && pass "$got" || fail "$program --version said '$got'"
done
"$root/usr/bin/tether_kelvor" --help | grep -q plug-in && pass "tether_kelvor --help" \
  || fail "tether_kelvor --help"

for page in man1/tetherctl.1 man8/tether_kelvor.8; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>&1 >/dev/null) ||
    warnings="man failed: $warnings"
  [ -z "$warnings" ] && pass "man $page" || fail "man $page: $warnings"
done

# The library is self-contained: nothing of libusb or the service.
needed=$(readelf -d "$root/$lib/libtether_kelvor_client.so.$version" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case "$needed" in *usb*) fail "client library needs: $needed" ;; *) pass "client library needs: $needed" ;; esac

examples=$root/usr/share/doc/tether-kelvor/examples
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/$lib/pkgconfig \
        pkg-config --cflags --libs tether_kelvor_client)
c++ -std=c++17 -Wall -Wextra -Werror "$examples/capture_one.cpp" $flags -o "$scratch/capture_one" \
  && pass "example built through pkg-config ($flags)" || fail "example through pkg-config"
c++ -std=c++17 "$examples/capture_one.cpp" -I"$root/usr/include" "$root/$lib/libtether_kelvor_client.a" \
  -o "$scratch/capture_one_static" && pass "example built against the static library" \
  || fail "example against the static library"
cmake -S "$examples" -B "$scratch/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null \
  && cmake --build "$scratch/cmake-build" >/dev/null \
  && pass "example built through find_package" || fail "example through find_package"

# The statically linked example and the installed service, against the
# simulated camera.
run=$scratch/run
mkdir -p -m 700 "$run"  # a channel directory must be closed to others
if out=$(XDG_RUNTIME_DIR=$run TMPDIR=$run timeout 120 "$dir/testing/simcam-runner" --camera -- \
           "$scratch/capture_one_static" "$root/usr/bin/tether_kelvor" 2>&1) &&
   [ -f "$(printf '%s\n' "$out" | tail -1)" ]; then
  pass "installed example captured $(printf '%s\n' "$out" | tail -1)"
else
  fail "installed example against the simulated camera: $out"
fi

[ "$failures" -eq 0 ] || { echo "$failures package check(s) failed"; exit 1; }
echo "package checks passed: $deb"
