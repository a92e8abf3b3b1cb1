#!/usr/bin/env bash
# The README's two commands as a newcomer types them, each on a fresh clone of this
# repository's HEAD: ./run.sh and then ./test.sh, and ./test.sh alone. ./run.sh must say
# that it builds; every ./test.sh must pass with tests run in both of its builds.
#   tools/quickstart_check.sh [scratch directory]   (a new temporary one by default)
set -euo pipefail
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=${1:-$(mktemp -d)}
mkdir -p "$work"

# Both builds ran tests and all passed.
tests_ran_in_both() {
  local log=$1
  if [ "$(grep -c '^100% tests passed, 0 tests failed out of [1-9]' "$log")" -ne 2 ] ||
     grep -q 'No tests were found' "$log"; then
    echo "quick start: $log does not show every test passing in both builds" >&2
    return 1
  fi
}

git clone -q "$repo" "$work/run-then-test"
# Without a terminal the mail program only beeps and ends: the build is what is checked.
(cd "$work/run-then-test" && ./run.sh </dev/null >"$work/run.log" 2>&1) ||
  { echo "quick start: ./run.sh failed, see $work/run.log" >&2; exit 1; }
grep -q '^Building TALWYN.EXE' "$work/run.log" ||
  { echo "quick start: ./run.sh did not say that it builds" >&2; exit 1; }
(cd "$work/run-then-test" && ./test.sh >"$work/run-then-test.log" 2>&1) ||
  { echo "quick start: ./test.sh after ./run.sh failed, see $work/run-then-test.log" >&2; exit 1; }
tests_ran_in_both "$work/run-then-test.log"

git clone -q "$repo" "$work/test-alone"
(cd "$work/test-alone" && ./test.sh >"$work/test-alone.log" 2>&1) ||
  { echo "quick start: ./test.sh alone failed, see $work/test-alone.log" >&2; exit 1; }
tests_ran_in_both "$work/test-alone.log"
echo "quick start: ./run.sh then ./test.sh, and ./test.sh alone, pass (logs in $work)"
