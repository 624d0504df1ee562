#!/usr/bin/env bash
# Sets up, builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Every source must be formatted as .clang-format says (the message names the command that fixes it).
scripts/check_format.sh
build=build/test
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The benchmarks are built (and given a short run) too, so that none stops compiling unnoticed.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARSEK_SANITIZE=ON -DVARSEK_WERROR=ON \
      -DVARSEK_BUILD_TESTS=ON -DVARSEK_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
# ThreadSanitizer: the multi-threaded and multi-process tests (build/tsan).
scripts/tsan.sh
# A short run of every libFuzzer target (clang build in build/fuzz).
scripts/fuzz.sh "${VARSEK_FUZZ_SECONDS:-45}"
