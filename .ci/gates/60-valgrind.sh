#!/usr/bin/env bash
# Gate: the end-to-end fresh installation (case install_fresh: download from
# the local release site, dpkg, apt-get, configuration, handoff) with the tool
# running under
#   valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1
# A valgrind error or definite leak makes the tool end with status 1, which
# fails the case (it expects 0); valgrind's report goes to stderr, which the
# harness shows when the case fails.
#
# The harness copies the file given as --binary into the throw-away system
# and runs it there; here that is a small script that starts the real
# binary, built with debug information and copied in beside it (as a
# --variant), under the valgrind of the system the throw-away system lies
# over: the test suite's own Debian 12 (tests/e2e/make_root.sh --suite holds
# valgrind; the one the build of tests/run-all uses, made when missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib/suite-root.bash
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
root=$(suite_root) || fail "making the test suite's Debian 12 system failed"
[ -x "$root/usr/bin/valgrind" ] || fail "$root holds no valgrind"

# Inside, the harness puts the wrapper at /opt/e2e/ostrelo and the binary,
# given as the variant ostrelo-debug, beside it.
wrapper=$build/ostrelo_e2e-under-valgrind
{
  echo '#!/bin/sh'
  printf 'exec /usr/bin/valgrind --quiet --vgdb=no --leak-check=full %s %s "$@"\n' \
    "--errors-for-leak-kinds=definite --error-exitcode=1" /opt/e2e/ostrelo-debug
} >"$wrapper"
chmod 0755 "$wrapper"

"${harness[@]}" prepare --packages "$e2e/packages" --layer "$e2e/layer" --lower "$root" \
  || fail "preparing the throw-away systems' layer failed"
status=0
"${harness[@]}" run install_fresh --binary "$wrapper" --variant ostrelo-debug="$e2e/ostrelo_e2e" \
  --packages "$e2e/packages" --layer "$e2e/layer" --lower "$root" || status=$?
case $status in
  0) echo "60-valgrind: fresh installation clean under valgrind" ;;
  77) fail "the throw-away system could not be made here (skipped)" ;;
  *) fail "the fresh installation failed under valgrind" ;;
esac
