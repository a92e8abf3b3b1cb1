#!/usr/bin/env bash
# Builds the programs, makes ./data a ready data directory from the staged distribution
# folder (first run only) and starts the mail program there.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALWYN_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target talwyn_mail talwyn_setup_prog >/dev/null
mkdir -p data
[ -f data/TALWYN.CFG ] || cp build/release/dist/TALWYN.CFG data/
cd data
exec ../build/release/dist/TALWYN.EXE "$@"
