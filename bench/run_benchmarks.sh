#!/usr/bin/env bash
# Builds the benchmarks (build/bench, Release) and runs them all: isam_bench and
# shared_bench with repetitions in random interleaving, rebuild_bench, the program-level
# bench, then the tables. Raw results and tables go to the directory given (default
# build/bench/results).
#   bench/run_benchmarks.sh [DIR]     REPETITIONS=5 RUNS=7 by default
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench/results}
reps=${REPETITIONS:-5}
runs=${RUNS:-7}
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTALWYN_BENCH=ON -DTALWYN_TESTS=OFF >/dev/null
cmake --build build/bench -j 8 >/dev/null
mkdir -p "$out"
# Stores of this run only, beside the build (two worktrees' runs never share them).
export TALWYN_BENCH_DIR=${TALWYN_BENCH_DIR:-$PWD/build/bench/scratch}
mkdir -p "$TALWYN_BENCH_DIR"
for b in isam_bench shared_bench; do
  echo "== $b" >&2
  "build/bench/bench/$b" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/$b.json" --benchmark_out_format=json >"$out/$b.txt"
done
echo "== rebuild_bench" >&2
build/bench/bench/rebuild_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  >"$out/rebuild_bench.txt"
echo "== program_bench" >&2
build/bench/bench/program_bench --runs "$runs" >"$out/program.md"
rm -rf "$TALWYN_BENCH_DIR"/talwyn_bench_*
python3 bench/summarise.py "$out" >"$out/tables.md"
cat "$out/tables.md" "$out/program.md"
