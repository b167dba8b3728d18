#!/usr/bin/env bash
# Gate: clang-tidy with the checked-in .clang-tidy over every translation unit
# of the project (the tool, the unit tests, the fuzz programs), their own
# headers included. Any finding is an error.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/analysis.bash
echo "clang-tidy: $(clang-tidy --version | grep -i version | head -1), ${#units[@]} files"
log="$analysis/clang-tidy.log"
if ! printf '%s\n' "${units[@]}" |
     xargs -P"$(nproc)" -n1 clang-tidy -p "$analysis" --quiet >"$log" 2>&1; then
  grep -E -A3 "(warning|error):" "$log" | head -300 || cat "$log"
  echo
  echo "30-tidy: clang-tidy found problems" >&2
  exit 1
fi
echo "30-tidy: clean"
