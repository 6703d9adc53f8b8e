#!/usr/bin/env bash
# The demo: builds the helper's Debian package and boots a small test machine with Debian's
# kernel, in which a stand-in for the password manager starts the helper. It shows the device
# appearing (as a FIDO client lists it), one report going each way, and the device going away.
# Needs Debian 12 and root (it installs what it lacks with apt-get); the first run downloads
# about 100 MB.
set -euo pipefail
cd "$(dirname "$0")/.."

need_packages=()
for pkg in g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need_packages+=("$pkg")
done
if ((${#need_packages[@]})); then
  echo "Installing the build tools: ${need_packages[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_packages[@]}" </dev/null >/dev/null
fi

echo "Building the demo's programs..."
mkdir -p build
if ! { cmake -B build -G Ninja && cmake --build build --target e2e_parent e2e_runner; } \
  >build/demo-build.log 2>&1; then
  tail -n 20 build/demo-build.log
  echo "demo: the build failed (full log: build/demo-build.log)" >&2
  exit 1
fi
exec bash e2e/run.sh --demo build
