#!/usr/bin/env bash
# Sets up, builds in release mode and runs the test harness in scripted mode on a fresh database
# directory: create the table "vorgang", fill it, run the test of 1000 with item 1 twice, empty it.
# Arguments replace that script, e.g.: scripts/run.sh fill test 500 2
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARSEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target varsektest2
work=$(mktemp -d /tmp/varsek-run.XXXXXX)
echo "Database directory: $work"
actions=("$@")
((${#actions[@]})) || actions=(fill test 1000 1 test 1000 1 empty)
# Memo lines only appear for anomalies; the caption and status lines follow every action.
time "$build/varsektest2" --headless --dir "$work" --create "${actions[@]}"
