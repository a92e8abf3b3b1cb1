#!/usr/bin/env bash
# Builds everything twice (optimised, and with AddressSanitizer and UBSan) and runs every
# test of both builds. Each build's switches are set here, whatever an earlier configure
# (./run.sh, a benchmark or a hand-made build) left in its cache, and a build in which no
# test runs is a failure.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
for kind in release asan; do
  dir=build/$kind
  if [ "$kind" = asan ]; then
    switches=(-DCMAKE_BUILD_TYPE=Debug -DTALWYN_SANITIZE=ON)
  else
    switches=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALWYN_SANITIZE=OFF)
  fi
  echo "== build: $kind"
  cmake -S . -B "$dir" "${switches[@]}" -DTALWYN_TESTS=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests: $kind"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600
done
