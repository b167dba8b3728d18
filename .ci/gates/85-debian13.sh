#!/usr/bin/env bash
# Gate: Debian 13 (trixie), the current stable release, beside the host's
# Debian 12.
#   1. makes a Debian 13 system with mmdebstrap from deb.debian.org
#      (tests/e2e/make_root.sh; kept in build-debian13/root while its suite
#      and packages stay the same) holding the build packages
#   2. there (a private mount namespace, an overlay over that system so that
#      it stays as made, chroot, loopback only) builds the sources with
#      Debian 13's g++ and cmake, -DOSTRELO_WERROR=ON, and runs the unit tests
#      (label unit)
#   3. installs the host-built package (cpack from the release build of
#      tests/run-all) in a throw-away system over it and checks its files, its
#      Depends, that the installed program starts, and its removal
#   4. runs the host-built end-to-end suite with that system as the lower layer
#      of the throw-away systems (harness.py --lower), its own layer prepared
#      over it, two cases at a time; the cases under a real systemd boot
#      Debian 13's systemd
# Needs root, and the build of tests/run-all (BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
fail() { echo "85-debian13: $*" >&2; exit 1; }
start=$SECONDS
step() { echo "-- $* ($((SECONDS - start)) s)"; }
[ "$(id -u)" = 0 ] || fail "needs root for the chroot and the throw-away systems"
release=$(realpath "${BUILD_DIR:-build}")
e2e=$release/tests/e2e
[ -x "$e2e/ostrelo_e2e" ] || fail "$e2e/ostrelo_e2e is missing (run tests/run-all first)"
work=${DEBIAN13_GATE_DIR:-$src/build-debian13}
mkdir -p "$work"
work=$(realpath "$work")
harness=(/usr/bin/python3 -B "$src/tests/e2e/harness.py")

# ---------------------------------------------------------------- 1. the system
step "making the Debian 13 system"
root=$work/root
bash tests/e2e/make_root.sh trixie "$root" g++ cmake make pkg-config libcurl4-openssl-dev libtomlplusplus-dev \
  nlohmann-json3-dev libprotobuf-dev \
  libssl-dev libgtest-dev man-db systemd systemd-sysv dbus || fail "making the Debian 13 system failed"
grep -q '^VERSION_CODENAME=trixie$' "$root/etc/os-release" \
  || fail "$root is not Debian 13: $(grep PRETTY_NAME "$root/etc/os-release")"

# ---------------------------------------------------------------- 2. build and unit tests
step "building with Debian 13's compiler and running the unit tests"
out=$work/build
mkdir -p "$out"
base=$(mktemp -d /tmp/ostrelo-debian13-XXXXXX)
status=0
unshare -m -n --propagation private -- /bin/bash -euo pipefail -s "$root" "$src" "$out" "$base" \
    <<'INSIDE' || status=$?
root=$1 src=$2 out=$3 base=$4
mount -t tmpfs -o mode=0700 tmpfs "$base"
mkdir "$base/u" "$base/w" "$base/m"
m=$base/m
mount -t overlay overlay -o "lowerdir=$root,upperdir=$base/u,workdir=$base/w" "$m"
mkdir -p "$m/src" "$m/build"
mount --bind "$src" "$m/src"
mount -o remount,bind,ro "$m/src"
mount --bind "$out" "$m/build"
mount -t proc proc "$m/proc"
mount --rbind /dev "$m/dev"
mount -t tmpfs -o mode=1777 tmpfs "$m/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$m/run"
exec chroot "$m" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
  /bin/bash -euo pipefail -c '
ip link set lo up
echo "Debian $(cat /etc/debian_version): $(g++ --version | head -1), $(cmake --version | head -1)," \
     "libcurl $(pkg-config --modversion libcurl), OpenSSL $(pkg-config --modversion openssl)"
cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DOSTRELO_WERROR=ON -DOSTRELO_TESTS=ON \
      -DOSTRELO_E2E=ON >/build/configure.log 2>&1 \
  || { cat /build/configure.log; echo "configuring failed"; exit 1; }
if ! cmake --build /build -j"$(nproc)" >/build/build.log 2>&1; then
  grep -E -B2 -A8 "(warning|error):" /build/build.log | head -150 || tail -60 /build/build.log
  echo "the build failed"
  exit 1
fi
if ! ctest --test-dir /build -L unit --output-on-failure --no-tests=error -j"$(nproc)" \
       >/build/ctest.log 2>&1; then
  grep -v -E "^ *(Start |[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)" /build/ctest.log
  exit 1
fi
grep -E "tests passed" /build/ctest.log
'
INSIDE
rmdir "$base" || true
[ "$status" = 0 ] || fail "building or unit-testing with Debian 13's tools failed (logs in $out)"

# ---------------------------------------------------------------- 3. the package
step "installing the host-built package on Debian 13"
rm -rf "$work/deb"
mkdir -p "$work/deb"
cpack --config "$release/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack from $release failed"; }
deb=$(ls "$work/deb"/ostrelo_*_amd64.deb)
python3 -B tests/packaging/package_test.py install "$deb" --lower "$root" \
  || fail "the package does not install and start on Debian 13"

# ---------------------------------------------------------------- 4. end-to-end suite
step "the end-to-end suite on Debian 13"
layer=$work/layer
"${harness[@]}" prepare --packages "$e2e/packages" --layer "$layer" --lower "$root" \
  || fail "preparing the end-to-end layer over Debian 13 failed"
logs=$work/e2e
rm -rf "$logs"
mkdir -p "$logs"
export E2E_LOGS=$logs E2E_HARNESS=$src/tests/e2e/harness.py E2E_BINARY=$e2e/ostrelo_e2e \
  E2E_PACKAGES=$e2e/packages E2E_LAYER=$layer E2E_LOWER=$root \
  E2E_SHORT_LOCK=$e2e/ostrelo_e2e_short_lock
{ "${harness[@]}" list; "${harness[@]}" list --systemd; } >"$logs/cases"
# One case: its output in its log, its name in passed or failed.
one_case() {
  local rc=0
  /usr/bin/python3 -B "$E2E_HARNESS" run "$1" --binary "$E2E_BINARY" --packages "$E2E_PACKAGES" \
    --layer "$E2E_LAYER" --lower "$E2E_LOWER" --variant ostrelo-short-lock="$E2E_SHORT_LOCK" \
    >"$E2E_LOGS/$1.log" 2>&1 || rc=$?
  case $rc in
    0) echo "$1" >>"$E2E_LOGS/passed" ;;
    77) echo "$1" >>"$E2E_LOGS/skipped" ;;
    *) echo "$1" >>"$E2E_LOGS/failed" ;;
  esac
}
export -f one_case
xargs -P"$(nproc)" -I{} bash -c 'one_case "$1"' one_case {} <"$logs/cases"
total=$(wc -l <"$logs/cases")
passed=$(cat "$logs/passed" 2>/dev/null | wc -l)
if [ -s "$logs/failed" ] || [ -s "$logs/skipped" ]; then
  for c in $(cat "$logs/failed" "$logs/skipped" 2>/dev/null); do
    echo "--- e2e.$c on Debian 13:"
    cat "$logs/$c.log"
  done
  fail "$((total - passed)) of $total end-to-end cases did not pass on Debian 13:" \
       "$(sort "$logs/failed" "$logs/skipped" 2>/dev/null | tr '\n' ' ')"
fi
echo "end-to-end suite on Debian 13: $passed of $total cases passed"
step "done"
echo "85-debian13: built, unit-tested, installed and end-to-end tested on Debian 13"
