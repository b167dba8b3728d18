#!/usr/bin/env bash
# Gate: the end-to-end fresh installation (case install_fresh: download from
# the local release site, dpkg, apt-get, configuration, handoff) with the tool
# running under
#   valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1
# A valgrind error or definite leak makes the tool end with status 1, which
# fails the case (it expects 0); valgrind's report goes to stderr, which the
# harness shows when the case fails.
#
# The harness runs the file given as --binary inside the throw-away system;
# here that is a small script that starts the real binary, built with debug
# information, under valgrind. The throw-away system sees the host's files
# through its overlay, except its fresh /tmp, /run, /dev and /proc, so the
# binary is copied to a directory it can see when the build lies in one of
# those.
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "60-valgrind: $*" >&2; exit 1; }
if [ ! -f tests/e2e/CMakeLists.txt ]; then
  echo "60-valgrind: no end-to-end suite (tests/e2e) yet; nothing to run"
  exit 0
fi
[ "$(id -u)" = 0 ] || fail "needs root for the throw-away systems"

build=${VALGRIND_BUILD_DIR:-build-valgrind}
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; fail "configuring $build failed"; }
cmake --build "$build" -j"$(nproc)" --target ostrelo_e2e >"$build/build.log" 2>&1 \
  || { tail -40 "$build/build.log"; fail "building ostrelo_e2e failed"; }
build=$(realpath "$build")
e2e=$build/tests/e2e
harness=(/usr/bin/python3 -B tests/e2e/harness.py)

binary=$e2e/ostrelo_e2e
case "$binary/" in
  /tmp/* | /run/* | /dev/* | /proc/*)
    seen=$(mktemp -d /var/tmp/ostrelo-valgrind-XXXXXX)
    trap 'rm -rf "$seen"' EXIT
    cp "$binary" "$seen/ostrelo_e2e"
    binary=$seen/ostrelo_e2e
    ;;
esac
wrapper=$build/ostrelo_e2e-under-valgrind
{
  echo '#!/bin/sh'
  printf 'exec /usr/bin/valgrind --quiet --vgdb=no --leak-check=full %s %q "$@"\n' \
    "--errors-for-leak-kinds=definite --error-exitcode=1" "$binary"
} >"$wrapper"
chmod 0755 "$wrapper"

"${harness[@]}" prepare --packages "$e2e/packages" --layer "$e2e/layer" \
  || fail "preparing the throw-away systems' layer failed"
status=0
"${harness[@]}" run install_fresh --binary "$wrapper" \
  --packages "$e2e/packages" --layer "$e2e/layer" || status=$?
case $status in
  0) echo "60-valgrind: fresh installation clean under valgrind" ;;
  77) fail "the throw-away system could not be made here (skipped)" ;;
  *) fail "the fresh installation failed under valgrind" ;;
esac
