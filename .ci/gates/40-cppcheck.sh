#!/usr/bin/env bash
# Gate: cppcheck --enable=warning,performance,portability over every
# translation unit of the project with the include paths and definitions it
# is built with; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/analysis.bash
echo "$(cppcheck --version), ${#units[@]} files"
includes=(-I . -I "$analysis/generated/ostrelo")
if ! cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
       --std=c++20 --language=c++ --library=posix,gnu,openssl,googletest \
       -j"$(nproc)" --quiet "${includes[@]}" \
       --template='{file}:{line}: {severity}: {message} [{id}]' "${units[@]}"; then
  echo "40-cppcheck: cppcheck found problems" >&2
  exit 1
fi
echo "40-cppcheck: clean"
