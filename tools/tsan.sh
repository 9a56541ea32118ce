#!/usr/bin/env bash
# The threads, locks and signals under ThreadSanitizer: the camera lock,
# update --all --jobs, and the command line under signals, built with
# -fsanitize=thread (warnings as errors) and run; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
build=${TORVANE_TSAN_BUILD:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_WERROR=ON \
  -DTORVANE_TSAN=ON -DTORVANE_BUILD_GUI=OFF "${launcher[@]}"
cmake --build "$build" -j "$jobs" --target torvane-cli torvane_tests_platform torvane_tests_app \
  torvane_tests_cli_signals
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
tmp=$(mktemp -d)
# Another user reaches the tests' folders (the root and user lock test).
chmod 755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
export TORVANE_TEST_TMP=$tmp
# The writes the tests make go to a history of their own.
export TORVANE_HISTORY=$tmp/history.jsonl
"$build/tests/torvane_tests_platform" --gtest_filter='DeviceLock*'
"$build/tests/torvane_tests_app" --gtest_filter='CliJobs*:CliLocks*'
# The guard's own test forks a process that then starts a thread, which
# ThreadSanitizer does not support; the command line's signal tests run
# the sanitized torvane-cli as a process of its own.
"$build/tests/frontends/torvane_tests_cli_signals" --gtest_filter='-FlashWriteGuard.*'
echo "ThreadSanitizer: no reports"
