# Sourced by the analysis gates (30-tidy, 40-cppcheck): configures, without
# building, the tree with clang, the fuzz targets and the sanitizer build's
# settings, so that compile_commands.json names every translation unit of the
# project with the flags it is compiled with. Sets $analysis and $units.
analysis=${ANALYSIS_BUILD_DIR:-build-analysis}
mkdir -p "$analysis"
if ! CXX=clang++ cmake -S . -B "$analysis" -DCMAKE_BUILD_TYPE=Release \
       -DOSTRELO_FUZZ=ON -DOSTRELO_SANITIZE=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$analysis/configure.log" 2>&1; then
  cat "$analysis/configure.log"
  echo "configuring $analysis failed" >&2
  exit 1
fi
# The project's own translation units, each once (main.cpp is compiled once
# per variant with different built-in values; one of them is enough).
mapfile -t units < <(python3 -c '
import json, os, sys
root = os.path.realpath(sys.argv[1])
seen = []
for entry in json.load(open(sys.argv[2])):
    f = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if f.startswith(root + "/") and "/build" not in f[len(root):] and f not in seen:
        seen.append(f)
print("\n".join(sorted(seen)))' "$PWD" "$analysis/compile_commands.json")
[ ${#units[@]} -gt 0 ] || { echo "no translation units in $analysis" >&2; exit 1; }
