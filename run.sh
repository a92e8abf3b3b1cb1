#!/usr/bin/env bash
# Builds the programs, makes ./data a ready data directory from the staged distribution
# folder (first run only) and starts the mail program there. The build keeps the test
# switch that ./test.sh set; a first build, or one that cannot find GoogleTest, is
# configured without the tests.
set -euo pipefail
cd "$(dirname "$0")"
echo "Building TALWYN.EXE and TWSETUP.EXE in build/release ..."
if [ ! -f build/release/CMakeCache.txt ] || ! cmake -S . -B build/release >/dev/null 2>&1; then
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALWYN_TESTS=OFF >/dev/null
fi
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target talwyn_mail talwyn_setup_prog
mkdir -p data
[ -f data/TALWYN.CFG ] || cp build/release/dist/TALWYN.CFG data/
cd data
exec ../build/release/dist/TALWYN.EXE "$@"
