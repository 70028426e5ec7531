#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Exits non-zero on a build error or a failing test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMO_BUILD_DIR:-$top/build}

bash "$top/scripts/deps.sh"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON
cmake --build "$build" -j "$(nproc)"

cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
