#!/usr/bin/env bash
# Gate: GCC builds everything (the tool, its test programs and the end-to-end
# variant) with -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${WARNINGS_BUILD_DIR:-build-warnings}
mkdir -p "$build"
flags="-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
      -DOSTRELO_WERROR=ON "-DCMAKE_CXX_FLAGS=$flags" >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; echo "20-warnings: configuring failed" >&2; exit 1; }
if ! cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1; then
  grep -E -A5 "(warning|error):" "$build/build.log" | head -200 || tail -50 "$build/build.log"
  echo "20-warnings: the build with $flags failed" >&2
  exit 1
fi
echo "20-warnings: clean with g++ $flags"
