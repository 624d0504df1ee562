#!/usr/bin/env bash
# Sets up, builds in release mode and runs the main program on a fresh database directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARSEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target varsek_demo
work=$(mktemp -d /tmp/varsek-run.XXXXXX)
echo "Database directory: $work"
"$build/varsek_demo" "$work" "$@"
