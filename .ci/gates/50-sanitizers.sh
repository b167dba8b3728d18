#!/usr/bin/env bash
# Gate: a second build with AddressSanitizer (leak detection included) and
# UndefinedBehaviorSanitizer (-fsanitize=address,undefined
# -fno-omit-frame-pointer -fno-sanitize-recover=all, see cmake/Flags.cmake)
# runs every test: the unit tests, the binary checks and, where
# tests/e2e exists, the whole end-to-end suite with the sanitized variant
# binary. A report ends a sanitized program with exit status 86, which fails
# its test; the test log is also searched for reports.
#
# The build has no -Werror: the instrumentation makes GCC 12's flow-based
# warnings report what is not there (-Wrestrict in std::string, GCC bug
# 105651); warnings are tests/run-all's business (its build has -Werror).
#
# The end-to-end cases and the binary checks run the sanitized binaries in
# throw-away systems over the test suite's own Debian 12 system, which holds
# the sanitizer runtimes (libasan8, libubsan1); the build shares the one the
# build of tests/run-all uses (OSTRELO_E2E_ROOTS).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib/suite-root.bash
build=${SANITIZE_BUILD_DIR:-build-sanitize}
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELO_SANITIZE=ON \
      -DOSTRELO_WERROR=OFF -DOSTRELO_E2E_ROOTS="$(suite_roots)" >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; echo "50-sanitizers: configuring failed" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 \
  || { tail -60 "$build/build.log"; echo "50-sanitizers: the build failed" >&2; exit 1; }
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=$?
log="$build/Testing/Temporary/LastTest.log"
if grep -E -n "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer" \
     "$log" >"$build/reports.txt"; then
  head -100 "$build/reports.txt"
  echo "50-sanitizers: sanitizer reports in $log" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "50-sanitizers: tests failed under the sanitizers" >&2
  exit 1
fi
echo "50-sanitizers: all tests pass with no report"
