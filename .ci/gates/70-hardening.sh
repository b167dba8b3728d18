#!/usr/bin/env bash
# Gate: the release binaries are hardened the way Debian hardens its packages.
#   1. hardening-check (devscripts) on build/ostrelo, the default release
#      build that tests/run-all made, and on the end-to-end variant: PIE,
#      stack protector, fortified functions, full RELRO, bind-now.
#   2. The same tree configured the way Debian's package tooling does it:
#      build type None with CXXFLAGS, CPPFLAGS and LDFLAGS from
#      dpkg-buildflags. The binary must pass hardening-check again, and the
#      compile and link commands must still hold every flag given from
#      outside: the project's flags are added to them, not put in their place.
# Control-flow protection (IBT/SHSTK) is checked only where the C library's
# start files carry it; Debian 12's do not, so no program linked there can.
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "70-hardening: $*" >&2; exit 1; }

options=()
startfile=$(g++ -print-file-name=Scrt1.o)
if ! readelf -n "$startfile" 2>/dev/null | grep -q "x86 feature: IBT, SHSTK"; then
  echo "note: $startfile carries no IBT/SHSTK marking; control-flow protection not checked"
  options+=(--nocfprotection)
fi

check() {
  [ -x "$1" ] || fail "$1 is missing (run tests/run-all first)"
  hardening-check "${options[@]}" "$1" || fail "hardening-check fails on $1"
}

release=${BUILD_DIR:-build}
check "$release/ostrelo"
if [ -x "$release/tests/e2e/ostrelo_e2e" ]; then
  check "$release/tests/e2e/ostrelo_e2e"
fi

build=${HARDENING_BUILD_DIR:-build-hardening}
rm -rf "$build"
mkdir -p "$build"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
echo "dpkg-buildflags: CXXFLAGS+CPPFLAGS=$cxxflags LDFLAGS=$ldflags"
CXXFLAGS="$cxxflags" LDFLAGS="$ldflags" \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DOSTRELO_TESTS=OFF \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; fail "configuring $build failed"; }
cmake --build "$build" -j"$(nproc)" --target ostrelo >"$build/build.log" 2>&1 \
  || { tail -40 "$build/build.log"; fail "building $build failed"; }
check "$build/ostrelo"

compile=$(python3 -c '
import json, re, sys
for e in json.load(open(sys.argv[1])):
    if e["file"].endswith("/main.cpp") and re.search(r"/generated/ostrelo(\s|$)", e["command"]):
        print(e["command"])' "$build/compile_commands.json")
[ -n "$compile" ] || fail "no compile command for main.cpp of ostrelo in $build"
link=$(cat "$build/CMakeFiles/ostrelo.dir/link.txt")
for flag in $cxxflags; do
  grep -qF -- " $flag " <<<" $compile " || fail "outside compile flag $flag was dropped: $compile"
done
for flag in $ldflags; do
  grep -qF -- " $flag " <<<" $link " || fail "outside link flag $flag was dropped: $link"
done
echo "70-hardening: hardened, outside flags kept"
