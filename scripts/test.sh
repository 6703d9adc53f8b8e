#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs on a fresh Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

need_packages=()
for pkg in g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need_packages+=("$pkg")
done
if ((${#need_packages[@]})); then
  echo "installing: ${need_packages[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_packages[@]}" </dev/null
fi

cmake -B build -G Ninja -DQV_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The real-kernel suite: the helper against /dev/uhid, hidraw and a FIDO client in a QEMU guest.
bash e2e/run.sh build
