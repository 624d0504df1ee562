#!/usr/bin/env bash
# Builds the engine and the test programs with ThreadSanitizer (build/tsan) and runs the tests in
# which several threads, or several processes, work on the engine at once: the platform's
# synchronisation, files and locales shared by threads, the thread timer, per-thread pending
# errors, sessions made and freed on several threads, the lock file and table locks between
# processes, transactions, backups, the threads-and-process append test, the remote session's
# ping thread beside its requests, the database server with its connection threads, and the
# engine component running that server with trigger events on several connections at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/tsan
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARSEK_TSAN=ON -DVARSEK_SANITIZE=OFF \
      -DVARSEK_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target tests_platform tests_util tests_core tests_remote \
  tests_server tests_components
# Suppressions: only races shown to be benign, each with its reason (scripts/tsan.supp).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
tests='^(SyncTest|OsFileTest|LocaleTest\.SharedByThreads|ThreadTimerTest'
tests+='|EngineErrorTest\.(PendingErrorsReachOnlyTheNextRaiseOnTheirThread|ConcurrentRaises.*)'
tests+='|EngineConcurrency|DataEngineTest\.SessionsCanBeCreatedAndFreedFromSeveralThreads'
tests+='|LockFileTest|.*LockPlacementTest|TryWithRetriesTest|TryReadLockTest|TableLocksTest'
tests+='|TransactionTest|BackupTest|RemoteSessionTest|DataServer|ServerRobustness|ServerRightsTest|ServerAdmin'
tests+='|RemoteSessionWithServer|ThreadCache|EngineServerTest)\.'
cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 -R "$tests"
