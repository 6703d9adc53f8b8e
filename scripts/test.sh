#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, the binary's hardening
# checks, the Debian package (reproducible, lintian, manual page), the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz
# targets for a bounded time, static analysis, the real-kernel suite in a QEMU
# guest, and a short run of the benchmarks.
# Installs what it needs on a fresh Debian 12 (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."

# libcbor-dev, libssl-dev and pkg-config: the real-kernel suite's test parent (a software FIDO2
# authenticator); the helper itself links neither library.
packages=(g++ cmake ninja-build python3 binutils libgtest-dev libgmock-dev libbenchmark-dev
          clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev clang-tidy-16
          clang-format-16 cppcheck libcbor-dev libssl-dev pkg-config)
source scripts/lib/debian_packages.sh
ensure_packages build/apt.log "${packages[@]}"

# Each stage's header says how long the run has taken so far, to keep an eye on CI's time.
stage() { printf '\n=== %s (at %d s)\n' "$*" "$SECONDS"; }

stage "build and unit tests"
cmake -B build -G Ninja -DQV_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)"

stage "hardening of the built helper"
bash scripts/ci/check_binary.sh build

# Built twice (the same bytes), lintian, the manual page and the packaged helper's hardening; the
# real-kernel suite and the benchmarks below install the helper from this package.
stage "Debian package"
bash scripts/package.sh --check build/package

stage "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -B build-asan -G Ninja -DQV_SANITIZE=ON -DQV_WERROR=ON -DQV_BUILD_BENCH=OFF -DQV_BUILD_E2E=OFF
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

stage "fuzz targets, ${QV_FUZZ_SECONDS:-60} s each"
bash scripts/ci/fuzz.sh build-fuzz

stage "static analysis"
bash scripts/ci/static_analysis.sh build-fuzz

# The real-kernel suite: the helper against /dev/uhid, hidraw and a FIDO client in a QEMU guest.
stage "real-kernel suite"
bash e2e/run.sh build

stage "benchmarks: a tiny run of each, on the host and in the guest (no timing is checked)"
bash bench/run.sh --smoke build

printf '\n=== all stages passed in %d s\n' "$SECONDS"
