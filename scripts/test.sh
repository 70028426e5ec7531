#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then builds the
# file-system kit's tests and the tests labelled sanitize once more with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs them (only those: the whole suite twice would
# take CI past half an hour).
# Exits non-zero on a build error, a failing test or a sanitizer's finding.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMO_BUILD_DIR:-$top/build}

bash "$top/scripts/deps.sh"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON
cmake --build "$build" -j "$(nproc)"

(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@")

sanitized=${VELMO_SANITIZE_BUILD_DIR:-$top/build-sanitize}
cmake -S "$top" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON \
  -DVELMO_SANITIZE=address,undefined -DVELMO_BUILD_BENCH=OFF
cmake --build "$sanitized" -j "$(nproc)" --target fskit_tests drive_upload_job_queue_test
cd "$sanitized"
ctest --output-on-failure -j "$(nproc)" --timeout 600 -L 'fskit|sanitize'
