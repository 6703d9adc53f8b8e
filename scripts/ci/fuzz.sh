#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 and runs each for a bounded time
# (QV_FUZZ_SECONDS, default 60) on a copy of its seed corpus. Fails on any
# crash, leak or sanitizer finding. Prints each target's executions and edges.
# Usage: fuzz.sh [build dir, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-fuzz}
seconds=${QV_FUZZ_SECONDS:-60}

CC=clang-16 CXX=clang++-16 cmake -B "$build" -G Ninja -DQV_FUZZ=ON -DQV_WERROR=ON >/dev/null
cmake --build "$build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in decode bridge stat_parser log_spec path_redaction; do
  corpus=$work/$target
  mkdir -p "$corpus"
  cp -r "fuzz/corpus/$target/." "$corpus/"
  log=$work/$target.log
  if "$build/bin/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$work/$target-" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    edges=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    echo "fuzz ${target}: ${runs} executions, ${edges} edges, no findings"
  else
    echo "fuzz ${target}: FAILED" >&2
    tail -40 "$log" >&2
    for artifact in "$work/$target"-*; do
      [[ -e $artifact ]] && { echo "input (base64):" >&2; base64 -w0 "$artifact" >&2; echo >&2; }
    done
    status=1
  fi
done
exit $status
