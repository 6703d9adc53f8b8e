#!/usr/bin/env bash
# Formatting check (clang-format 16), cppcheck and clang-tidy 16 over the
# project's sources. clang-tidy reads the compile commands of the clang build
# (build-fuzz): GCC 12's <expected> is beyond clang 16, libc++'s is not.
# Usage: static_analysis.sh [clang build dir, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/../.."
clang_build=${1:-build-fuzz}
status=0

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
if ! clang-format-16 --dry-run --Werror "${sources[@]}" 2>/tmp/format.$$; then
  echo "clang-format: these files are not formatted (run clang-format-16 -i on them):" >&2
  grep -oE '^[^:]+\.(cpp|hpp|c|h)' /tmp/format.$$ | sort -u >&2
  status=1
fi
rm -f /tmp/format.$$

# main.cpp only calls the entry, and the clang build does not compile it.
mapfile -t product < <(git ls-files 'foundation/*/src/*.cpp' 'foundation/*/src/**/*.cpp' | grep -v 'src/bin/main.cpp')
if ! cppcheck --std=c++20 --enable=warning,performance,portability --inline-suppr \
     --error-exitcode=1 --quiet -I foundation "${product[@]}" fuzz/*.cpp; then
  echo "cppcheck: findings above" >&2
  status=1
fi

[[ -f $clang_build/compile_commands.json ]] || {
  echo "clang-tidy: $clang_build/compile_commands.json is missing; build the fuzz targets first" >&2
  exit 1
}
if ! printf '%s\n' "${product[@]}" | xargs -P"$(nproc)" -n1 clang-tidy-16 -p "$clang_build" --quiet \
     2>/dev/null; then
  echo "clang-tidy: findings above" >&2
  status=1
fi
[[ $status -eq 0 ]] && echo "static analysis: clang-format, cppcheck and clang-tidy are clean"
exit $status
