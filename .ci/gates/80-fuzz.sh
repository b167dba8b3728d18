#!/usr/bin/env bash
# Gate: the libFuzzer targets of fuzz/ (built with clang, -fsanitize=fuzzer,
# address,undefined, and assertions live: NDEBUG undefined whatever the build
# type, as a distribution builds the tool, so that an assertion of toml++ a
# text reaches is a finding) each run for FUZZ_SECONDS (60) from the seed corpus in
# fuzz/corpus/<target>, as many at a time as there are processors (nproc;
# two on the 2-core CI machine). A crash, a sanitizer report, a failed
# property, a leak or a slow input (over 10 s) fails the gate; the input is
# left in build-fuzz/artifacts/ and the log in build-fuzz/fuzz_<target>.log.
#   fuzz_passwd    account lines: splitColon, accountFromPasswd
#   fuzz_path      joinPath, cleanPath
#   fuzz_lookpath  the command search (lookPathIn) over a small fixed tree
#   fuzz_status    wait status texts, the progress line, the warning line
#   fuzz_settings  settings files in any shape: configHolds and
#                  configSwitchedOff (toml++, the texts refused before it)
#   fuzz_ipc       what the client's IPC sends back: the frame's header, the
#                  OnlineStatus and Config answers, the lines written from them
#   fuzz_server_view  server-view's JSON request and the server's framed
#                  answer (the hand-written protocol buffers)
# The HTTP response (status line, headers, chunked bodies, redirects) is
# parsed by libcurl, not by the tool, so there is no parser of its own to fuzz.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(passwd path lookpath status settings ipc server_view)
mkdir -p "$build"
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELO_FUZZ=ON \
    -DOSTRELO_TESTS=OFF >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; echo "80-fuzz: configuring failed" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >"$build/build.log" 2>&1 \
  || { tail -60 "$build/build.log"; echo "80-fuzz: the build failed" >&2; exit 1; }
mkdir -p "$build/artifacts"
# Absolute paths: fuzz_lookpath works in its own directory.
build=$(realpath "$build")
src=$PWD

fuzz() {  # TARGET
  local t=$1 work="$build/corpus/$1" dict=()
  mkdir -p "$work"
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$src/fuzz/$t.dict")
  if "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "${dict[@]}" \
       "$work" "$src/fuzz/corpus/$t" >"$build/fuzz_$t.log" 2>&1; then
    echo "fuzz_$t: $(grep -E '^stat::number_of_executed_units' "$build/fuzz_$t.log" |
                     awk '{print $2}') runs, no finding"
  else
    grep -v -E '^(INFO|#[0-9])' "$build/fuzz_$t.log" | tail -60
    echo "fuzz_$t: FINDING (input in $build/artifacts/)"
    return 1
  fi
}

pids=()
names=()
failed=0
for t in "${targets[@]}"; do
  fuzz "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$(nproc)" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done
[ "$failed" = 0 ] || { echo "80-fuzz: a fuzz target found a problem" >&2; exit 1; }
echo "80-fuzz: ${#targets[@]} targets, ${seconds} s each, no finding"
