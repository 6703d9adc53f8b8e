#!/usr/bin/env bash
# The demo: builds the helper's Debian package and boots a small test machine with Debian's
# kernel, in which a stand-in for the password manager starts the helper. It shows the device
# appearing (as a FIDO client lists it), one report going each way, and the device going away;
# then a passkey registration and sign-in through the helper under protocol 2. Needs Debian 12
# and root (it installs what it lacks with apt-get); the first run downloads about 100 MB.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib/debian_packages.sh
ensure_packages build/apt.log g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev \
  libcbor-dev libssl-dev pkg-config || exit 1

echo "Building the demo's programs..."
mkdir -p build
if ! { cmake -B build -G Ninja && cmake --build build --target e2e_parent e2e_runner; } \
  >build/demo-build.log 2>&1; then
  tail -n 20 build/demo-build.log
  echo "demo: the build failed (full log: build/demo-build.log)" >&2
  exit 1
fi
exec bash e2e/run.sh --demo build
