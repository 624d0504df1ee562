#!/usr/bin/env bash
# A long run of the SQL differential test (tests/sql/differential_test.cpp): generated SELECTs
# and data statements run on VARSEK and on SQLite, their rows and the changed tables compared.
#
#   scripts/sql_differential.sh [STATEMENTS] [SEED...]
#
# STATEMENTS (default 5000) per seed; seeds default to five fixed ones. Builds the sql tests in
# build/test (the sanitizer build) when needed. Prints each run's figures and the differences.
# To look at one difference, put its statements in a file (one a line, the SQLite text after
# "|||" where it differs) and run the test with VARSEK_DIFFERENTIAL_REPLAY=file.
set -euo pipefail
cd "$(dirname "$0")/.."
statements="${1:-5000}"
shift || true
seeds=("$@")
if [ "${#seeds[@]}" -eq 0 ]; then seeds=(1 2 3 4 5); fi
build=build/test
if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARSEK_SANITIZE=ON -DVARSEK_WERROR=ON \
        -DVARSEK_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" --target tests_sql
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for seed in "${seeds[@]}"; do
  VARSEK_DIFFERENTIAL_STATEMENTS="$statements" VARSEK_DIFFERENTIAL_SEED="$seed" \
    "$build/tests/tests_sql" --gtest_filter='SqlDifferential.*' --gtest_brief=1 || status=1
done
exit "$status"
