#!/usr/bin/env bash
# Builds everything and runs the benchmarks: the micro-benchmarks on this machine, and the relay
# benchmark (the helper, in both protocols, against its two floors, bench/guest) in the QEMU guest
# of the real-kernel suite. Prints one table, also written to BUILD_DIR/bench-results.md.
#
# Usage: bash bench/run.sh [--smoke] [BUILD_DIR]      (BUILD_DIR defaults to build)
#   --smoke  tiny counts: only shows that every benchmark builds and runs; its figures mean nothing
# Environment: E2E_SMP (the guest's processors, default 1), E2E_TIMEOUT (default 1800 s).
set -euo pipefail

die() {
  echo "bench: $*" >&2
  exit 1
}

repo=$(cd "$(dirname "$0")/.." && pwd)
smoke=
build=
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    -h | --help)
      sed -n '2,9p' "$0"
      exit 0
      ;;
    -*) die "unknown option $1" ;;
    *) build=$1 ;;
  esac
  shift
done
build=${build:-$repo/build}

# --- build ----------------------------------------------------------------------------------------
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DQV_WERROR=ON >/dev/null || die "cmake configure failed"
fi
cmake --build "$build" -j2 >"$build/bench-build.log" 2>&1 ||
  die "the build failed (see $build/bench-build.log)"
build=$(cd "$build" && pwd)

# --- micro-benchmarks, on this machine ------------------------------------------------------------
if [[ -n $smoke ]]; then
  micro_args=(--benchmark_min_time=0.01)
else
  micro_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
fi
micro=$build/bench-micro.csv
: >"$micro"
for program in hid_bench log_bench; do
  "$build/bin/$program" "${micro_args[@]}" --benchmark_format=csv 2>/dev/null >>"$micro" ||
    die "$program failed"
done
# The median of the repetitions (or the single run of --smoke), in ns, of one benchmark.
micro_ns() {
  awk -F, -v name="$1" '
    { gsub(/"/, "", $1) }
    $1 == name "_median" || ($1 == name && !found) { value = $3; found = 1 }
    END { if (found) printf "%.0f", value; else print "?" }' "$micro"
}
micro_row() { printf '| %s | %s | — | — | — | — | — | — | (kept; no goal) |  |\n' "$1" "$(micro_ns "$2")"; }

# --- the relay benchmark, in the guest ------------------------------------------------------------
guest_log=$build/bench-guest.log
bench_flag=--bench${smoke:+=smoke}
E2E_TIMEOUT=${E2E_TIMEOUT:-1800} bash "$repo/e2e/run.sh" "$bench_flag" "$build" | tee "$guest_log" |
  grep --line-buffered -E '^(e2e|bench): ' >&2 || die "the guest benchmark failed (see $guest_log)"
grep -q '^| ---' "$guest_log" || die "the guest printed no table (see $guest_log)"

# --- one table ------------------------------------------------------------------------------------
out=$build/bench-results.md
{
  grep '^|' "$guest_log"
  micro_row "micro: encode a 64-byte input record (ns, host)" EncodeInput64
  micro_row "micro: decode a 65-byte output record (ns, host)" DecodeOutput65
  micro_row "micro: JSON text of a 64-byte output event (ns, host)" WriteJsonOnly64
  micro_row "micro: decode, convert and JSON of a 64-byte output event (ns, host)" OutputEventToJson64
  micro_row "micro: one Info record to the log file (ns, host)" BM_InfoRecordToFile
  echo
  grep -v '^|' "$guest_log" | grep -vE '^(e2e|bench): ' | sed '/^$/d'
  echo "Guest: $(grep -o 'booting .*processor(s)' "$guest_log" | head -n 1 | sed 's/^booting //')."
  if [[ -n $smoke ]]; then echo "(--smoke: tiny counts; these figures mean nothing)"; fi
} >"$out"
echo
cat "$out"
