#!/usr/bin/env bash
# Gate: every C++ source and header in the repository is formatted the way
# .clang-format says (clang-format 14, as Debian 12 ships it). Lists the files
# that are not, with the changes clang-format would make.
set -euo pipefail
cd "$(dirname "$0")/../.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
                         '*.cpp' '*.h' '*.cc' '*.hpp' | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "10-format: no C++ sources found" >&2; exit 1; }
echo "clang-format: $(clang-format --version)"
bad=()
for f in "${files[@]}"; do
  [ -e "$f" ] || continue
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  for f in "${bad[@]}"; do
    echo "--- $f is not formatted; clang-format -i would change it so:"
    clang-format "$f" | diff -u "$f" - || true
  done
  echo "10-format: ${#bad[@]} file(s) not formatted: ${bad[*]}" >&2
  exit 1
fi
echo "10-format: ${#files[@]} files formatted"
