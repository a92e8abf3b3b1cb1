#!/usr/bin/env bash
# Builds everything twice (optimised, and with AddressSanitizer and UBSan) and runs every
# test of both builds.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
for kind in release asan; do
  dir=build/$kind
  extra=()
  [ "$kind" = asan ] && extra=(-DTALWYN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests: $kind"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
done
