#!/usr/bin/env bash
# The Debian packages as a user gets them: builds them with scripts/package.sh
# (debhelper), checks that the build had no compiler warning and that lintian
# finds no error or warning in any package, unpacks them into a scratch root
# and checks the files, the udev rule, the installed programs' --version, and
# that the example builds against the installed library through pkg-config
# and through find_package. The example so built then captures one image
# from the packaged simulated camera with the installed service.
#   tests/package/check-package.sh [work-dir]   (scripts/package.sh's)
set -euo pipefail
cd "$(dirname "$0")/../.."
work=${1:-build-package}
debs=$(scripts/package.sh "$work")
version=$(sed -n 's/^project(tether_kelvor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tk-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

deb_of() { printf '%s\n' "$debs" | grep "/$1_${version}_" || true; }
for package in tether-kelvor libtether-kelvor-client0 libtether-kelvor-client-dev tether-kelvor-simcam; do
  deb=$(deb_of "$package")
  if [ -z "$deb" ]; then fail "no package $package"; continue; fi
  dpkg -x "$deb" "$root"
  if tags=$(lintian --fail-on error,warning "$deb" 2>&1); then
    pass "lintian $package"
  else
    fail "lintian $package: $(printf '%s\n' "$tags" | grep -v 'running with root privileges')"
  fi
done
deb=$(deb_of tether-kelvor)
warnings=$(grep -E '(warning|error): ' "$work/build.log" | grep -v '^dpkg-' || true)
[ -z "$warnings" ] && pass "the package build has no compiler warning" \
  || fail "the package build warns: $warnings"

lib=usr/lib/$multiarch
for f in usr/bin/tether_kelvor usr/bin/tetherctl \
         "$lib/libtether_kelvor_client.so.$version" "$lib/libtether_kelvor_client.a" \
         usr/include/tether_kelvor/client.h \
         "$lib/pkgconfig/tether_kelvor_client.pc" \
         "$lib/cmake/tether_kelvor_client/tether_kelvor_clientConfig.cmake" \
         usr/lib/udev/rules.d/70-tether-kelvor.rules \
         usr/share/man/man1/tetherctl.1.gz usr/share/man/man1/tether_kelvor.1.gz \
         usr/bin/simcam-runner usr/share/man/man1/simcam-runner.1.gz \
         usr/share/doc/tether-kelvor/protocol.md.gz \
         usr/share/doc/libtether-kelvor-client-dev/examples/capture_one.cpp \
         usr/share/doc/libtether-kelvor-client0/copyright; do
  [ -f "$root/$f" ] && pass "$f" || fail "missing /$f"
done

symbols=$(dpkg-deb --ctrl-tarfile "$(deb_of libtether-kelvor-client0)" | tar -xO ./symbols)
case "$symbols" in "libtether_kelvor_client.so.0 libtether-kelvor-client0 "*) pass "symbols file" ;;
  *) fail "no symbols file in libtether-kelvor-client0" ;; esac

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

for page in man1/tetherctl.1.gz man1/tether_kelvor.1.gz man1/simcam-runner.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>&1 >/dev/null) ||
    warnings="man failed: $warnings"
  [ -z "$warnings" ] && pass "man $page" || fail "man $page: $warnings"
done

# The library is self-contained: nothing of libusb or the service.
needed=$(readelf -d "$root/$lib/libtether_kelvor_client.so.$version" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case "$needed" in *usb*) fail "client library needs: $needed" ;; *) pass "client library needs: $needed" ;; esac

examples=$root/usr/share/doc/libtether-kelvor-client-dev/examples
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
# packaged simulated camera (which finds umockdev's preload library on the
# system).
run=$scratch/run
mkdir -p -m 700 "$run"  # a channel directory must be closed to others
if out=$(XDG_RUNTIME_DIR=$run TMPDIR=$run timeout 120 "$root/usr/bin/simcam-runner" --camera -- \
           "$scratch/capture_one_static" "$root/usr/bin/tether_kelvor" 2>&1) &&
   [ -f "$(printf '%s\n' "$out" | tail -1)" ]; then
  pass "installed example captured $(printf '%s\n' "$out" | tail -1)"
else
  fail "installed example against the simulated camera: $out"
fi

[ "$failures" -eq 0 ] || { echo "$failures package check(s) failed"; exit 1; }
echo "package checks passed: $(printf '%s\n' "$debs" | grep -v dbgsym | tr '\n' ' ')"
